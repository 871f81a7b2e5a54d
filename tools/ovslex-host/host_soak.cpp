// ovslex-host soak: the load run against a Lex emulator that injects a random fault into its turns
// (lex-emulator --fault-rate). N channels run RECOGNIZE turns back to back, some of them stopped
// part-way with STOP; every turn must end with RECOGNITION-COMPLETE (any cause) or the answer to its
// STOP within the configured timers plus a margin, and exactly once. At the end the channels and the
// engine close, and nothing the plug-in made may be left (its own counts, reported through the probe
// hook, and this process's open files), and resident memory must not have grown after the warm-up.
#include <dirent.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host_audio.h"
#include "host_cli.h"
#include "host_mrcp.h"

// A sanitizer keeps freed memory in quarantine and adds shadow memory, so resident memory says nothing
// about leaks there; its own leak check does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVSLEX_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVSLEX_HOST_SANITIZED 1
#endif
#endif
#ifndef OVSLEX_HOST_SANITIZED
#define OVSLEX_HOST_SANITIZED 0
#endif

namespace ovslex_host {

namespace {

const char kSoakHelp[] =
    "usage: ovslex-host soak [options] --audio FILE\n"
    "\n"
    "Opens N channels and runs RECOGNIZE turns back to back on each for S seconds, every turn playing\n"
    "FILE from its start in real time, against a Lex emulator in sink mode that injects random faults\n"
    "(lex-emulator --sink --fault-rate P --fault-seed N --fault-log FILE). A share of the turns is\n"
    "stopped with STOP at a random moment. Checks that every turn ends once, with RECOGNITION-COMPLETE\n"
    "or its STOP's answer, within the timers of the configuration plus a margin; that turns started\n"
    "and ended match; that the plug-in holds nothing once the engine has closed and no file is left\n"
    "open; and that resident memory stays flat after the warm-up. Prints the faults chosen and acted\n"
    "per kind (from the emulator's fault log), the turns per completion cause, and a PASS or FAIL line.\n"
    "\n"
    "  --channels N           channels (default 10)\n"
    "  --seconds S            seconds of turns once every channel has started (default 60)\n"
    "  --rate 8000|16000      sampling rate of the sessions (default 8000)\n"
    "  --audio FILE           what every turn plays (any file libsndfile reads), then silence\n"
    "  --bot NAME --alias ID [--locale L]\n"
    "                         the Lex bot of the transcription grammar (default SINKBOT001 / SINKALIAS1)\n"
    "  --seed N               the STOPs and pauses (default 1); channel N's session is soakN-sSEED, so\n"
    "                         the emulator's faults repeat with its own seed\n"
    "  --stop-share PERCENT   turns stopped with STOP (default 10)\n"
    "  --silent-share PERCENT turns that play only silence, for the no-input timer (default 5)\n"
    "  --close-busy PERCENT   at the end, channels closed while their turn is still going (default 50);\n"
    "                         the others finish their turn first\n"
    "  --margin-ms MS         allowed beyond the configured timers (default 3000)\n"
    "  --fault-log FILE       the emulator's fault log, to count the faults by kind\n"
    "  --warmup PERCENT       resident memory is compared between this point of the run and its end\n"
    "                         (default 30)\n"
    "  --rss-tolerance PERCENT[:KIB]\n"
    "                         growth allowed after the warm-up (default 10:8192: 10 % plus 8 MiB)\n"
    "  --json                 the summary as one JSON object on stdout instead of the table\n"
    "\n";

struct SoakOptions {
  CommonOptions common;
  size_t channels = 10;
  size_t seconds = 60;
  int rate = 8000;
  std::string audio;
  std::string bot = "SINKBOT001";
  std::string alias = "SINKALIAS1";
  std::string locale;
  unsigned long seed = 1;
  unsigned long stop_share = 10;
  unsigned long silent_share = 5;
  unsigned long close_busy = 50;
  unsigned long margin_ms = 3000;
  std::string fault_log;
  unsigned long warmup = 30;
  unsigned long rss_tolerance_pct = 10;
  unsigned long rss_tolerance_kib = 8192;
  bool json = false;
};

uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Open files of this process, by what they point at.
std::map<std::string, int> OpenFiles() {
  std::map<std::string, int> out;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = dirfd(dir);
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[512];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n < 0) continue;
    target[n] = '\0';
    std::string what = target;
    // Sockets, pipes and event fds differ by inode only: count them by kind.
    size_t bracket = what.find(":[");
    if (bracket != std::string::npos) what = what.substr(0, bracket);
    out[what]++;
  }
  closedir(dir);
  return out;
}

// Bytes the allocator has handed out and not had back: tells retained objects from a heap that is only
// fragmented, when resident memory grows.
long MallocInUseKiB() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
#else
  return 0;
#endif
}

int Total(const std::map<std::string, int> &files) {
  int n = 0;
  for (const auto &f : files) n += f.second;
  return n;
}

// The timers that bound one turn, as the configuration sets them (the plug-in's defaults otherwise).
struct TurnTimers {
  long noinput = 10000, input = 20000, complete = 1000, incomplete = 3000, result = 10000;
};

// Reads name="value" attributes of the configuration text; good enough for the few timers here.
void TimersFromConf(const std::string &path, TurnTimers *t) {
  std::ifstream in(path);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  auto value = [&](const char *name, long *out) {
    const std::string key = std::string(name) + "=\"";
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += key.size()) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-')) continue;
      *out = std::strtol(text.c_str() + at + key.size(), nullptr, 10);
      return;
    }
  };
  value("noinput-timeout", &t->noinput);
  value("input-timeout", &t->input);
  value("speech-complete-timeout", &t->complete);
  value("speech-incomplete-timeout", &t->incomplete);
  value("result-timeout", &t->result);
}

// The clip every channel plays, shared; each channel's source keeps only its own position.
struct SoakClip {
  std::vector<int16_t> samples;
  size_t frame_samples = 80;
};

enum class TurnState { Idle, WaitResponse, InProgress, Hung, Done };

struct SoakChan {
  orv_channel_t *channel = nullptr;
  std::string id;
  TurnState state = TurnState::Idle;
  mrcp_request_id request_id = 0;    // of the last request sent
  mrcp_request_id recognize_id = 0;  // of the turn's RECOGNIZE
  mrcp_request_id stop_id = 0;       // of its STOP, 0 when none was sent
  uint64_t turn_started_ns = 0;
  uint64_t start_at_ns = 0;  // next turn
  uint64_t stop_at_ns = 0;   // 0: this turn is not stopped
  uint64_t stop_sent_ns = 0;
  bool late = false;     // its end is overdue, counted once
  bool stopped = false;  // its STOP was answered in place of the completion
  std::atomic<uint32_t> play_seq{0};
  std::atomic<bool> silent{false};  // this turn plays nothing
};

struct SoakSourceObj {
  orv_frame_source_t source;
  const SoakClip *clip;
  SoakChan *chan;
  uint32_t seen_seq = 0;
  size_t pos = 0;
  bool playing = false;
};

apt_bool_t SoakSourceRead(orv_frame_source_t *source, mpf_frame_t *frame) {
  auto *s = static_cast<SoakSourceObj *>(source->obj);
  uint32_t seq = s->chan->play_seq.load(std::memory_order_acquire);
  if (seq != s->seen_seq) {
    s->seen_seq = seq;
    s->pos = 0;
    s->playing = !s->chan->silent.load(std::memory_order_relaxed);
  }
  const size_t n = s->clip->frame_samples;
  auto *out = static_cast<int16_t *>(frame->codec_frame.buffer);
  size_t have = 0;
  if (s->playing && s->pos < s->clip->samples.size()) {
    have = std::min(n, s->clip->samples.size() - s->pos);
    std::memcpy(out, s->clip->samples.data() + s->pos, have * sizeof(int16_t));
    s->pos += have;
  }
  if (have < n) std::memset(out + have, 0, (n - have) * sizeof(int16_t));
  frame->type = MEDIA_FRAME_TYPE_AUDIO;
  frame->codec_frame.size = n * sizeof(int16_t);
  return TRUE;
}

void SoakSourceDestroy(orv_frame_source_t *source) {
  delete static_cast<SoakSourceObj *>(source->obj);
}

const orv_frame_source_vtable_t kSoakSourceVtable = {SoakSourceRead, SoakSourceDestroy};

// What the plug-in reported of its counts (OvsLexLiveCounts.h), by the moment it reported them.
struct LiveReports {
  std::mutex mutex;
  std::map<std::string, std::string> last;  // "channel-closed" / "engine-closed" -> "requests=0 ..."
};
std::atomic<LiveReports *> g_live_reports{nullptr};

std::map<std::string, long long> ParseCounts(const std::string &text) {
  std::map<std::string, long long> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
  }
  return out;
}

struct FaultTally {
  size_t chosen = 0, fired = 0;
};

// Faults by kind from the emulator's log: "chosen" and "fired" lines.
std::map<std::string, FaultTally> ReadFaultLog(const std::string &path, size_t *lines) {
  std::map<std::string, FaultTally> out;
  std::ifstream in(path);
  std::string line;
  *lines = 0;
  auto field = [](const std::string &l, const char *name) {
    const std::string key = std::string("\"") + name + "\":\"";
    size_t at = l.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    size_t end = l.find('"', at);
    return end == std::string::npos ? std::string() : l.substr(at, end - at);
  };
  while (std::getline(in, line)) {
    std::string kind = field(line, "kind"), stage = field(line, "stage");
    if (kind.empty()) continue;
    ++*lines;
    if (stage == "chosen") out[kind].chosen++;
    if (stage == "fired") out[kind].fired++;
  }
  return out;
}

class Soak {
 public:
  Soak(const SoakOptions &o, Host *host, const SoakClip &clip, long clip_ms, const TurnTimers &timers)
      : o_(o), host_(host), clip_(clip), clip_ms_(clip_ms), chans_(o.channels), rng_(o.seed) {
    // Input: no speech at all ends by the no-input timer; speech by the incomplete or complete timeout
    // after it, at the latest by the input timer. Then Lex's results have the result timeout.
    long input = std::min(clip_ms + std::max(timers.complete, timers.incomplete), timers.input);
    limit_ms_ = std::max(timers.noinput, input) + timers.result + static_cast<long>(o.margin_ms);
  }

  int Run();
  // Closes the channels; the figures of the close are kept for the report.
  void CloseChannels();
  void Report(int engine_closed, const std::map<std::string, int> &files_before,
              const std::map<std::string, int> &files_after, LiveReports *live);
  bool Failed() const { return failed_; }

 private:
  static void OnMessage(void *obj, orv_channel_t *channel, const mrcp_message_t *) {
    auto *s = static_cast<Soak *>(obj);
    size_t index = s->IndexOf(orv_channel_id_get(channel));
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      s->ready_.push_back(index);
    }
    s->cond_.notify_one();
  }

  size_t IndexOf(const char *id) const {
    if (!id || std::strncmp(id, "soak", 4) != 0) return SIZE_MAX;
    char *end = nullptr;
    unsigned long index = std::strtoul(id + 4, &end, 10);
    return end == id + 4 || index >= chans_.size() ? SIZE_MAX : index;
  }

  bool Send(SoakChan *c, mrcp_method_id method, const std::string &body,
            const std::vector<std::pair<std::string, std::string>> &headers);
  void StartTurn(SoakChan *c, uint64_t now);
  void EndTurn(SoakChan *c, uint64_t now, const std::string &how);
  void Handle(size_t index);
  void Problem(const std::string &text);
  void CloseBusy();

  const SoakOptions &o_;
  Host *host_;
  const SoakClip &clip_;
  long clip_ms_;
  long limit_ms_ = 0;
  std::string grammar_;
  std::vector<SoakChan> chans_;
  std::mt19937_64 rng_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<size_t> ready_;
  bool stopping_ = false;
  bool failed_ = false;
  // Counts.
  size_t sent_ = 0, started_ = 0, refused_ = 0, completed_ = 0, stopped_ = 0, stops_sent_ = 0;
  size_t stop_answers_idle_ = 0;  // STOP answered with nothing to stop: the completion came first
  size_t late_ = 0, hung_ = 0, extra_ = 0;
  std::map<int, size_t> causes_;
  std::map<std::string, size_t> refusals_;
  uint64_t longest_turn_ns_ = 0, longest_stop_ns_ = 0;
  long rss_start_ = 0, rss_warm_ = 0, rss_end_ = 0;
  // Resident memory and the allocator's bytes in use at each tenth of the run.
  std::vector<std::pair<long, long>> memory_series_;
  double run_seconds_ = 0;
  size_t closes_failed_ = 0;
  double close_seconds_ = 0;
  size_t closed_busy_ = 0, closed_started_ = 0;  // channels closed during a turn; of those, turns started
  uint64_t longest_busy_close_ns_ = 0;
  std::vector<std::string> problems_;
};

void Soak::Problem(const std::string &text) {
  failed_ = true;
  if (problems_.size() < 10) problems_.push_back(text);
}

bool Soak::Send(SoakChan *c, mrcp_method_id method, const std::string &body,
                const std::vector<std::pair<std::string, std::string>> &headers) {
  MrcpRequestSpec spec;
  spec.version = MRCP_VERSION_2;
  spec.method = method;
  spec.id = ++c->request_id;
  spec.headers = headers;
  if (!body.empty()) {
    spec.content_type = "text/uri-list";
    spec.body = body;
  }
  std::string text, error;
  if (!MrcpRequestRender(spec, &text, &error)) {
    Problem("request not rendered: " + error);
    return false;
  }
  mrcp_codec_error_t fault;
  if (!orv_server_channel_request_send(host_->server(), c->channel, text.c_str(), &fault)) {
    Problem(std::string("request not sent: ") + fault.text);
    return false;
  }
  return true;
}

void Soak::StartTurn(SoakChan *c, uint64_t now) {
  // Requests before the last three (RECOGNIZE, STOP) are over.
  orv_server_channel_trim(host_->server(), c->channel, 3);
  c->state = TurnState::WaitResponse;
  c->turn_started_ns = now;
  c->stop_id = 0;
  c->stop_sent_ns = 0;
  c->late = false;
  c->stopped = false;
  c->stop_at_ns = 0;
  if (o_.stop_share > 0 && rng_() % 100 < o_.stop_share) {
    // Anywhere from the first frames to well after the speech.
    c->stop_at_ns = now + (rng_() % static_cast<uint64_t>(clip_ms_ + 2000)) * 1000000ULL;
  }
  // Set before the turn's play_seq bump, which publishes it to the media thread.
  c->silent.store(o_.silent_share > 0 && rng_() % 100 < o_.silent_share, std::memory_order_relaxed);
  if (!Send(c, RECOGNIZER_RECOGNIZE, grammar_, {})) {
    c->state = TurnState::Hung;
    return;
  }
  c->recognize_id = c->request_id;
  sent_++;
}

void Soak::EndTurn(SoakChan *c, uint64_t now, const std::string &how) {
  uint64_t took = now - c->turn_started_ns;
  longest_turn_ns_ = std::max(longest_turn_ns_, took);
  if (took > static_cast<uint64_t>(limit_ms_) * 1000000ULL && !c->late) {
    late_++;
    Problem(c->id + ": " + how + " after " + std::to_string(took / 1000000) + " ms, beyond " +
            std::to_string(limit_ms_) + " ms");
  }
  if (c->state == TurnState::Hung) {
    hung_--;  // it did end, late
  }
  c->state = stopping_ ? TurnState::Done : TurnState::Idle;
  // The rest of the clip plays out before the next turn starts over; a short pause spreads the turns.
  c->start_at_ns = now + (rng_() % 300) * 1000000ULL;
}

void Soak::Handle(size_t index) {
  if (index >= chans_.size()) return;
  SoakChan *c = &chans_[index];
  if (!c->channel) return;  // closed during its turn
  orv_inbox_message_t m;
  while (orv_server_channel_message_wait(host_->server(), c->channel, 0, &m)) {
    const mrcp_start_line_t &s = m.message->start_line;
    const uint64_t now = NowNs();
    const bool active = c->state == TurnState::WaitResponse || c->state == TurnState::InProgress ||
                        c->state == TurnState::Hung;
    if (s.message_type == MRCP_MESSAGE_TYPE_RESPONSE && s.request_id == c->recognize_id &&
        c->state == TurnState::WaitResponse) {
      if (s.request_state == MRCP_REQUEST_STATE_INPROGRESS && s.status_code < 300) {
        started_++;
        c->state = TurnState::InProgress;
        c->play_seq.fetch_add(1, std::memory_order_release);
      } else {
        // Refused at once: the turn is over (a fault may leave the plug-in unable to start one).
        refused_++;
        refusals_[std::to_string(s.status_code) + " cause " + std::to_string(MessageCause(m))]++;
        EndTurn(c, now, "refusal");
      }
    } else if (s.message_type == MRCP_MESSAGE_TYPE_EVENT && s.method_id == RECOGNIZER_RECOGNITION_COMPLETE) {
      if (s.request_id != c->recognize_id || !active || c->state == TurnState::WaitResponse || c->stopped) {
        extra_++;
        Problem(c->id + ": RECOGNITION-COMPLETE for request " + std::to_string(s.request_id) +
                " that had ended or never started: " + MessageSummary(m));
        continue;
      }
      int cause = MessageCause(m);
      causes_[cause]++;
      completed_++;
      EndTurn(c, now, "RECOGNITION-COMPLETE");
    } else if (s.message_type == MRCP_MESSAGE_TYPE_RESPONSE && c->stop_id && s.request_id == c->stop_id) {
      longest_stop_ns_ = std::max(longest_stop_ns_, now - c->stop_sent_ns);
      c->stop_id = 0;
      // The plug-in answers a STOP in place of the RECOGNITION-COMPLETE, or at once when the turn had
      // already completed (its completion then came first): the order of the two tells which.
      if (active && c->state == TurnState::InProgress) {
        c->stopped = true;
        stopped_++;
        EndTurn(c, now, "STOP answer");
      } else {
        stop_answers_idle_++;
      }
    } else if (s.message_type == MRCP_MESSAGE_TYPE_EVENT && s.method_id == RECOGNIZER_START_OF_INPUT) {
      // Nothing to check beyond its request.
      if (s.request_id != c->recognize_id) Problem(c->id + ": START-OF-INPUT of another request");
    }
  }
}

int Soak::Run() {
  grammar_ = MrcpBotGrammarUri(o_.bot, o_.alias, o_.locale);
  orv_server_observers_set(host_->server(), nullptr, &Soak::OnMessage, this);
  rss_start_ = ResidentKiB();
  for (size_t i = 0; i < chans_.size(); i++) {
    SoakChan &c = chans_[i];
    c.id = "soak" + std::to_string(i) + "-s" + std::to_string(o_.seed);
    c.channel = host_->ChannelOpen(c.id, 2, o_.rate, {});
    if (!c.channel) {
      HostLog::Say("channel " + std::to_string(i) + " did not open");
      orv_server_observers_set(host_->server(), nullptr, nullptr, nullptr);
      return kExitSetup;
    }
    auto *obj = new SoakSourceObj{};
    obj->clip = &clip_;
    obj->chan = &c;
    obj->source.vtable = &kSoakSourceVtable;
    obj->source.obj = obj;
    obj->source.sampling_rate = static_cast<apr_uint16_t>(o_.rate);
    obj->source.frame_size = clip_.frame_samples * 2;
    orv_server_channel_source_set(host_->server(), c.channel, &obj->source);
  }
  const uint64_t t0 = NowNs();
  for (size_t i = 0; i < chans_.size(); i++)
    chans_[i].start_at_ns = t0 + static_cast<uint64_t>(clip_ms_) * 1000000ULL * i / chans_.size();
  const uint64_t run_end = t0 + (static_cast<uint64_t>(clip_ms_) + o_.seconds * 1000ULL) * 1000000ULL;
  const uint64_t warm_at = t0 + (run_end - t0) * o_.warmup / 100;
  const uint64_t limit_ns = static_cast<uint64_t>(limit_ms_) * 1000000ULL;
  // A turn this much past its limit is given up: its channel starts no more turns.
  const uint64_t hung_ns = limit_ns + host_->timeout_ms() * 1000000ULL;
  uint64_t last_progress = 0;
  for (;;) {
    const uint64_t now = NowNs();
    if (!rss_warm_ && now >= warm_at) rss_warm_ = ResidentKiB();
    if (!stopping_ && now >= t0 + (run_end - t0) * (memory_series_.size() + 1) / 10)
      memory_series_.emplace_back(ResidentKiB(), MallocInUseKiB());
    if (!stopping_ && now >= run_end) {
      stopping_ = true;
      rss_end_ = ResidentKiB();
      memory_series_.emplace_back(rss_end_, MallocInUseKiB());
      run_seconds_ = (now - t0) / 1e9;
      for (SoakChan &c : chans_)
        if (c.state == TurnState::Idle) c.state = TurnState::Done;
      CloseBusy();
    }
    bool busy = false;
    for (SoakChan &c : chans_) {
      if (!stopping_ && c.state == TurnState::Idle && c.start_at_ns <= now) StartTurn(&c, now);
      if (c.state == TurnState::InProgress && c.stop_at_ns && !c.stop_id && now >= c.stop_at_ns) {
        c.stop_at_ns = 0;
        if (Send(&c, RECOGNIZER_STOP, std::string(), {})) {
          c.stop_id = c.request_id;
          c.stop_sent_ns = now;
          stops_sent_++;
        }
      }
      const bool active = c.state == TurnState::WaitResponse || c.state == TurnState::InProgress;
      if (active && now - c.turn_started_ns > limit_ns && !c.late) {
        c.late = true;
        late_++;
        Problem(c.id + ": no end of request " + std::to_string(c.recognize_id) + " within " +
                std::to_string(limit_ms_) + " ms: " + HostLog::ProblemSince(0));
      }
      if (active && now - c.turn_started_ns > hung_ns) {
        c.state = TurnState::Hung;
        hung_++;
      }
      busy = busy || active;
    }
    if (stopping_ && !busy) break;
    if (now - last_progress > 1000000000ULL && o_.common.progress) {
      char line[200];
      std::snprintf(line, sizeof(line), "%s %.0f s: %zu sent, %zu completed, %zu stopped, %zu refused",
                    stopping_ ? "draining" : "soaking", (now - t0) / 1e9, sent_, completed_, stopped_,
                    refused_);
      HostLog::Progress(line);
      last_progress = now;
    }
    std::deque<size_t> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !ready_.empty(); });
      batch.swap(ready_);
    }
    for (size_t index : batch) Handle(index);
  }
  HostLog::ClearProgress();
  orv_server_observers_set(host_->server(), nullptr, nullptr, nullptr);
  return kExitSuccess;
}

// Closes a share of the channels whose turn is still going: the close must be answered although the
// conversation may be in any state the faults left it in. Their turns end with the close.
void Soak::CloseBusy() {
  for (SoakChan &c : chans_) {
    if (c.state != TurnState::WaitResponse && c.state != TurnState::InProgress) continue;
    if (rng_() % 100 >= o_.close_busy) continue;
    closed_busy_++;
    if (c.state == TurnState::InProgress) closed_started_++;
    uint64_t t = NowNs();
    if (!host_->ChannelClose(c.channel)) {
      closes_failed_++;
      Problem(c.id + ": close during a turn not answered in time");
    }
    longest_busy_close_ns_ = std::max(longest_busy_close_ns_, NowNs() - t);
    c.channel = nullptr;
    c.state = TurnState::Done;
  }
}

void Soak::CloseChannels() {
  uint64_t t = NowNs();
  for (SoakChan &c : chans_) {
    if (c.channel && !host_->ChannelClose(c.channel)) closes_failed_++;
    c.channel = nullptr;
  }
  close_seconds_ = (NowNs() - t) / 1e9;
  if (closes_failed_) Problem(std::to_string(closes_failed_) + " channels did not close in time");
}

void Soak::Report(int engine_closed, const std::map<std::string, int> &files_before,
                  const std::map<std::string, int> &files_after, LiveReports *live) {
  if (engine_closed != kExitSuccess) Problem("the engine did not close in time");
  if (hung_) Problem(std::to_string(hung_) + " turns never ended");
  const size_t ended = completed_ + stopped_ + closed_started_;
  if (started_ != ended) {
    Problem("turns started " + std::to_string(started_) + ", ended " + std::to_string(ended));
  }
  std::string channel_closed, engine_counts;
  {
    std::lock_guard<std::mutex> lock(live->mutex);
    channel_closed = live->last["channel-closed"];
    engine_counts = live->last["engine-closed"];
  }
  std::map<std::string, long long> leaks = ParseCounts(engine_counts);
  if (engine_counts.empty()) {
    Problem("the plug-in reported no counts at engine close (a module without them?)");
  }
  for (const auto &l : leaks)
    if (l.second != 0) Problem("left at engine close: " + l.first + "=" + std::to_string(l.second));
  // Files: what the run opened and did not close, by kind.
  std::string files_left;
  for (const auto &f : files_after) {
    auto b = files_before.find(f.first);
    int before = b == files_before.end() ? 0 : b->second;
    if (f.second > before) files_left += " " + f.first + " +" + std::to_string(f.second - before);
  }
  if (!files_left.empty()) Problem("files left open:" + files_left);
  const long allowed = rss_warm_ + rss_warm_ * static_cast<long>(o_.rss_tolerance_pct) / 100 +
                       static_cast<long>(o_.rss_tolerance_kib);
  const bool rss_checked = !OVSLEX_HOST_SANITIZED;
  if (rss_checked && rss_warm_ && rss_end_ > allowed) {
    Problem("resident memory grew after the warm-up: " + std::to_string(rss_warm_) + " KiB -> " +
            std::to_string(rss_end_) + " KiB (allowed " + std::to_string(allowed) + ")");
  }
  std::map<std::string, FaultTally> faults;
  size_t fault_lines = 0;
  if (!o_.fault_log.empty()) faults = ReadFaultLog(o_.fault_log, &fault_lines);

  std::string out;
  char line[512];
  if (o_.json) {
    out += "{\"channels\":" + std::to_string(chans_.size()) + ",\"seconds\":" + std::to_string(run_seconds_) +
           ",\"limit_ms\":" + std::to_string(limit_ms_) + ",\"recognize_sent\":" + std::to_string(sent_) +
           ",\"started\":" + std::to_string(started_) + ",\"completed\":" + std::to_string(completed_) +
           ",\"stopped\":" + std::to_string(stopped_) +
           ",\"closed_during_turn\":" + std::to_string(closed_started_) +
           ",\"stops_sent\":" + std::to_string(stops_sent_) + ",\"refused\":" + std::to_string(refused_) +
           ",\"late\":" + std::to_string(late_) + ",\"hung\":" + std::to_string(hung_) +
           ",\"extra\":" + std::to_string(extra_) +
           ",\"longest_turn_ms\":" + std::to_string(longest_turn_ns_ / 1000000) +
           ",\"longest_stop_ms\":" + std::to_string(longest_stop_ns_ / 1000000) + ",\"causes\":{";
    bool first = true;
    for (const auto &c : causes_) {
      out +=
          std::string(first ? "" : ",") + "\"" + std::to_string(c.first) + "\":" + std::to_string(c.second);
      first = false;
    }
    out += "},\"faults\":{";
    first = true;
    for (const auto &f : faults) {
      out += std::string(first ? "" : ",") + "\"" + f.first +
             "\":{\"chosen\":" + std::to_string(f.second.chosen) +
             ",\"fired\":" + std::to_string(f.second.fired) + "}";
      first = false;
    }
    out += "},\"left_at_engine_close\":{";
    first = true;
    for (const auto &l : leaks) {
      out += std::string(first ? "" : ",") + "\"" + l.first + "\":" + std::to_string(l.second);
      first = false;
    }
    out += "},\"files_open\":{\"before\":" + std::to_string(Total(files_before)) +
           ",\"after\":" + std::to_string(Total(files_after)) +
           "},\"rss_kib\":{\"start\":" + std::to_string(rss_start_) +
           ",\"warm\":" + std::to_string(rss_warm_) + ",\"end\":" + std::to_string(rss_end_) +
           ",\"checked\":" + (rss_checked ? "true" : "false") + "},\"pass\":" + (failed_ ? "false" : "true") +
           "}\n";
    HostLog::Out(out);
  } else {
    std::snprintf(line, sizeof(line),
                  "ovslex-host soak: %zu channels at %d Hz, %.1f s of turns, turn limit %ld ms, seed %lu\n",
                  chans_.size(), o_.rate, run_seconds_, limit_ms_, o_.seed);
    out += line;
    if (!o_.fault_log.empty()) {
      out += "  faults (from the emulator's log)       chosen    acted\n";
      size_t chosen = 0, fired = 0;
      for (const auto &f : faults) {
        std::snprintf(line, sizeof(line), "    %-36s %8zu %8zu\n", f.first.c_str(), f.second.chosen,
                      f.second.fired);
        out += line;
        chosen += f.second.chosen;
        fired += f.second.fired;
      }
      std::snprintf(line, sizeof(line), "    %-36s %8zu %8zu\n", "all", chosen, fired);
      out += line;
    }
    std::snprintf(line, sizeof(line),
                  "  RECOGNIZE sent %zu: started %zu, refused at once %zu; ended %zu (RECOGNITION-COMPLETE "
                  "%zu, STOP %zu, channel closed %zu)\n",
                  sent_, started_, refused_, completed_ + stopped_ + closed_started_, completed_, stopped_,
                  closed_started_);
    out += line;
    for (const auto &r : refusals_) {
      std::snprintf(line, sizeof(line), "    refused %-28s %8zu\n", r.first.c_str(), r.second);
      out += line;
    }
    out += "  RECOGNITION-COMPLETE by Completion-Cause\n";
    for (const auto &c : causes_) {
      std::snprintf(line, sizeof(line), "    %03d %-32s %8zu\n", c.first,
                    MrcpCauseName(static_cast<mrcp_recog_completion_cause_e>(c.first)).c_str(), c.second);
      out += line;
    }
    std::snprintf(
        line, sizeof(line),
        "  STOP sent %zu: stopped a turn %zu, came after its completion %zu; longest answer %.0f ms\n",
        stops_sent_, stopped_, stop_answers_idle_, longest_stop_ns_ / 1e6);
    out += line;
    std::snprintf(line, sizeof(line),
                  "  longest turn %.0f ms; beyond the limit %zu; never ended %zu; ended twice %zu\n",
                  longest_turn_ns_ / 1e6, late_, hung_, extra_);
    out += line;
    std::snprintf(
        line, sizeof(line),
        "  channels closed during a turn %zu (%zu of them started), longest close %.0f ms; the others "
        "closed in %.2f s\n",
        closed_busy_, closed_started_, longest_busy_close_ns_ / 1e6, close_seconds_);
    out += line;
    std::snprintf(line, sizeof(line), "  after the last channel's close: %s\n",
                  channel_closed.empty() ? "(no counts)" : channel_closed.c_str());
    out += line;
    std::snprintf(line, sizeof(line), "  left at engine close: %s\n",
                  engine_counts.empty() ? "(no counts)" : engine_counts.c_str());
    out += line;
    std::snprintf(line, sizeof(line), "  open files: %d before the engine opened, %d after it closed%s\n",
                  Total(files_before), Total(files_after), files_left.empty() ? "" : files_left.c_str());
    out += line;
    std::snprintf(
        line, sizeof(line),
        "  resident memory: %ld KiB at the start, %ld KiB at %lu %% (warm), %ld KiB at the end "
        "(%s)\n",
        rss_start_, rss_warm_, o_.warmup, rss_end_,
        rss_checked ? ("allowed " + std::to_string(allowed)).c_str() : "not checked in a sanitizer build");
    out += line;
    out += "  memory by tenth of the run, resident / allocated KiB:";
    for (const auto &m : memory_series_)
      out += " " + std::to_string(m.first) + "/" + std::to_string(m.second);
    out += "\n";
    HostLog::Out(out);
  }
  for (const std::string &p : problems_) HostLog::Say("soak: " + p);
  HostLog::Out(failed_ ? "soak: FAIL\n" : "soak: PASS\n");
}

bool ParseSoak(Args *args, SoakOptions *o, std::string *error) {
  while (!args->Done()) {
    std::string arg = args->Next();
    std::string v;
    unsigned long n = 0;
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
      if (!error->empty()) return false;
    } else if (!error->empty()) {
      return false;
    } else if (arg == "--channels" || arg == "--seconds" || arg == "--rate" || arg == "--seed" ||
               arg == "--stop-share" || arg == "--margin-ms" || arg == "--warmup" || arg == "--close-busy" ||
               arg == "--silent-share") {
      if (!need("a number")) return false;
      if (!NumberParse(v, 100000000, &n)) {
        *error = arg + " needs a number, not " + v;
        return false;
      }
      if (arg == "--channels") {
        if (n < 1 || n > 100000) {
          *error = "--channels needs a number from 1 to 100000, not " + v;
          return false;
        }
        o->channels = n;
      } else if (arg == "--seconds") {
        if (n < 1 || n > 7 * 86400) {
          *error = "--seconds needs a number from 1 to 604800, not " + v;
          return false;
        }
        o->seconds = n;
      } else if (arg == "--rate") {
        if (n != 8000 && n != 16000) {
          *error = "--rate is 8000 or 16000, not " + v;
          return false;
        }
        o->rate = static_cast<int>(n);
      } else if (arg == "--seed") {
        o->seed = n;
      } else if (arg == "--stop-share" || arg == "--warmup" || arg == "--close-busy" ||
                 arg == "--silent-share") {
        if (n > 100) {
          *error = arg + " is a percentage, not " + v;
          return false;
        }
        (arg == "--stop-share"   ? o->stop_share
         : arg == "--warmup"     ? o->warmup
         : arg == "--close-busy" ? o->close_busy
                                 : o->silent_share) = n;
      } else {
        o->margin_ms = n;
      }
    } else if (arg == "--rss-tolerance") {
      if (!need("PERCENT[:KIB]")) return false;
      std::pair<std::string, std::string> parts;
      std::string pct = v, kib;
      if (PairParse(v, ':', &parts)) {
        pct = parts.first;
        kib = parts.second;
      }
      unsigned long p = 0, k = o->rss_tolerance_kib;
      if (!NumberParse(pct, 100000, &p) || (!kib.empty() && !NumberParse(kib, 1UL << 40, &k))) {
        *error = "--rss-tolerance needs PERCENT[:KIB], not " + v;
        return false;
      }
      o->rss_tolerance_pct = p;
      o->rss_tolerance_kib = k;
    } else if (arg == "--audio" || arg == "--bot" || arg == "--alias" || arg == "--locale" ||
               arg == "--fault-log") {
      if (!need("a value")) return false;
      if (arg == "--audio") o->audio = v;
      if (arg == "--bot") o->bot = v;
      if (arg == "--alias") o->alias = v;
      if (arg == "--locale") o->locale = v;
      if (arg == "--fault-log") o->fault_log = v;
    } else if (arg == "--json") {
      o->json = true;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (o->audio.empty()) {
    *error = "--audio FILE is needed: what every turn plays";
    return false;
  }
  return true;
}

// Where the engine reads its configuration, as the host's layout puts it.
std::string ConfPath(const HostConfig &host) {
  if (!host.conf_file.empty()) return host.conf_file;
  for (const auto &d : host.dirs)
    if (d.first == APT_LAYOUT_CONF_DIR) return d.second + "/ovslex.xml";
  return host.root + "/conf/ovslex.xml";
}

}  // namespace

void DeliverSoakProbe(int point, const char *id) {
  // The plug-in's counts (LEX::kProbeLiveCounts): "<when> requests=N ...".
  if (point != 3 || !id) return;
  LiveReports *live = g_live_reports.load(std::memory_order_acquire);
  if (!live) return;
  const char *space = std::strchr(id, ' ');
  if (!space) return;
  std::lock_guard<std::mutex> lock(live->mutex);
  live->last[std::string(id, space)] = space + 1;
}

int SoakMain(const char *argv0, Args args) {
  SoakOptions o;
  std::string error;
  bool ok = ParseSoak(&args, &o, &error);
  if (!ok && error == "help") {
    std::printf("%s%s\n%s", kSoakHelp, kCommonHelp, kExitHelp);
    return kExitSuccess;
  }
  if (!ok) {
    std::fprintf(stderr, "ovslex-host: %s (see ovslex-host soak --help)\n", error.c_str());
    return kExitUsage;
  }
  AudioClip clip;
  const int start = RealTimeRunStart(argv0, "soak", o.channels, o.audio, o.rate, &o.common, &clip);
  if (start >= 0) return start;
  auto shared = std::make_unique<SoakClip>();
  shared->samples = clip.samples;
  shared->frame_samples = static_cast<size_t>(o.rate / 100);
  long clip_ms = static_cast<long>(clip.samples.size() * 1000 / static_cast<size_t>(o.rate));
  TurnTimers timers;
  TimersFromConf(ConfPath(o.common.host), &timers);
  auto live = std::make_unique<LiveReports>();
  g_live_reports.store(live.get(), std::memory_order_release);
  int result;
  {
    const std::map<std::string, int> files_before = OpenFiles();
    Host host(o.common.host);
    result = host.Open();
    if (result == kExitSuccess) {
      auto soak = std::make_unique<Soak>(o, &host, *shared, clip_ms, timers);
      result = soak->Run();
      if (result == kExitSuccess) {
        soak->CloseChannels();
        int closed = host.Close();
        soak->Report(closed, files_before, OpenFiles(), live.get());
        result = soak->Failed() ? kExitRecogError : kExitSuccess;
      } else {
        host.Close();
      }
    }
  }
  g_live_reports.store(nullptr, std::memory_order_release);
  HostLog::Stop();
  return result;
}

}  // namespace ovslex_host
