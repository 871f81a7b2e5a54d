// ovslex-host run: a session script over one engine and any number of channels. The whole script
// is read (and its audio loaded) before the engine starts, so a mistake in it costs nothing; then
// the steps run in order while the media thread feeds every open channel at once.
#include <apr_time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_audio.h"
#include "host_cli.h"
#include "host_mrcp.h"

// POSIX leaves this declaration to the program. Speak hands it to posix_spawnp so the child gets
// the same environment as the host.
extern char **environ;

namespace ovslex_host {

namespace {

const char kRunHelp[] =
    "usage: ovslex-host run [options] SCRIPT\n"
    "\n"
    "Runs a session script: one step per line, '#' starts a comment line. Paths are taken from the\n"
    "script's folder. The script is checked, and its audio loaded, before the engine starts.\n"
    "\n"
    "  open CH [rate=8000|16000] [mrcp=1|2] [id=ID] [NAME=VALUE]...\n"
    "                         open channel CH (its identifier, and so the Lex session, is CH and a\n"
    "                         suffix new for each run unless id= says); other pairs are channel attributes\n"
    "  send CH [FILE]         send an MRCP request: the FILE, or the lines that follow up to a line\n"
    "                         holding only '.'; message-length and Content-Length are computed\n"
    "  play CH FILE           start playing an audio file into CH (any format libsndfile reads)\n"
    "  say CH TEXT            start playing TEXT spoken by espeak-ng\n"
    "  dtmf CH DIGITS         start playing DTMF digits as event frames\n"
    "  wait MS                pause the script\n"
    "  wait CH                until what CH plays has been played out\n"
    "  expect CH response [STATUS] [STATE]\n"
    "  expect CH event NAME [STATE]\n"
    "                         the next message of CH must be this (waits up to the timeout)\n"
    "  expect CH header NAME [TEXT]\n"
    "                         the last message taken on CH has that header (whose value holds TEXT)\n"
    "  expect CH result TEXT  the body of the last message taken on CH holds TEXT\n"
    "  timeout MS             how long expect waits from now on (default --timeout)\n"
    "  close CH               close the channel (messages still waiting are printed)\n"
    "\n"
    "Every message taken is printed on stdout. The run stops at the first unmet expectation, says which\n"
    "on stderr and exits 1. Channels still open at the end are closed.\n"
    "\n";

enum class Kind { Open, Send, Play, Wait, WaitAudio, Expect, Close, Timeout };

// One parsed line of the script. A single struct serves every kind, so only the fields grouped
// under that kind carry meaning and the others keep their defaults. ScriptLoad fills it once and
// ScriptRunner only reads it.
struct Step {
  Kind kind = Kind::Wait;
  int line = 0;
  std::string channel;
  // open
  int rate = 8000;
  int mrcp = 2;
  std::string id;
  std::vector<std::pair<std::string, std::string>> attribs;
  // send
  std::string text;
  // play, say, dtmf
  AudioClip clip;
  std::string dtmf;
  // wait, timeout
  size_t ms = 0;
  // expect
  std::string what;  // response, event, header, result
  // For response these are status and state, for event name and state, for header name and text. A
  // result step leaves a empty and uses only b.
  std::string a, b;  // status/name/field, state/text
};

struct Script {
  std::string path;
  std::vector<Step> steps;
};

// Splits on whitespace, which includes a trailing carriage return, so CRLF scripts parse alike. No
// word is ever empty, which lets callers look at the first character of a word unchecked.
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The text after the first n words of the line.
std::string After(const std::string &line, size_t n) {
  // Keeps the spacing inside the remainder, which joining words again would lose. For "say a  hi
  // there" and n = 2, the loop stops at offset 3, then at 5, the blanks after each word. The text
  // then starts at 7 and gives "hi there".
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    pos = line.find_first_not_of(" \t", pos);
    pos = line.find_first_of(" \t", pos);
    // The line ends within or right after the n-th word, so nothing follows it.
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(" \t", pos);
  if (pos == std::string::npos) return "";
  std::string rest = line.substr(pos);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
  return rest;
}

// An absolute or empty path comes back unchanged. With the script "tests/a.txt", "hi.wav" becomes
// "tests/hi.wav". A script named without a folder leaves the path relative to the working
// directory.
std::string Resolve(const std::string &script_path, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  size_t slash = script_path.rfind('/');
  return slash == std::string::npos ? path : script_path.substr(0, slash + 1) + path;
}

// Speaks text into a WAV file with espeak-ng; false with *error.
bool Speak(const std::string &text, const std::string &wav, std::string *error) {
  // The arguments go straight to the program with no shell between, so quotes and dollar signs in
  // the text need no escaping. The "--" ends the options, so text starting with a dash is still
  // spoken.
  std::vector<std::string> argv_s = {"espeak-ng", "-w", wav, "--", text};
  // These pointers refer into the strings of argv_s, which must stay unchanged until the spawn is
  // done. The array has to end with a null pointer.
  std::vector<char *> argv;
  for (auto &a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) {
    *error = "cannot run espeak-ng (is it installed?)";
    return false;
  }
  int status = 0;
  // Blocks until the program has exited, because the caller reads the WAV file right after this
  // returns.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "espeak-ng failed";
    return false;
  }
  return true;
}

// Reads and checks the script. Returns kExitSuccess, or the status after one line on stderr.
int ScriptLoad(const std::string &path, size_t default_timeout, Script *script) {
  // Walks the script once, mimicking opens and closes in rates, so a step on a channel that is not
  // open is refused here. The runner relies on that check when it looks channels up by name. On
  // failure the steps parsed so far stay in *script, so the caller must go by the status.
  std::ifstream in(path);
  if (!in) {
    HostLog::Say("cannot read script " + path);
    return kExitUsage;
  }
  script->path = path;
  std::map<std::string, int> rates;  // channels open at this point of the script
  std::string line;
  int number = 0;
  // Captures number by reference, so the message names the line reached at the time of the call.
  // It always yields the usage status, which is why audio failures below write their own message.
  auto fail = [&](const std::string &why) {
    HostLog::Say(path + ":" + std::to_string(number) + ": " + why);
    return kExitUsage;
  };
  while (std::getline(in, line)) {
    number++;
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    Step step;
    step.line = number;
    const std::string &verb = w[0];
    // Stores the channel name in the step as well as checking it, so each verb that calls this
    // needs no assignment of its own.
    auto need_channel = [&](bool must_be_open) -> bool {
      if (w.size() < 2) return false;
      step.channel = w[1];
      return !must_be_open || rates.count(step.channel);
    };
    unsigned long n = 0;
    if (verb == "open") {
      if (w.size() < 2) return fail("open needs a channel name");
      step.kind = Kind::Open;
      step.channel = w[1];
      if (rates.count(step.channel)) return fail("channel " + step.channel + " is open already");
      // Set before the pairs are read, so that an id= pair replaces it.
      step.id = ChannelIdMake(step.channel);
      for (size_t i = 2; i < w.size(); i++) {
        std::pair<std::string, std::string> kv;
        if (!PairParse(w[i], '=', &kv)) return fail("open takes NAME=VALUE pairs, not " + w[i]);
        if (kv.first == "rate") {
          if (kv.second != "8000" && kv.second != "16000") return fail("rate is 8000 or 16000");
          step.rate = std::atoi(kv.second.c_str());
        } else if (kv.first == "mrcp") {
          if (kv.second != "1" && kv.second != "2") return fail("mrcp is 1 or 2");
          step.mrcp = std::atoi(kv.second.c_str());
        } else if (kv.first == "id") {
          step.id = kv.second;
        } else {
          step.attribs.push_back(kv);
        }
      }
      // Remembered so later play and say steps load their audio at the rate of this channel.
      rates[step.channel] = step.rate;
    } else if (verb == "send") {
      if (!need_channel(true)) return fail("send needs an open channel");
      step.kind = Kind::Send;
      std::string raw;
      // With a third word the request comes from a file whose name may hold spaces, since all the
      // text after the channel is taken. Otherwise the request is inline.
      if (w.size() >= 3) {
        std::ifstream file(Resolve(path, After(line, 2)), std::ios::binary);
        if (!file) return fail("cannot read request file " + After(line, 2));
        std::ostringstream s;
        s << file.rdbuf();
        raw = s.str();
      } else {
        std::string body;
        bool ended = false;
        while (std::getline(in, body)) {
          // Lines of an inline request count too, so later messages still name the right line.
          // Within the request, blank lines and lines starting with '#' are content and are not
          // skipped.
          number++;
          if (!body.empty() && body.back() == '\r') body.pop_back();
          if (body == ".") {
            ended = true;
            break;
          }
          raw += body + "\n";
        }
        // Reaching the end of the script first means the rest of it was swallowed as request text.
        if (!ended) return fail("the request has no closing '.' line");
      }
      std::string error;
      // Prepared at load time, so a request this refuses stops the run before the engine starts.
      if (!MrcpRequestPrepare(raw, &step.text, &error)) return fail(error);
    } else if (verb == "play" || verb == "say" || verb == "dtmf") {
      if (!need_channel(true)) return fail(verb + " needs an open channel");
      std::string rest = After(line, 2);
      if (rest.empty())
        return fail(verb + " needs " + (verb == "play" ? "a file" : verb == "say" ? "text" : "digits"));
      step.kind = Kind::Play;
      int rate = rates[step.channel];
      // A dtmf step loads no clip, so this is the only place its rate is set. RunStep later passes
      // clip.rate for all three verbs.
      step.clip.rate = rate;
      std::string error;
      if (verb == "dtmf") {
        for (char c : rest) {
          // One bad character refuses the whole string, so no digits are played from a partly
          // valid step.
          if (mpf_dtmf_char_to_event_id(c) < 0) return fail("not a DTMF digit in " + rest);
        }
        step.dtmf = rest;
      } else if (verb == "play") {
        if (!AudioClipLoad(Resolve(path, rest), 0, rate, &step.clip, &error)) {
          HostLog::Say(path + ":" + std::to_string(number) + ": " + error);
          return kExitAudio;
        }
      } else {
        char tmpl[] = "/tmp/ovslex-host-say-XXXXXX.wav";
        // The 4 is the length of ".wav", the suffix kept after the replaced X characters.
        int fd = mkstemps(tmpl, 4);
        if (fd < 0) return fail("cannot make a temporary file");
        // Only the reserved name is needed, as espeak-ng and the loader both open the file by
        // path.
        close(fd);
        // Loading is tried only if speaking worked, so error describes the first failure. The file
        // is removed either way, since the samples are in the clip by then.
        bool spoken = Speak(rest, tmpl, &error) && AudioClipLoad(tmpl, 0, rate, &step.clip, &error);
        unlink(tmpl);
        if (!spoken) {
          HostLog::Say(path + ":" + std::to_string(number) + ": " + error);
          return kExitAudio;
        }
      }
    } else if (verb == "wait") {
      if (w.size() != 2) return fail("wait needs MS or a channel");
      // The number is tried first, so a word that parses as one is a pause even if a channel has
      // that name. The limit of 86400000 ms is one day.
      if (NumberParse(w[1], 86400000UL, &n)) {
        step.kind = Kind::Wait;
        step.ms = n;
      } else {
        if (!need_channel(true)) return fail("wait needs MS or an open channel, not " + w[1]);
        step.kind = Kind::WaitAudio;
      }
    } else if (verb == "timeout") {
      if (w.size() != 2 || !NumberParse(w[1], 86400000UL, &n) || n == 0) return fail("timeout needs MS");
      step.kind = Kind::Timeout;
      step.ms = n;
    } else if (verb == "close") {
      if (!need_channel(true) || w.size() != 2) return fail("close needs an open channel");
      step.kind = Kind::Close;
      // Frees the name, so a later open may use it again, even with another rate.
      rates.erase(step.channel);
    } else if (verb == "expect") {
      if (!need_channel(true)) return fail("expect needs an open channel");
      if (w.size() < 3) return fail("expect needs response, event, header or result");
      step.kind = Kind::Expect;
      step.what = w[2];
      if (step.what == "response") {
        if (w.size() > 5) return fail("expect response takes [STATUS] [STATE]");
        if (w.size() > 3) step.a = w[3];
        if (w.size() > 4) step.b = w[4];
        // The status stays text, because Expect compares it with the decimal form of the received
        // code. The number parsed here is used only as a check.
        if (!step.a.empty() && (step.a.size() != 3 || !NumberParse(step.a, 999, &n)))
          return fail("a status is three digits, not " + step.a);
      } else if (step.what == "event") {
        if (w.size() < 4 || w.size() > 5) return fail("expect event takes NAME [STATE]");
        step.a = w[3];
        if (w.size() > 4) step.b = w[4];
      } else if (step.what == "header") {
        if (w.size() < 4) return fail("expect header takes NAME [TEXT]");
        step.a = w[3];
        // Optional. An empty text is found in any value, so such a step checks only that the
        // header is present.
        step.b = After(line, 4);
      } else if (step.what == "result") {
        step.b = After(line, 3);
        if (step.b.empty()) return fail("expect result needs TEXT");
      } else {
        return fail("expect takes response, event, header or result, not " + step.what);
      }
    } else {
      return fail("unknown step " + verb);
    }
    script->steps.push_back(std::move(step));
  }
  (void)default_timeout;
  return kExitSuccess;
}

// Run-time state of one open channel, kept under its script name. The last message is what header
// and result expectations look at, and has_last says whether there is one. The audio length is
// that of the latest play, say or dtmf step.
struct OpenChannel {
  orv_channel_t *channel = nullptr;
  bool has_last = false;
  orv_inbox_message_t last;
  long audio_ms = 0;
};

class ScriptRunner {
 public:
  ScriptRunner(const Script &script, Host *host)
      : script_(script), host_(host), timeout_(host->timeout_ms()) {}

  // Stops at the first failing step but still closes what is open. The first failure decides the
  // status, so a failed close counts only when all steps succeeded.
  int Run() {
    int result = kExitSuccess;
    for (const Step &step : script_.steps) {
      result = RunStep(step);
      if (result != kExitSuccess) break;
    }
    // Whatever the outcome, channels still open are closed, their waiting messages shown.
    for (auto &c : channels_) {
      Drain(&c.second);
      if (!host_->ChannelClose(c.second.channel) && result == kExitSuccess) result = kExitSetup;
    }
    channels_.clear();
    return result;
  }

 private:
  int Unmet(const Step &step, const std::string &why) {
    HostLog::Say(script_.path + ":" + std::to_string(step.line) + ": " + why);
    return kExitNoMatch;
  }

  // Prints what is queued without waiting for more. The count is checked first, so a take is tried
  // only when a message is there. These messages do not become the last message of the channel.
  void Drain(OpenChannel *c) {
    orv_inbox_message_t m;
    while (orv_server_channel_inbox_count(host_->server(), c->channel) > 0 &&
           orv_server_channel_message_wait(host_->server(), c->channel, 0, &m)) {
      HostLog::Out(MessageText(m));
    }
  }

  int RunStep(const Step &step) {
    switch (step.kind) {
      case Kind::Open: {
        orv_channel_t *channel = host_->ChannelOpen(step.id, step.mrcp, step.rate, step.attribs);
        if (!channel) return kExitSetup;
        // Creates a fresh entry, so a reopened name starts with no last message and no audio
        // length. The entry is made only after the open succeeded, so the cleanup in Run never
        // meets a null channel.
        channels_[step.channel].channel = channel;
        return kExitSuccess;
      }
      case Kind::Send: {
        mrcp_codec_error_t fault;
        if (!orv_server_channel_request_send(host_->server(), channels_[step.channel].channel,
                                             step.text.c_str(), &fault)) {
          HostLog::Say(script_.path + ":" + std::to_string(step.line) +
                       ": the host refused the request: " + fault.text);
          return kExitUsage;
        }
        return kExitSuccess;
      }
      case Kind::Play: {
        OpenChannel &c = channels_[step.channel];
        // The source is allocated from a pool obtained for this channel, not from one owned by the
        // runner.
        apr_pool_t *pool = orv_server_channel_request_pool_create(host_->server(), c.channel);
        orv_frame_source_t *source = AudioSourceCreate(step.clip, step.clip.rate, step.dtmf, pool);
        if (!source || !orv_server_channel_source_set(host_->server(), c.channel, source)) {
          HostLog::Say(script_.path + ":" + std::to_string(step.line) +
                       ": the channel did not take the audio");
          return kExitSetup;
        }
        // Recorded only once the source is accepted, and read by a later wait on this channel.
        c.audio_ms = AudioSourceDurationMs(step.clip, step.clip.rate, step.dtmf);
        return kExitSuccess;
      }
      case Kind::Wait:
        // APR sleeps in microseconds, so 250 ms becomes 250000. The cast comes first so the
        // product is computed in APR's 64-bit type; one day is 86400000000 microseconds.
        apr_sleep(static_cast<apr_interval_time_t>(step.ms) * 1000);
        return kExitSuccess;
      case Kind::WaitAudio: {
        OpenChannel &c = channels_[step.channel];
        // The allowance is the full length of the audio plus the current timeout, with no
        // deduction for time already played. A 3000 ms clip with a 5000 ms timeout may take up to
        // 8000 ms. With nothing played, only the timeout applies.
        size_t ms = static_cast<size_t>(c.audio_ms) + timeout_;
        if (!orv_server_channel_media_wait(host_->server(), c.channel, ms))
          return Unmet(step,
                       "the audio of " + step.channel + " did not play out in " + std::to_string(ms) + " ms");
        return kExitSuccess;
      }
      case Kind::Timeout:
        timeout_ = step.ms;
        return kExitSuccess;
      case Kind::Close: {
        OpenChannel &c = channels_[step.channel];
        // Waiting messages are printed while the channel still exists. The outcome is saved before
        // the erase, which ends the life of c.
        Drain(&c);
        bool closed = host_->ChannelClose(c.channel);
        channels_.erase(step.channel);
        return closed ? kExitSuccess : kExitSetup;
      }
      case Kind::Expect:
        return Expect(step);
    }
    return kExitSuccess;
  }

  // Response and event take one new message from the queue. Header and result take none and test
  // the last one taken, so several of them can follow a single event step.
  int Expect(const Step &step) {
    OpenChannel &c = channels_[step.channel];
    // Text for the failure messages. Header and result leave b out here because their messages
    // quote or imply it separately.
    std::string wanted =
        step.what + (step.a.empty() ? "" : " " + step.a) +
        (step.b.empty() || step.what == "header" || step.what == "result" ? "" : " " + step.b);
    if (step.what == "response" || step.what == "event") {
      orv_inbox_message_t m;
      if (!orv_server_channel_message_wait(host_->server(), c.channel, timeout_, &m))
        return Unmet(step, "expected " + wanted + " on " + step.channel + ", got nothing in " +
                               std::to_string(timeout_) + " ms");
      HostLog::Out(MessageText(m));
      // Kept before the comparison, and printed even when it does not match. Nothing is skipped to
      // find a match: an event arriving when a response is expected ends the run.
      c.last = m;
      c.has_last = true;
      const mrcp_start_line_t &s = m.message->start_line;
      const char *state = mrcp_request_state_name_get(s.request_state);
      bool match;
      if (step.what == "response") {
        match = s.message_type == MRCP_MESSAGE_TYPE_RESPONSE &&
                (step.a.empty() || std::to_string(s.status_code) == step.a);
      } else {
        // The name is built from pointer and length, as an apt_str_t carries its own length. A
        // null buffer is replaced by an empty literal.
        std::string name(s.method_name.buf ? s.method_name.buf : "", s.method_name.length);
        match = s.message_type == MRCP_MESSAGE_TYPE_EVENT && name == step.a;
      }
      // The state is compared only when the step names one, and a message without a known state
      // name then fails.
      if (match && !step.b.empty()) match = state && step.b == state;
      if (!match)
        return Unmet(step, "expected " + wanted + " on " + step.channel + ", got " + MessageSummary(m));
      return kExitSuccess;
    }
    if (!c.has_last)
      return Unmet(step, "expected " + wanted + " on " + step.channel + ", but no message was taken yet");
    if (step.what == "header") {
      std::string value;
      if (!MessageHeader(c.last, step.a, &value))
        return Unmet(
            step, "expected header " + step.a + " in the last message of " + step.channel + ", it has none");
      if (value.find(step.b) == std::string::npos)
        return Unmet(step, "expected header " + step.a + " holding \"" + step.b + "\" on " + step.channel +
                               ", got \"" + value + "\"");
      return kExitSuccess;
    }
    const apt_str_t &body = c.last.message->body;
    std::string text(body.buf ? body.buf : "", body.length);
    if (text.find(step.b) == std::string::npos)
      return Unmet(step, "expected a result holding \"" + step.b + "\" on " + step.channel +
                             (text.empty() ? ", the last message has no body" : ", got " + text));
    return kExitSuccess;
  }

  // Held by reference and pointer, so script and host must outlive the runner. RunMain declares
  // them in that order.
  const Script &script_;
  Host *host_;
  // Starts at the host's value and changes with each timeout step, for all channels at once.
  size_t timeout_;
  std::map<std::string, OpenChannel> channels_;
};

}  // namespace

int RunMain(const char *argv0, Args args) {
  CommonOptions o;
  std::string script_path, error;
  // Ends at the first error, so the message printed is about the earliest bad argument.
  while (!args.Done() && error.empty()) {
    std::string arg = args.Next();
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s\n%s", kRunHelp, kCommonHelp, kExitHelp);
      return kExitSuccess;
    }
    // True when the common parser handled the argument. An error it reports also skips the checks
    // below, so they cannot overwrite it.
    if (CommonOptionParse(arg, &args, &o, &error) || !error.empty()) continue;
    if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
    } else if (!script_path.empty()) {
      error = "one script at a time";
    } else {
      script_path = arg;
    }
  }
  if (error.empty() && script_path.empty()) error = "give a script";
  if (error.empty()) CommonOptionsFinish(argv0, &o, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "ovslex-host: %s (see ovslex-host run --help)\n", error.c_str());
    return kExitUsage;
  }
  if (!CommonLogStart(o)) return kExitUsage;
  // The inner block destroys runner, host and script before the log is stopped, so messages from
  // their teardown can still be written.
  int result;
  {
    Script script;
    result = ScriptLoad(script_path, o.host.timeout_ms, &script);
    if (result == kExitSuccess) {
      // Built only after the script loaded cleanly, so a script error never starts the engine.
      Host host(o.host);
      result = host.Open();
      if (result == kExitSuccess) {
        ScriptRunner runner(script, &host);
        result = runner.Run();
        int closed = host.Close();
        // A close failure is reported only if the run itself succeeded, so it cannot hide an unmet
        // expectation.
        if (result == kExitSuccess) result = closed;
      }
    }
  }
  HostLog::Stop();
  return result;
}

}  // namespace ovslex_host
