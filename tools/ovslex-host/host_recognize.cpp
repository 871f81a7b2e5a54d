// ovslex-host recognize: one channel, requests built from options (or given as files), the audio of
// each turn streamed once its RECOGNIZE is IN-PROGRESS, every message of the plug-in on stdout.
#include <apr_time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_audio.h"
#include "host_cli.h"
#include "host_mrcp.h"
#include "orvaneserver/mrcp_codec.h"

namespace ovslex_host {

namespace {

// RecognizeMain prints this ahead of kCommonHelp and kExitHelp, and the blank line at the end
// separates them. The defaults and ranges quoted here are literals again in RecognizeOptions and
// ParseRecognize, so change them together. ParseRecognize also accepts --wav, --media and
// --mrcp-version, which are not listed here.
const char kRecognizeHelp[] =
    "usage: ovslex-host recognize [options] AUDIO...\n"
    "\n"
    "Opens the engine and one channel, sends DEFINE-GRAMMAR (for --define) and one RECOGNIZE per turn,\n"
    "streams each turn's audio once its RECOGNIZE is IN-PROGRESS, and prints every MRCP message the\n"
    "plug-in sends on stdout, then the paths of the utterance and record the engine saved.\n"
    "AUDIO is any file libsndfile reads (WAV, FLAC, Ogg, AIFF, ...; raw 16-bit little-endian with\n"
    "--raw-rate), converted to 16-bit mono at the session rate. One file per turn.\n"
    "\n"
    "what to recognize:\n"
    "  --bot NAME [--alias ID] [--locale L]\n"
    "                         the transcription grammar for a Lex bot:\n"
    "                         builtin:speech/transcribe?bot-name=NAME;alias=ID;language=L\n"
    "  --grammar URI          a grammar URI for RECOGNIZE's text/uri-list body (repeatable)\n"
    "  --define FILE          DEFINE-GRAMMAR with the file as body (.grxml/.srgs SRGS, .xml speech\n"
    "                         context, else a URI list), named session:grammarN in RECOGNIZE (repeatable)\n"
    "  --request FILE         send this MRCP text as it is instead (repeatable, in order); the\n"
    "                         message-length and Content-Length are computed, bare LF is accepted\n"
    "request:\n"
    "  --header NAME:VALUE    a header of RECOGNIZE (repeatable), e.g. --header No-Input-Timeout:5000\n"
    "  --vsp NAME=VALUE       a Vendor-Specific-Parameters entry (repeatable)\n"
    "  --start-input-timers   RECOGNIZE with Start-Input-Timers false, then START-INPUT-TIMERS once it is\n"
    "                         IN-PROGRESS (as after a prompt)\n"
    "  --turns N              N RECOGNIZEs on the channel (default: one per AUDIO; the last file is\n"
    "                         used again when there are fewer)\n"
    "  --show-requests        print the requests sent on stdout too\n"
    "session:\n"
    "  --mrcp 1|2             MRCP version (default 2)\n"
    "  --rate 8000|16000      sampling rate of the session (default 8000)\n"
    "  --raw-rate HZ          rate of a headerless AUDIO file (.raw, .pcm, .sln, .s16)\n"
    "  --dtmf DIGITS          DTMF digits sent as event frames after each turn's audio (or alone);\n"
    "                         builtin:dtmf/digits is added to RECOGNIZE when no DTMF grammar is named\n"
    "  --attrib NAME=VALUE    channel attribute, e.g. aws-region=eu-west-1 (repeatable)\n"
    "  --channel-id ID        channel identifier, and so the Lex session id (default: new for each run)\n"
    "\n";

// Filled by ParseRecognize and RecognizeMain, then read as const by RunRecognize and Recognizer.
// An empty string or list, or a zero in raw_rate or turns, means the option was not given, and the
// later checks rely on that.
struct RecognizeOptions {
  CommonOptions common;
  std::vector<std::string> grammars;
  std::string bot, alias, locale;
  std::vector<std::string> defines;
  std::vector<std::string> requests;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> vsps;
  std::vector<std::pair<std::string, std::string>> attribs;
  std::vector<std::string> audio;
  std::string media;  // a host media script instead of files
  std::string dtmf;
  std::string channel_id;
  int mrcp = 2;
  int rate = 8000;
  int raw_rate = 0;
  int turns = 0;
  bool start_input_timers = false;
  bool show_requests = false;
};

// Takes the options in whatever order they come, then checks the combinations once the whole
// command line is known. *error must be empty on entry, because text in it after CommonOptionParse
// is read as a failure. The text "help" is a signal to RecognizeMain rather than a message.
bool ParseRecognize(Args *args, RecognizeOptions *o, std::string *error) {
  while (!args->Done()) {
    std::string arg = args->Next();
    std::string v;
    unsigned long n = 0;
    std::pair<std::string, std::string> pair;
    // Moves the option's value into v, which the branches below read; on a missing value it leaves
    // a message naming the option.
    auto need = [&](const char *what) {
      if (args->Value(&v)) return true;
      *error = arg + " needs " + what;
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      *error = "help";
      return false;
    }
    if (CommonOptionParse(arg, args, &o->common, error)) {
      // True with an error means a common option with a bad value, so parsing stops here; true
      // without one means the option has been dealt with.
      if (!error->empty()) return false;
    } else if (!error->empty()) {
      return false;
    } else if (arg == "--grammar" || arg == "--define" || arg == "--request" || arg == "--wav") {
      if (!need(arg == "--grammar" ? "a URI" : "a file")) return false;
      (arg == "--grammar"  ? o->grammars
       : arg == "--define" ? o->defines
       : arg == "--wav"    ? o->audio
                           : o->requests)
          .push_back(v);
    } else if (arg == "--bot" || arg == "--alias" || arg == "--locale" || arg == "--dtmf" ||
               arg == "--channel-id" || arg == "--media") {
      if (!need("a value")) return false;
      // An empty value, as from --bot "", would look the same as the option not being given, so it
      // is refused here.
      if (v.empty()) {
        *error = arg + " needs a value";
        return false;
      }
      if (arg == "--bot") o->bot = v;
      if (arg == "--alias") o->alias = v;
      if (arg == "--locale") o->locale = v;
      if (arg == "--dtmf") o->dtmf = v;
      if (arg == "--channel-id") o->channel_id = v;
      if (arg == "--media") o->media = v;
    } else if (arg == "--header") {
      if (!need("NAME:VALUE")) return false;
      if (!MrcpHeaderOptionSplit(v, &pair)) {
        *error = "--header needs NAME:VALUE, not " + v;
        return false;
      }
      o->headers.push_back(pair);
    } else if (arg == "--vsp" || arg == "--attrib") {
      if (!need("NAME=VALUE")) return false;
      if (!PairParse(v, '=', &pair)) {
        *error = arg + " needs NAME=VALUE, not " + v;
        return false;
      }
      (arg == "--vsp" ? o->vsps : o->attribs).push_back(pair);
    } else if (arg == "--mrcp" || arg == "--mrcp-version" || arg == "--rate" || arg == "--raw-rate" ||
               arg == "--turns") {
      if (!need("a number")) return false;
      if (!NumberParse(v, 1000000, &n)) {
        *error = arg + " needs a number, not " + v;
        return false;
      }
      // The branches below check n against the range of their own option before casting it, so the
      // conversions to int cannot overflow.
      if (arg == "--mrcp" || arg == "--mrcp-version") {
        if (n != 1 && n != 2) {
          *error = arg + " is 1 or 2, not " + v;
          return false;
        }
        o->mrcp = static_cast<int>(n);
      } else if (arg == "--rate") {
        if (n != 8000 && n != 16000) {
          *error = "--rate is 8000 or 16000, not " + v;
          return false;
        }
        o->rate = static_cast<int>(n);
      } else if (arg == "--raw-rate") {
        if (n < 1000 || n > 192000) {
          *error = "--raw-rate needs a rate in Hz (1000 to 192000), not " + v;
          return false;
        }
        o->raw_rate = static_cast<int>(n);
      } else {
        if (n < 1 || n > 1000) {
          *error = "--turns needs a number from 1 to 1000, not " + v;
          return false;
        }
        o->turns = static_cast<int>(n);
      }
    } else if (arg == "--start-input-timers") {
      o->start_input_timers = true;
    } else if (arg == "--show-requests") {
      o->show_requests = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      *error = "unknown option " + arg;
      return false;
    } else {
      // A lone "-" and an empty argument also land here and are taken as audio paths.
      o->audio.push_back(arg);
    }
  }
  // The host's own digit mapping decides what is valid, so a bad digit is reported here, before an
  // engine is opened.
  for (char c : o->dtmf) {
    if (mpf_dtmf_char_to_event_id(c) < 0) {
      *error = "--dtmf takes 0-9, *, # and A-D, not " + o->dtmf;
      return false;
    }
  }
  // There are two ways to run: requests built from options, or ready-made text from --request.
  // RunRecognize takes one branch or the other, so mixing them is refused, and so is giving
  // neither.
  bool built = !o->bot.empty() || !o->grammars.empty() || !o->defines.empty();
  if (!o->requests.empty() && built) {
    *error = "--request excludes --bot, --grammar and --define";
    return false;
  }
  if (o->requests.empty() && !built) {
    *error = "say what to recognize: --bot NAME [--alias ID], --grammar URI, --define FILE or --request FILE";
    return false;
  }
  if ((!o->alias.empty() || !o->locale.empty()) && o->bot.empty()) {
    *error = "--alias and --locale go with --bot";
    return false;
  }
  if (!o->media.empty() && !o->audio.empty()) {
    *error = "--media excludes audio files";
    return false;
  }
  // This applies to built requests alone. Files given with --request may hold methods that need no
  // audio, so they can run without it.
  if (o->requests.empty() && o->audio.empty() && o->media.empty() && o->dtmf.empty()) {
    *error = "give an audio file for each turn (or --dtmf DIGITS)";
    return false;
  }
  // Three files with --turns 2 would leave one unplayed and are refused. Three files with --turns
  // 5 are fine, as the third is played again in turns 4 and 5.
  if (o->turns && static_cast<size_t>(o->turns) < o->audio.size()) {
    *error = "more audio files than --turns";
    return false;
  }
  return true;
}

// Binary mode hands the bytes on unchanged, which matters because body lengths are counted from
// them. An empty file succeeds with empty text; false means the file could not be opened.
bool ReadText(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// The request id and method of MRCP text as the host will read it.
bool RequestHead(const std::string &text, mrcp_request_id *id, mrcp_method_id *method, std::string *error) {
  // The filled text and the parsed message live in this pool, so the id, the method and the error
  // text are copied out before it is destroyed.
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool, &size);
  mrcp_message_t *message = nullptr;
  mrcp_codec_error_t fault;
  bool ok = mrcp_message_parse(filled, size, pool, &message, nullptr, &fault) &&
            message->start_line.message_type == MRCP_MESSAGE_TYPE_REQUEST;
  if (ok) {
    *id = message->start_line.request_id;
    *method = message->start_line.method_id;
  } else {
    *error = message ? "not a request" : fault.text;
  }
  apr_pool_destroy(pool);
  return ok;
}

// Sorts the completion causes into the exit statuses a script can test. A match cut off by the
// maximum time still counts as success, and partial matches count as no match. A cause not listed
// here becomes a recognition error, so a new one needs its own case if it should mean something
// else.
int CauseExit(int cause) {
  switch (cause) {
    case RECOGNIZER_COMPLETION_CAUSE_SUCCESS:
    case RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME:
      return kExitSuccess;
    case RECOGNIZER_COMPLETION_CAUSE_NO_MATCH:
    case RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME:
    case RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH:
    case RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH_MAXTIME:
    case RECOGNIZER_COMPLETION_CAUSE_NO_MATCH_MAXTIME:
      return kExitNoMatch;
    case RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT:
      return kExitNoInput;
    default:
      return kExitRecogError;
  }
}

// A negative cause stands for a message that had no such header. Others are padded to three
// digits, so 1 prints as 001; 16 bytes hold the longest int as well.
std::string CauseText(int cause) {
  if (cause < 0) return "no Completion-Cause";
  char code[16];
  std::snprintf(code, sizeof(code), "%03d", cause);
  return std::string("Completion-Cause ") + code + " " +
         MrcpCauseName(static_cast<mrcp_recog_completion_cause_e>(cause));
}

// One channel's run: sends requests, plays audio, waits for answers, sums up each turn.
class Recognizer {
 public:
  // The options are kept by reference and the host and channel as plain pointers, so they must
  // outlive this object. RunRecognize closes the channel and the host itself, after the last turn.
  Recognizer(const RecognizeOptions &o, Host *host, orv_channel_t *channel, std::vector<AudioClip> clips)
      : o_(o), host_(host), channel_(channel), clips_(std::move(clips)) {}

  // Sends one request and waits for its response. kExitSuccess when it is 2xx COMPLETE (or
  // IN-PROGRESS, with *in_progress set); otherwise the turn's status after one line on stderr.
  int Request(const std::string &what, const std::string &text, bool *in_progress, mrcp_request_id *id_out,
              orv_inbox_message_t *response) {
    mrcp_request_id id = 0;
    mrcp_method_id method = 0;
    std::string error;
    // The text is parsed before it is sent because the id is needed to pick out the matching
    // response, and because request files can carry whatever id their writer chose.
    if (!RequestHead(text, &id, &method, &error)) {
      HostLog::Say(what + ": not an MRCP request: " + error);
      return kExitUsage;
    }
    mrcp_codec_error_t fault;
    // Taken before the send, so that ProblemSince can look for a cause among what is logged from
    // this request on. Turn uses the same mark again once the recognition has completed.
    mark_ = HostLog::Mark();
    // Prints the request with its length filled in, while the text sent below still has the
    // placeholder. The copy in shown is needed because the pool is destroyed before printing.
    if (o_.show_requests) {
      apr_pool_t *pool = nullptr;
      apr_pool_create(&pool, nullptr);
      apr_size_t size = 0;
      const char *filled = mrcp_message_length_fill(text.data(), text.size(), pool, &size);
      std::string shown(filled, size);
      apr_pool_destroy(pool);
      HostLog::Out(shown + (shown.empty() || shown.back() == '\n' ? "" : "\r\n") + "\r\n");
    }
    if (!orv_server_channel_request_send(host_->server(), channel_, text.c_str(), &fault)) {
      HostLog::Say(what + ": the host refused the request: " + fault.text);
      return kExitUsage;
    }
    *id_out = id;
    orv_inbox_message_t m;
    for (;;) {
      // The deadline is worked out anew for each message, so an unrelated event arriving first
      // restarts the timeout rather than using it up. Wait has already printed the messages that
      // are passed over here.
      if (!Wait(apr_time_now() + Ms(host_->timeout_ms()), &m)) {
        HostLog::Say(what + ": no response in " + std::to_string(host_->timeout_ms()) + " ms");
        return kExitRecogError;
      }
      if (m.message->start_line.message_type == MRCP_MESSAGE_TYPE_RESPONSE &&
          m.message->start_line.request_id == id)
        break;
    }
    *response = m;
    *in_progress = m.message->start_line.request_state == MRCP_REQUEST_STATE_INPROGRESS;
    size_t status = m.message->start_line.status_code;
    if (status >= 200 && status < 300) return kExitSuccess;
    int cause = MessageCause(m);
    std::string why = HostLog::ProblemSince(mark_);
    const char *name = mrcp_recog_method_name_get(method, m.message->start_line.version);
    HostLog::Say(what + ": " + (name ? name : "request") + " refused with " + std::to_string(status) + ", " +
                 CauseText(cause) + (why.empty() ? "" : ": " + why));
    int refused = cause >= 0 ? CauseExit(cause) : kExitRecogError;
    // A refused request must not end as success, even if its cause maps to success; that case
    // becomes kExitRecogError.
    return refused == kExitSuccess ? kExitRecogError : refused;
  }

  // One turn: the request (a RECOGNIZE, or any request from a file), its audio, its completion.
  int Turn(const std::string &what, const std::string &text) {
    // Wait builds its progress line from label_, started_ and state_, so they are set before
    // Request begins waiting.
    label_ = what;
    bool in_progress = false;
    mrcp_request_id id = 0;
    orv_inbox_message_t response;
    started_ = apr_time_now();
    state_ = "waiting for the response";
    int result = Request(what, text, &in_progress, &id, &response);
    // A request that completes at once, as one from a file may, ends the turn here: it plays no
    // audio and does not count in turn_.
    if (result != kExitSuccess || !in_progress) return result;
    // Must come before StartAudio, which picks the clip at turn_ - 1.
    turn_++;

    // Taken before the audio starts, so that ReportFiles can tell this turn's files from those
    // already in the folders.
    FolderSnapshot utterances = Host::Snapshot(host_->utterances());
    FolderSnapshot records = Host::Snapshot(host_->records());
    long audio_ms = 0;
    if (!StartAudio(&audio_ms)) return kExitAudio;
    state_ = "RECOGNIZE IN-PROGRESS";
    if (o_.start_input_timers) {
      MrcpRequestSpec spec;
      spec.version = o_.mrcp == 1 ? MRCP_VERSION_1 : MRCP_VERSION_2;
      spec.method = RECOGNIZER_START_INPUT_TIMERS;
      // RunRecognize leaves the id after the RECOGNIZE free for this request: with RECOGNIZE 3
      // this is 4, and the next turn starts at 5. The response is not awaited here; the loop below
      // meets it among the other messages.
      spec.id = ++last_id_;
      std::string timers, error;
      MrcpRequestRender(spec, &timers, &error);
      mrcp_codec_error_t fault;
      if (o_.show_requests) HostLog::Out(timers + "\r\n");
      if (!orv_server_channel_request_send(host_->server(), channel_, timers.c_str(), &fault))
        HostLog::Say(what + ": START-INPUT-TIMERS not sent: " + fault.text);
    }
    // The audio plays at the media thread's pace; the plug-in's own timers end the input.
    long speed = o_.common.fast ? 10 : 1;
    // One deadline covers the whole recognition and is not extended by messages. With a 6000 ms
    // clip and a timeout of 10000 ms it is 16000 ms away, or 10600 ms with --fast. A --media
    // script adds nothing, as its duration is reported as 0.
    apr_time_t deadline = apr_time_now() + Ms(static_cast<size_t>(audio_ms / speed) + host_->timeout_ms());
    orv_inbox_message_t m;
    for (;;) {
      if (!Wait(deadline, &m)) {
        HostLog::Say(what + ": no RECOGNITION-COMPLETE within " + std::to_string(host_->timeout_ms()) +
                     " ms after the audio");
        return kExitRecogError;
      }
      const mrcp_start_line_t &s = m.message->start_line;
      // The id check keeps a late completion of an earlier request from ending this turn. A
      // refusal in the other branch is reported, but the wait goes on.
      if (s.message_type == MRCP_MESSAGE_TYPE_EVENT && s.request_id == id) {
        if (s.method_id == RECOGNIZER_START_OF_INPUT) state_ = "input started";
        if (s.method_id == RECOGNIZER_RECOGNITION_COMPLETE) break;
      } else if (s.message_type == MRCP_MESSAGE_TYPE_RESPONSE && s.status_code >= 300) {
        HostLog::Say(what + ": request " + std::to_string(s.request_id) +
                     " refused: " + std::to_string(s.status_code));
      }
    }
    int cause = MessageCause(m);
    // A completion without a cause counts as a recognition error, since nothing shows that it
    // matched.
    result = cause >= 0 ? CauseExit(cause) : kExitRecogError;
    std::string why = result == kExitSuccess ? "" : HostLog::ProblemSince(mark_);
    HostLog::Say(what + ": " + CauseText(cause) + (why.empty() ? "" : ": " + why));
    std::string uri;
    ReportFiles(MessageHeader(m, o_.mrcp == 1 ? "Waveform-URL" : "Waveform-URI", &uri), utterances, records);
    return result;
  }

  // Prints what the engine saved during the turn. The record is written after the completion is
  // sent, so wait a little for the folders that should get a file.
  void ReportFiles(bool waveform_sent, const FolderSnapshot &utterances, const FolderSnapshot &records) {
    // A waveform header in the completion is reason enough to wait for a file, even with the
    // utterance folder not enabled. If neither kind is expected, the loop below leaves after its
    // first look.
    bool want_wav = host_->utterances().enabled || waveform_sent;
    bool want_record = host_->records().enabled;
    std::vector<std::string> wavs, recs;
    apr_time_t until = apr_time_now() + Ms(2000);
    for (;;) {
      wavs = Host::NewFiles(host_->utterances(), utterances);
      recs = Host::NewFiles(host_->records(), records);
      if ((!want_wav || !wavs.empty()) && (!want_record || !recs.empty())) break;
      // Checked after the folders have been read, so a file that turns up near the end of the 2
      // seconds still gets listed. Running out of time is not an error; what was found is printed.
      if (apr_time_now() > until) break;
      apr_sleep(Ms(20));
    }
    std::string out;
    for (const auto &p : wavs) out += "saved utterance: " + p + "\n";
    for (const auto &p : recs) out += "saved record: " + p + "\n";
    if (!out.empty()) HostLog::Out(out + "\n");
  }

  void set_last_id(mrcp_request_id id) { last_id_ = id; }

 private:
  // APR counts time in microseconds, so 250 ms becomes 250000.
  static apr_interval_time_t Ms(size_t ms) { return static_cast<apr_interval_time_t>(ms) * 1000; }

  bool StartAudio(long *audio_ms) {
    // The source goes on being read after this method returns, so it is allocated from a pool
    // obtained for the channel and not from a local one destroyed here.
    apr_pool_t *pool = orv_server_channel_request_pool_create(host_->server(), channel_);
    orv_frame_source_t *source = nullptr;
    if (!o_.media.empty()) {
      source = orv_script_source_create(o_.media.c_str(), static_cast<apr_uint16_t>(o_.rate), pool);
      if (!source) {
        HostLog::Say("bad --media steps: " + o_.media);
        return false;
      }
      *audio_ms = 0;
    } else {
      // With --dtmf and no files, a clip without samples at the session rate stands in, so the
      // digits are played alone.
      AudioClip empty;
      empty.rate = o_.rate;
      // Later turns reuse the last clip: with two files, turn 4 gives min(3, 1) = 1, the second
      // file.
      size_t index = clips_.empty() ? 0 : std::min(static_cast<size_t>(turn_ - 1), clips_.size() - 1);
      const AudioClip &clip = clips_.empty() ? empty : clips_[index];
      source = AudioSourceCreate(clip, o_.rate, o_.dtmf, pool);
      *audio_ms = AudioSourceDurationMs(clip, o_.rate, o_.dtmf);
    }
    if (!source || !orv_server_channel_source_set(host_->server(), channel_, source)) {
      HostLog::Say("the channel did not take the audio");
      return false;
    }
    // The channel's counter is not reset per turn, so Wait subtracts this value to show the audio
    // of the current turn.
    frames_at_start_ = orv_server_channel_frames_written(host_->server(), channel_);
    return true;
  }

  // The next message of the channel, printed; false at the deadline. Shows progress meanwhile.
  bool Wait(apr_time_t deadline, orv_inbox_message_t *m) {
    for (;;) {
      apr_time_t now = apr_time_now();
      if (now >= deadline) return false;
      // Waits in slices of at most 250 ms so that progress can be refreshed between them. The
      // added 1 keeps the slice above zero when less than a millisecond is left: 400 microseconds
      // would otherwise divide down to 0.
      size_t slice = static_cast<size_t>(std::min<apr_time_t>(deadline - now, Ms(250)) / 1000) + 1;
      if (orv_server_channel_message_wait(host_->server(), channel_, slice, m)) {
        HostLog::Out(MessageText(*m));
        return true;
      }
      // Quiet for the first 3 seconds of a turn, so short turns show no progress line. Dividing by
      // 100 treats a frame as 10 ms: 250 frames show as 2.5 s.
      if (o_.common.progress && now - started_ > Ms(3000)) {
        size_t frames = orv_server_channel_frames_written(host_->server(), channel_) - frames_at_start_;
        char line[160];
        std::snprintf(line, sizeof(line), "%s: %.1f s of audio sent, %s", label_.c_str(),
                      static_cast<double>(frames) / 100.0, state_.c_str());
        HostLog::Progress(line);
      }
    }
  }

  const RecognizeOptions &o_;
  Host *host_;
  orv_channel_t *channel_;
  std::vector<AudioClip> clips_;
  size_t mark_ = 0;
  int turn_ = 0;  // turns that got their audio
  std::string label_;
  apr_time_t started_ = 0;
  std::string state_;
  size_t frames_at_start_ = 0;
  // Id of the current RECOGNIZE, set through set_last_id before the turn; START-INPUT-TIMERS takes
  // the one after it.
  mrcp_request_id last_id_ = 0;
};

// Reads every input file, opens the host and one channel, runs the requests over that channel in
// order, then closes both. Problems with files therefore end the run before anything has been
// opened.
int RunRecognize(const RecognizeOptions &o) {
  // Audio first: a bad file is found before the engine starts.
  std::vector<AudioClip> clips;
  for (const auto &path : o.audio) {
    AudioClip clip;
    std::string error;
    if (!AudioClipLoad(path, o.raw_rate, o.rate, &clip, &error)) {
      HostLog::Say(error);
      return kExitAudio;
    }
    clips.push_back(std::move(clip));
  }
  std::vector<std::string> defines;
  for (const auto &path : o.defines) {
    std::string text;
    if (!ReadText(path, &text)) {
      HostLog::Say("cannot read grammar file " + path);
      return kExitUsage;
    }
    defines.push_back(text);
  }
  std::vector<std::string> requests;
  for (const auto &path : o.requests) {
    std::string text, exact, error;
    if (!ReadText(path, &text)) {
      HostLog::Say("cannot read request file " + path);
      return kExitUsage;
    }
    // The exact text is what gets sent; the file's path is kept as the label of its turn in
    // messages.
    if (!MrcpRequestPrepare(text, &exact, &error)) {
      HostLog::Say(path + ": " + error);
      return kExitUsage;
    }
    requests.push_back(exact);
  }

  Host host(o.common.host);
  int result = host.Open();
  if (result != kExitSuccess) return result;
  orv_channel_t *channel =
      host.ChannelOpen(o.channel_id.empty() ? ChannelIdMake("") : o.channel_id, o.mrcp, o.rate, o.attribs);
  if (!channel) return kExitSetup;
  Recognizer recognizer(o, &host, channel, clips);
  mrcp_version_e version = o.mrcp == 1 ? MRCP_VERSION_1 : MRCP_VERSION_2;
  mrcp_request_id next_id = 1;
  // The first failure decides the exit status. Later results, including those from closing, do not
  // replace it.
  auto keep = [&](int status) {
    if (result == kExitSuccess) result = status;
  };

  if (!requests.empty()) {
    // The remaining files are still sent after one has failed, and keep holds on to the first bad
    // status.
    for (size_t i = 0; i < requests.size(); i++) keep(recognizer.Turn(o.requests[i], requests[i]));
  } else {
    std::string body;
    // Stops at the first definition that fails. Content-Id and the session: URI share one name, so
    // the first file is defined as grammar1 and named in the RECOGNIZE body as session:grammar1.
    for (size_t i = 0; i < defines.size() && result == kExitSuccess; i++) {
      MrcpRequestSpec spec;
      spec.version = version;
      spec.method = RECOGNIZER_DEFINE_GRAMMAR;
      spec.id = next_id++;
      std::string name = "grammar" + std::to_string(i + 1);
      spec.headers.emplace_back("Content-Id", name);
      spec.content_type = MrcpGrammarContentType(o.defines[i]);
      spec.body = defines[i];
      std::string text, error;
      MrcpRequestRender(spec, &text, &error);
      bool in_progress = false;
      mrcp_request_id id = 0;
      orv_inbox_message_t response;
      keep(recognizer.Request("DEFINE-GRAMMAR " + o.defines[i], text, &in_progress, &id, &response));
      body += "session:" + name + "\r\n";
    }
    for (const auto &uri : o.grammars) body += uri + "\r\n";
    if (!o.bot.empty()) body += MrcpBotGrammarUri(o.bot, o.alias, o.locale) + "\r\n";
    // Digits count as input only with a DTMF grammar active.
    if (!o.dtmf.empty() && body.find("builtin:dtmf/") == std::string::npos) body += "builtin:dtmf/digits\r\n";
    while (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
    int turns = o.turns ? o.turns : std::max<int>(1, static_cast<int>(o.audio.size()));
    // A turn that ends in no match, no input or a recognition error does not stop the ones after
    // it. A usage or setup failure does, because the same request would meet it again.
    for (int turn = 1; turn <= turns && result != kExitUsage && result != kExitSetup; turn++) {
      MrcpRequestSpec spec;
      spec.version = version;
      spec.method = RECOGNIZER_RECOGNIZE;
      spec.id = next_id++;
      if (o.start_input_timers)
        spec.headers.emplace_back(mrcp_recog_header_name_get(RECOGNIZER_HEADER_START_INPUT_TIMERS, version),
                                  "false");
      for (const auto &h : o.headers) spec.headers.push_back(h);
      // The pairs share a single header, joined by semicolons in the order given: a=1 and b=2
      // become "a=1;b=2".
      if (!o.vsps.empty()) {
        std::string vsp;
        for (const auto &p : o.vsps) vsp += (vsp.empty() ? "" : ";") + p.first + "=" + p.second;
        spec.headers.emplace_back("Vendor-Specific-Parameters", vsp);
      }
      spec.content_type = "text/uri-list";
      spec.body = body;
      std::string text, error;
      MrcpRequestRender(spec, &text, &error);
      recognizer.set_last_id(spec.id);
      // Skips the id that Turn will use for START-INPUT-TIMERS, so that two requests on the
      // channel do not share one.
      if (o.start_input_timers) next_id++;
      keep(recognizer.Turn("turn " + std::to_string(turn), text));
    }
  }
  HostLog::ClearProgress();
  // The channel belongs to the host's server, so it is closed first. Both closes run whatever the
  // turns returned.
  if (!host.ChannelClose(channel)) keep(kExitSetup);
  keep(host.Close());
  return result;
}

}  // namespace

// Parses, fills in the defaults, starts the log, runs and stops the log, in that order, since
// RunRecognize reports through HostLog. Problems found before the log starts go straight to stderr
// and end with kExitUsage.
int RecognizeMain(const char *argv0, Args args, bool legacy) {
  RecognizeOptions o;
  // Set before parsing, so it serves as a default and does not overwrite what the options set.
  if (legacy) o.common.log_level = "DEBUG";
  std::string error;
  bool ok = ParseRecognize(&args, &o, &error);
  // Asking for help is not a failure: the text goes to stdout and the status is success.
  if (!ok && error == "help") {
    std::printf("%s%s\n%s", kRecognizeHelp, kCommonHelp, kExitHelp);
    return kExitSuccess;
  }
  // The older form of the command works from request files alone, so a command line that is
  // otherwise valid is turned down without one.
  if (ok && legacy && o.requests.empty()) {
    error = "--recognize needs at least one --request";
    ok = false;
  }
  if (ok) ok = CommonOptionsFinish(argv0, &o.common, &error);
  if (!ok) {
    std::fprintf(stderr, "ovslex-host: %s (see ovslex-host recognize --help)\n", error.c_str());
    return kExitUsage;
  }
  if (!CommonLogStart(o.common)) return kExitUsage;
  int result = RunRecognize(o);
  HostLog::Stop();
  return result;
}

}  // namespace ovslex_host
