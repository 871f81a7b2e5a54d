// ovslex-host bench: a load run. N channels in one process, as a server runs them: the host's media
// thread writes one 10 ms frame to every channel per tick, and every channel runs RECOGNIZE turns back
// to back on its conversation, each turn playing the same audio from the start. Reports the media
// tick, CPU per channel-second, the busy share of the plug-in's threads, the plug-in's own latencies
// (Lex's last event to RECOGNITION-COMPLETE; end of speech to the end-of-input event handed to the
// connection, and to Lex's first answer, which includes the service), resident memory per channel and
// the recognitions completed and failed.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_audio.h"
#include "host_cli.h"
#include "host_mrcp.h"

namespace ovslex_host {

namespace {

const char kBenchHelp[] =
    "usage: ovslex-host bench [options] --audio FILE\n"
    "\n"
    "Opens N channels and runs RECOGNIZE turns back to back on each for S seconds, every turn playing\n"
    "FILE from its start, all channels fed by the host's one media thread in real time. Point the\n"
    "configuration at a Lex emulator in sink mode (any bot id is accepted there, and the turn ends at\n"
    "the end of input). Prints a progress line while it runs and one table at the end.\n"
    "\n"
    "  --channels N           channels (default 10)\n"
    "  --seconds S            measured seconds once every channel has started (default 20)\n"
    "  --rate 8000|16000      sampling rate of the sessions (default 8000)\n"
    "  --audio FILE           what every turn plays (any file libsndfile reads), then silence\n"
    "  --bot NAME --alias ID [--locale L]\n"
    "                         the Lex bot of the transcription grammar (default SINKBOT001 / SINKALIAS1)\n"
    "  --ramp-ms MS           channels start their first turn spread over MS (default: the audio's\n"
    "                         length, so that turns do not end on the same tick)\n"
    "  --emulator-pid PID     count this process and its children as the emulator's CPU (repeatable)\n"
    "  --json                 the summary as one JSON object on stdout instead of the table\n"
    "\n";

struct BenchOptions {
  CommonOptions common;
  size_t channels = 10;
  size_t seconds = 20;
  int rate = 8000;
  std::string audio;
  std::string bot = "SINKBOT001";
  std::string alias = "SINKALIAS1";
  std::string locale;
  // Negative means not given; Run then spreads the first turns over the length of the clip.
  long ramp_ms = -1;
  // Each is the root of a process tree that is walked afresh at both ends of the window.
  std::vector<int> emulator_pids;
  bool json = false;
};

// One monotonic clock for the stamps of all threads, so they can be subtracted from each other and
// a change of the wall clock does not matter.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Samples in microseconds, appended by one thread at a time; read once the run is over.
class Samples {
 public:
  // The whole room is allocated here, so that Add neither locks nor allocates on the thread being
  // measured.
  explicit Samples(size_t capacity) : values_(capacity) {}
  // Takes nanoseconds and keeps whole microseconds: 1,500,900 ns is stored as 1500. Once the room
  // is used up a value is dropped while the count goes on rising, which is why Sorted limits the
  // count to the size.
  void Add(uint64_t ns) {
    size_t at = count_.fetch_add(1, std::memory_order_relaxed);
    if (at < values_.size()) values_[at] = static_cast<uint32_t>(std::min<uint64_t>(ns / 1000, UINT32_MAX));
  }
  std::vector<uint32_t> Sorted() const {
    size_t n = std::min(count_.load(), values_.size());
    std::vector<uint32_t> v(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  std::vector<uint32_t> values_;
  std::atomic<size_t> count_{0};
};

struct Percentiles {
  size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;  // ms
};

// Picks the value at the nearest rank without interpolating: with 200 values, p99 is index
// lround(0.99 * 199) = 197 of the sorted list. Without values all figures stay 0, and the count of
// 0 tells that from a real zero.
Percentiles Summarize(const Samples &samples) {
  std::vector<uint32_t> v = samples.Sorted();
  Percentiles p;
  p.count = v.size();
  if (v.empty()) return p;
  auto at = [&](double q) {
    return v[std::min(v.size() - 1,
                      static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1))))] /
           1000.0;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back() / 1000.0;
  return p;
}

// The clip every channel plays, shared; each channel's source keeps only its own position.
struct SharedClip {
  std::vector<int16_t> samples;
  // 10 ms at 8000 Hz; BenchMain sets it from the real rate.
  size_t frame_samples = 80;
};

// Idle waits for start_at_ns, WaitResponse for the answer to RECOGNIZE, InProgress for the
// completion. A successful completion leads straight back to WaitResponse, another cause to Idle
// for a second, and any completion to Done once the run is stopping. Dead marks a channel whose
// request was not sent, was refused or ran out of time.
enum class ChanState { Idle, WaitResponse, InProgress, Done, Dead };

// The atomics make it impossible to copy or move, and the frame sources keep pointers to it, so
// the vector of these is built at its final size and not resized.
struct Chan {
  orv_channel_t *channel = nullptr;
  std::string id;
  ChanState state = ChanState::Idle;
  mrcp_request_id request_id = 0;
  uint64_t turn_started_ns = 0;
  uint64_t start_at_ns = 0;  // first turn
  // Written by the media and HTTP/2 threads (probes), read by the task thread.
  std::atomic<uint64_t> last_lex_data_ns{0};
  // Both stamps are set at the same moment. There are two because two different probes consume
  // them, each by swapping in 0, which means that nothing is pending.
  std::atomic<uint64_t> end_of_speech_ns{0};         // taken by the end of input on the wire
  std::atomic<uint64_t> end_of_speech_answer_ns{0};  // taken by Lex's first answer
  // Playback, read by the media thread: a new turn bumps play_seq and the source starts over.
  std::atomic<uint32_t> play_seq{0};
};

// The source record lives in its object (not in a request pool, which a trim frees).
struct FrameSourceObj {
  // Its obj points back to the enclosing record, so that the callbacks find the record and
  // deleting it also ends the source.
  orv_frame_source_t source;
  const SharedClip *clip;
  Chan *chan;
  // Starts equal to play_seq, so the source gives silence until the first turn is accepted. Used
  // by the reading side alone, hence not atomic.
  uint32_t seen_seq = 0;
  size_t pos = 0;  // samples
  bool playing = false;
};

// Fills a whole frame on each call, with silence where the clip has nothing left, and does not set
// done: the source has to last for many turns. A changed play_seq rewinds the clip at the next
// frame, so a turn's audio begins on a frame boundary. If the number moved twice between two
// reads, the clip would still start just once.
apt_bool_t SourceRead(orv_frame_source_t *source, mpf_frame_t *frame) {
  auto *s = static_cast<FrameSourceObj *>(source->obj);
  uint32_t seq = s->chan->play_seq.load(std::memory_order_acquire);
  if (seq != s->seen_seq) {
    s->seen_seq = seq;
    s->pos = 0;
    s->playing = true;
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

// The source lies inside the record deleted here, so the caller must not touch it afterwards.
void SourceDestroy(orv_frame_source_t *source) {
  delete static_cast<FrameSourceObj *>(source->obj);
}

const orv_frame_source_vtable_t kSourceVtable = {SourceRead, SourceDestroy};

// CPU of one thread or process, from /proc.
double ThreadCpuSeconds(const std::string &task_dir) {
  // The first number in schedstat is the time spent running, in nanoseconds. For a thread that has
  // just ended the read fails and the result is 0.
  std::ifstream in(task_dir + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return ns / 1e9;
}

// The kernel cuts thread names to 15 characters; the names that Report looks up are shorter.
std::string ReadComm(const std::string &task_dir) {
  std::ifstream in(task_dir + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// CPU seconds of every thread of this process, summed by thread name.
std::map<std::string, double> ThreadCpuByName() {
  std::map<std::string, double> out;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + e->d_name;
    // Threads of the same name are added up, so a group of them can use more than one second of
    // CPU per second. A thread that ends before the second reading takes its time out of the sum.
    out[ReadComm(task)] += ThreadCpuSeconds(task);
  }
  closedir(dir);
  return out;
}

// Reads user and system time from the process's stat line, in clock ticks: 250 + 50 ticks at 100
// per second are 3 s. A process that is gone counts as 0.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The second field is the program name in parentheses, which may itself hold spaces or a ')'.
  // Counting therefore starts behind the last ')', where the first field is number 3; 14 and 15
  // are the two times.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Linux lists children per thread, under the one that started them, so the walk goes through every
// thread of the process and then down into each child. The pid itself is added first, even if it
// no longer exists.
void ProcessTree(int pid, std::vector<int> *out) {
  out->push_back(pid);
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(base.c_str());
  if (!dir) return;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/children");
    int child;
    while (in >> child) ProcessTree(child, out);
  }
  closedir(dir);
}

// The tree is read anew on each call: a child started between two calls enters the difference with
// all its CPU time, and one that has ended drops out.
double EmulatorCpuSeconds(const std::vector<int> &pids) {
  double total = 0;
  for (int pid : pids) {
    std::vector<int> tree;
    ProcessTree(pid, &tree);
    for (int p : tree) total += ProcessCpuSeconds(p);
  }
  return total;
}

double SelfCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// strtol skips the blanks after the label and stops at the unit. 0 when the line is not found.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

class Bench;
// The run the plug-in's probes report to, while one measures.
std::atomic<Bench *> g_probe_bench{nullptr};

// Drives all channels from the one thread that calls Run. The callbacks from other threads only
// take times and queue channel indices; changes of channel state, the counters and the sending of
// requests are left to Run's loop. That is why these need no lock, while ready_ is guarded by
// mutex_ and the stamps, play_seq and measuring_ are atomic. The options and the clip are held by
// reference and must outlive the object.
class Bench {
 public:
  // The sample stores are sized ahead with a margin: 100 ticks a second and 1000 more, and two
  // turns per channel and second over 30 extra seconds. With 10 channels and 20 s that is 3000
  // ticks and 10 * 50 * 2 + 1000 = 2000 latencies.
  Bench(const BenchOptions &o, Host *host, const SharedClip &clip, long clip_ms)
      : o_(o),
        host_(host),
        clip_(clip),
        clip_ms_(clip_ms),
        ticks_(o.seconds * 100 + 1000),
        complete_latency_(o.channels * (o.seconds + 30) * 2 + 1000),
        eoi_latency_(o.channels * (o.seconds + 30) * 2 + 1000),
        answer_latency_(o.channels * (o.seconds + 30) * 2 + 1000),
        chans_(o.channels) {}

  int Run();

 private:
  static void OnTick(void *obj, apr_uint64_t start, apr_uint64_t end, apr_size_t) {
    auto *b = static_cast<Bench *>(obj);
    if (b->measuring_.load(std::memory_order_relaxed)) b->ticks_.Add(end - start);
  }

  // Task thread: a message entered a channel's inbox.
  static void OnMessage(void *obj, orv_channel_t *channel, const mrcp_message_t *message) {
    auto *b = static_cast<Bench *>(obj);
    // Taken before the look-up and the lock, so that neither counts as latency.
    uint64_t now = NowNs();
    Chan *c = b->ChanOf(orv_channel_id_get(channel));
    if (c && message->start_line.message_type == MRCP_MESSAGE_TYPE_EVENT &&
        message->start_line.method_id == RECOGNIZER_RECOGNITION_COMPLETE) {
      // The stamp is taken away even outside the window, so the next turn's completion cannot be
      // measured from this turn's data.
      uint64_t data = c->last_lex_data_ns.exchange(0);
      if (data && b->measuring_.load(std::memory_order_relaxed)) b->complete_latency_.Add(now - data);
    }
    {
      // The lock ends with this block, before the notify, so the woken loop does not run straight
      // into a held mutex.
      std::lock_guard<std::mutex> lock(b->mutex_);
      // A message for an unknown channel still wakes the loop; Handle drops the index SIZE_MAX
      // because it is out of range.
      b->ready_.push_back(c ? static_cast<size_t>(c - b->chans_.data()) : SIZE_MAX);
    }
    b->cond_.notify_one();
  }

  // Media thread (end of speech) and HTTP/2 thread (Lex's bytes).
 public:
  // Point 1 is the end of speech, 2 is data from Lex and 4 is the end of input handed to the
  // connection; other points are ignored. Point 2 can come many times in a turn: each one
  // overwrites last_lex_data_ns, so the completion is measured from the latest, while only the
  // first after the end of speech finds the answer stamp still set.
  static void OnProbe(int point, const char *id, void *obj) {
    auto *b = static_cast<Bench *>(obj);
    Chan *c = b->ChanOf(id);
    if (!c) return;
    uint64_t now = NowNs();
    if (point == 1) {
      c->end_of_speech_ns.store(now, std::memory_order_relaxed);
      c->end_of_speech_answer_ns.store(now, std::memory_order_relaxed);
    } else if (point == 2) {
      c->last_lex_data_ns.store(now, std::memory_order_relaxed);
      uint64_t eos = c->end_of_speech_answer_ns.exchange(0, std::memory_order_relaxed);
      if (eos && b->measuring_.load(std::memory_order_relaxed)) b->answer_latency_.Add(now - eos);
    } else if (point == 4) {
      uint64_t eos = c->end_of_speech_ns.exchange(0, std::memory_order_relaxed);
      if (eos && b->measuring_.load(std::memory_order_relaxed)) b->eoi_latency_.Add(now - eos);
    }
  }

 private:
  // The channel of an identifier or URI: "bench" and its index are in both.
  Chan *ChanOf(const char *text) {
    // Reads the decimal number behind "bench": "bench000012" is channel 12, the zeros being
    // harmless in base 10. strtoul stops at the first character that is not a digit, so whatever
    // follows the index in an identifier must not start with one.
    if (!text) return nullptr;
    const char *at = std::strstr(text, "bench");
    if (!at) return nullptr;
    char *end = nullptr;
    unsigned long index = std::strtoul(at + 5, &end, 10);
    if (end == at + 5 || index >= chans_.size()) return nullptr;
    return &chans_[index];
  }

  bool SendRecognize(Chan *c);
  void Handle(size_t index);
  void Progress(uint64_t now);
  void Report();

  const BenchOptions &o_;
  Host *host_;
  const SharedClip &clip_;
  long clip_ms_;
  std::string recognize_body_;
  Samples ticks_;
  Samples complete_latency_;
  Samples eoi_latency_;
  Samples answer_latency_;
  std::vector<Chan> chans_;
  std::atomic<bool> measuring_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<size_t> ready_;
  // A plain bool, as the callbacks do not look at it.
  bool stopping_ = false;
  size_t completed_ = 0, failed_ = 0, refused_ = 0, timed_out_ = 0;
  // Counts successes while measuring_ is on; without a single one the run does not end as a
  // success.
  size_t completed_in_window_ = 0;
  std::map<int, size_t> causes_;
  // Figures of the window.
  uint64_t window_start_ns_ = 0, window_end_ns_ = 0;
  double cpu_start_ = 0, cpu_end_ = 0;
  double emu_start_ = 0, emu_end_ = 0;
  std::map<std::string, double> threads_start_, threads_end_;
  long rss_base_kib_ = 0, rss_end_kib_ = 0;
  // Keeps the first reason only, since later failures are often just its consequences.
  std::string first_problem_;
  size_t log_mark_ = 0;
};

// Starts the next turn on a channel whose last one is over. False means that the request was not
// sent; the channel is then Dead and the failure counted.
bool Bench::SendRecognize(Chan *c) {
  MrcpRequestSpec spec;
  spec.version = MRCP_VERSION_2;
  spec.method = RECOGNIZER_RECOGNIZE;
  // A new number for each turn; Handle uses it to tell this turn's messages from late ones of an
  // earlier turn.
  spec.id = ++c->request_id;
  spec.content_type = "text/uri-list";
  spec.body = recognize_body_;
  std::string text, error;
  MrcpRequestRender(spec, &text, &error);
  // The requests before the last two are over: the plug-in answered them with a completion.
  orv_server_channel_trim(host_->server(), c->channel, 2);
  mrcp_codec_error_t fault;
  // State and time are set before the send, so the wait for the answer is part of the turn limit
  // that Run checks.
  c->state = ChanState::WaitResponse;
  c->turn_started_ns = NowNs();
  if (!orv_server_channel_request_send(host_->server(), c->channel, text.c_str(), &fault)) {
    if (first_problem_.empty()) first_problem_ = std::string("request not sent: ") + fault.text;
    c->state = ChanState::Dead;
    failed_++;
    return false;
  }
  return true;
}

// Empties one channel's inbox and moves its state on. The wait time of 0 makes the loop end when
// no message is left, so one call may use up several messages, and a later queue entry for the
// same channel then finds nothing to do.
void Bench::Handle(size_t index) {
  if (index >= chans_.size()) return;
  Chan *c = &chans_[index];
  orv_inbox_message_t m;
  while (orv_server_channel_message_wait(host_->server(), c->channel, 0, &m)) {
    const mrcp_start_line_t &s = m.message->start_line;
    // Skips answers and events of earlier turns. As SendRecognize below raises the number inside
    // this loop, the check also covers what is left of the turn just finished.
    if (s.request_id != c->request_id) continue;
    if (s.message_type == MRCP_MESSAGE_TYPE_RESPONSE) {
      if (s.request_state == MRCP_REQUEST_STATE_INPROGRESS && s.status_code < 300) {
        c->state = ChanState::InProgress;
        // The audio starts only now that the recogniser has accepted the request, so its first
        // samples are not played before the turn is in progress. The release pairs with the
        // acquire in SourceRead.
        c->play_seq.fetch_add(1, std::memory_order_release);
      } else {
        // A refusal counts in both numbers: refused_ only splits up failed_ for the closing
        // message.
        refused_++;
        failed_++;
        if (first_problem_.empty())
          first_problem_ = "RECOGNIZE refused with " + std::to_string(s.status_code) + ": " +
                           HostLog::ProblemSince(log_mark_);
        c->state = ChanState::Dead;
      }
    } else if (s.message_type == MRCP_MESSAGE_TYPE_EVENT && s.method_id == RECOGNIZER_RECOGNITION_COMPLETE) {
      int cause = MessageCause(m);
      causes_[cause]++;
      if (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS) {
        completed_++;
        if (measuring_.load()) completed_in_window_++;
      } else {
        failed_++;
        if (first_problem_.empty())
          first_problem_ =
              "Completion-Cause " + std::to_string(cause) + ": " + HostLog::ProblemSince(log_mark_);
      }
      // Once the window is over, a completion ends the channel's work whatever its cause, though
      // it is still counted above.
      if (stopping_) {
        c->state = ChanState::Done;
      } else if (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS) {
        SendRecognize(c);
      } else {
        // A failing setup must not turn into a loop of instant failures.
        c->state = ChanState::Idle;
        // One second later; the loop in Run sends again once that time has come.
        c->start_at_ns = NowNs() + 1000000000ULL;
      }
    }
  }
}

void Bench::Progress(uint64_t now) {
  if (!o_.common.progress) return;
  size_t in_progress = 0;
  for (const Chan &c : chans_)
    in_progress += c.state == ChanState::InProgress || c.state == ChanState::WaitResponse;
  // Stays 0 during the ramp, when the line says "starting".
  double elapsed = window_start_ns_ && now > window_start_ns_ ? (now - window_start_ns_) / 1e9 : 0;
  char line[200];
  std::snprintf(line, sizeof(line), "%s %.0f/%zu s: %zu channels in a turn, %zu completed, %zu failed",
                window_start_ns_ ? "measuring" : "starting", elapsed, o_.seconds, in_progress, completed_,
                failed_);
  HostLog::Progress(line);
}

// Opens the channels, then loops through ramp, window and drain, and reports. It ends as a success
// only if nothing failed and at least one turn completed inside the window; a run that measured no
// completion counts as an error.
int Bench::Run() {
  std::string grammar = MrcpBotGrammarUri(o_.bot, o_.alias, o_.locale);
  recognize_body_ = grammar;

  auto probe_set = [](Bench *bench) { g_probe_bench.store(bench, std::memory_order_release); };
  // Both hooks carry a pointer to this object, so each return below has to clear them again.
  probe_set(this);
  orv_server_observers_set(host_->server(), &Bench::OnTick, &Bench::OnMessage, this);
  // Read before the first channel opens, so the growth up to the end of the window can be shared
  // out among the channels.
  rss_base_kib_ = ResidentKiB();
  log_mark_ = HostLog::Mark();

  // Open every channel, each with its own source over the shared clip.
  for (size_t i = 0; i < chans_.size(); i++) {
    char prefix[32];
    // The zero-padded index is what ChanOf later reads back from the identifier.
    std::snprintf(prefix, sizeof(prefix), "bench%06zu", i);
    Chan &c = chans_[i];
    c.id = ChannelIdMake(prefix);
    c.channel = host_->ChannelOpen(c.id, 2, o_.rate, {});
    if (!c.channel) {
      HostLog::Say("channel " + std::to_string(i) + " did not open");
      orv_server_observers_set(host_->server(), nullptr, nullptr, nullptr);
      probe_set(nullptr);
      return kExitSetup;
    }
    // Not deleted by the bench: it is freed through SourceDestroy when the source is destroyed.
    auto *obj = new FrameSourceObj{};
    obj->clip = &clip_;
    obj->chan = &c;
    orv_frame_source_t *source = &obj->source;
    source->vtable = &kSourceVtable;
    source->obj = obj;
    source->sampling_rate = static_cast<apr_uint16_t>(o_.rate);
    // In bytes: 80 samples are 160.
    source->frame_size = clip_.frame_samples * 2;
    orv_server_channel_source_set(host_->server(), c.channel, source);
    if (o_.common.progress && i % 50 == 49)
      HostLog::Progress("opened " + std::to_string(i + 1) + " channels");
  }

  // First turns spread over the ramp, then the measured window, then the turns in flight finish.
  long ramp_ms = o_.ramp_ms >= 0 ? o_.ramp_ms : clip_ms_;
  uint64_t t0 = NowNs();
  // Multiplies before it divides, to lose no precision: with 10 channels and a ramp of 3000 ms,
  // channel 3 starts after 900 ms.
  for (size_t i = 0; i < chans_.size(); i++)
    chans_[i].start_at_ns = t0 + static_cast<uint64_t>(ramp_ms) * 1000000ULL * i / chans_.size();
  // Two seconds after the end of the ramp, so that the last channels are well into their first
  // turn when measuring begins.
  uint64_t window_at = t0 + static_cast<uint64_t>(ramp_ms) * 1000000ULL + 2000000000ULL;
  uint64_t window_end = window_at + o_.seconds * 1000000000ULL;
  uint64_t last_progress = 0;
  uint64_t drain_deadline = 0;
  // Each pass starts the turns that are due, opens or closes the window, gives up on overdue turns
  // and then handles the messages that came in. All times in a pass are compared with the one
  // reading of now.
  for (;;) {
    uint64_t now = NowNs();
    if (!stopping_) {
      for (Chan &c : chans_)
        if (c.state == ChanState::Idle && c.start_at_ns <= now) SendRecognize(&c);
    }
    // The start figures are read before measuring_ goes on, so that no latency is recorded ahead
    // of them.
    if (!window_start_ns_ && now >= window_at) {
      window_start_ns_ = now;
      cpu_start_ = SelfCpuSeconds();
      emu_start_ = EmulatorCpuSeconds(o_.emulator_pids);
      threads_start_ = ThreadCpuByName();
      measuring_.store(true);
    }
    // Recording stops first, then the end figures are read. Memory is taken here because the
    // channels are still open; after the drain they get closed.
    if (window_start_ns_ && !window_end_ns_ && now >= window_end) {
      measuring_.store(false);
      window_end_ns_ = now;
      cpu_end_ = SelfCpuSeconds();
      emu_end_ = EmulatorCpuSeconds(o_.emulator_pids);
      threads_end_ = ThreadCpuByName();
      rss_end_kib_ = ResidentKiB();
      stopping_ = true;
      // Turns in flight get the length of the clip plus the host's time-out: 3000 ms and 10000 ms
      // make 13 s.
      drain_deadline = now + (static_cast<uint64_t>(clip_ms_) + host_->timeout_ms()) * 1000000ULL;
      // These were waiting for a start or a retry that will not come any more.
      for (Chan &c : chans_)
        if (c.state == ChanState::Idle) c.state = ChanState::Done;
    }
    // A turn with no completion in time is a failure; the channel is left alone from then on.
    uint64_t turn_limit = (static_cast<uint64_t>(clip_ms_) + host_->timeout_ms()) * 1000000ULL;
    for (Chan &c : chans_) {
      // A turn sent earlier in this same pass has a start later than now. Without the first
      // comparison the unsigned difference would wrap to a huge age and the new turn would be
      // failed at once.
      if ((c.state == ChanState::InProgress || c.state == ChanState::WaitResponse) &&
          now > c.turn_started_ns && now - c.turn_started_ns > turn_limit) {
        c.state = ChanState::Dead;
        failed_++;
        timed_out_++;
        if (first_problem_.empty())
          first_problem_ = "no RECOGNITION-COMPLETE in time: " + HostLog::ProblemSince(log_mark_);
      }
    }
    if (stopping_) {
      bool busy = false;
      for (const Chan &c : chans_)
        busy = busy || c.state == ChanState::InProgress || c.state == ChanState::WaitResponse;
      // The deadline ends the drain even if some channel still counts as busy.
      if (!busy || now > drain_deadline) break;
    }
    if (now - last_progress > 1000000000ULL) {
      Progress(now);
      last_progress = now;
    }
    std::deque<size_t> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 5 ms limit is also what lets the loop notice due starts, the edges of the window and
      // overdue turns when no message arrives.
      cond_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !ready_.empty(); });
      // Takes the whole queue in one step, so that Handle runs without the lock and does not hold
      // up the thread in OnMessage.
      batch.swap(ready_);
    }
    for (size_t index : batch) Handle(index);
  }
  HostLog::ClearProgress();
  Report();
  // Taken off before the channels close, so that closing them queues no more work for a loop that
  // has ended.
  orv_server_observers_set(host_->server(), nullptr, nullptr, nullptr);
  for (Chan &c : chans_) host_->ChannelClose(c.channel);
  probe_set(nullptr);
  return failed_ == 0 && completed_in_window_ > 0 ? kExitSuccess : kExitRecogError;
}

// CPU seconds per second of wall time for one thread name: 0.5 s in a window of 20 s is 0.025. A
// name that is new since the start counts from 0. -1 says that no such thread was there at the end
// or the window has no length; the table shows that as -100 %.
double Share(const std::map<std::string, double> &a, const std::map<std::string, double> &b,
             const std::string &name, double wall) {
  auto ia = a.find(name), ib = b.find(name);
  if (ib == b.end() || wall <= 0) return -1;
  return (ib->second - (ia == a.end() ? 0 : ia->second)) / wall;
}

void Bench::Report() {
  double wall = (window_end_ns_ - window_start_ns_) / 1e9;
  // The unit of the CPU figures: 10 channels over 20 s are 200 channel-seconds, so 5 s of CPU come
  // to 0.025 each.
  double channel_seconds = wall * static_cast<double>(chans_.size());
  double cpu = cpu_end_ - cpu_start_;
  double emu = emu_end_ - emu_start_;
  double main_thread = 0;
  {
    // The main thread carries the program's name and runs the loop in Run, a cost of the harness
    // rather than of the load. If the name is not found, nothing is subtracted and both CPU
    // figures are equal.
    auto a = threads_start_.find("ovslex-host"), b = threads_end_.find("ovslex-host");
    if (a != threads_start_.end() && b != threads_end_.end()) main_thread = b->second - a->second;
  }
  Percentiles tick = Summarize(ticks_);
  Percentiles complete = Summarize(complete_latency_);
  Percentiles eoi = Summarize(eoi_latency_);
  Percentiles answer = Summarize(answer_latency_);
  double worker = Share(threads_start_, threads_end_, "lex-worker", wall);
  double h2c = Share(threads_start_, threads_end_, "h2c-loop", wall);
  double media = Share(threads_start_, threads_end_, "orv-media", wall);
  double task = Share(threads_start_, threads_end_, "orv-task", wall);
  double rss_per_channel =
      chans_.empty() ? 0 : static_cast<double>(rss_end_kib_ - rss_base_kib_) / chans_.size();
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  // The affinity mask can allow fewer cores than are online, as under taskset; if it cannot be
  // read, the online count stands in.
  long allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : cores;
  char out[4096];
  if (o_.json) {
    std::snprintf(out, sizeof(out),
                  "{\"channels\":%zu,\"rate\":%d,\"seconds\":%.2f,\"cores_online\":%ld,\"cores_allowed\":%ld,"
                  "\"tick_ms\":{\"count\":%zu,\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f},"
                  "\"cpu_seconds\":%.3f,\"cpu_per_channel_second\":%.6f,\"cpu_per_channel_second_without_"
                  "controller\":%.6f,"
                  "\"busy\":{\"worker\":%.4f,\"http2\":%.4f,\"media\":%.4f,\"task\":%.4f},"
                  "\"latency_ms\":{\"complete\":{\"count\":%zu,\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f},"
                  "\"end_of_input\":{\"count\":%zu,\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f},"
                  "\"first_answer\":{\"count\":%zu,\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f}},"
                  "\"rss_kib_per_channel\":%.1f,\"rss_kib\":%ld,\"completed\":%zu,\"completed_in_window\":%"
                  "zu,\"failed\":%zu,"
                  "\"emulator_cpu_seconds\":%.3f,\"emulator_cpu_share\":%.4f}\n",
                  chans_.size(), o_.rate, wall, cores, allowed, tick.count, tick.p50, tick.p99, tick.max, cpu,
                  cpu / channel_seconds, (cpu - main_thread) / channel_seconds, worker, h2c, media, task,
                  complete.count, complete.p50, complete.p99, complete.max, eoi.count, eoi.p50, eoi.p99,
                  eoi.max, answer.count, answer.p50, answer.p99, answer.max, rss_per_channel, rss_end_kib_,
                  completed_, completed_in_window_, failed_, emu, wall > 0 ? emu / wall : 0);
    HostLog::Out(out);
  } else {
    // The arguments follow another order than for the JSON: here each count comes after its
    // percentiles, there before them.
    std::snprintf(
        out, sizeof(out),
        "ovslex-host bench: %zu channels at %d Hz, %.1f s measured, %ld cores online, %ld allowed\n"
        "  media tick (one frame to every channel)   p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu ticks, "
        "budget 10 ms)\n"
        "  CPU per channel-second                    %.6f s  (process %.2f s; without the harness's "
        "controller "
        "%.6f s)\n"
        "  busy share                                worker %.1f %%  HTTP/2 %.1f %%  media %.1f %%  host "
        "task %.1f %%\n"
        "  Lex's last event -> RECOGNITION-COMPLETE  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu)\n"
        "  end of speech -> end of input on the wire p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu)\n"
        "  end of speech -> Lex's first answer       p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu)\n"
        "  resident memory per channel               %.1f KiB  (%ld KiB in all)\n"
        "  recognitions                              %zu completed (%zu in the window), %zu failed\n"
        "  emulator CPU                              %.2f s (%.1f %% of one core)\n",
        chans_.size(), o_.rate, wall, cores, allowed, tick.p50, tick.p99, tick.max, tick.count,
        cpu / channel_seconds, cpu, (cpu - main_thread) / channel_seconds, worker * 100, h2c * 100,
        media * 100, task * 100, complete.p50, complete.p99, complete.max, complete.count, eoi.p50, eoi.p99,
        eoi.max, eoi.count, answer.p50, answer.p99, answer.max, answer.count, rss_per_channel, rss_end_kib_,
        completed_, completed_in_window_, failed_, emu, wall > 0 ? emu / wall * 100 : 0);
    HostLog::Out(out);
  }
  // Goes through Say and not Out, for the table and the JSON alike. The causes read as cause, x,
  // number of times: " 2x5" is cause 2 five times.
  if (failed_) {
    std::string causes;
    for (const auto &c : causes_) causes += " " + std::to_string(c.first) + "x" + std::to_string(c.second);
    HostLog::Say("failed: " + std::to_string(refused_) + " refused, " + std::to_string(timed_out_) +
                 " without completion; causes" + causes +
                 (first_problem_.empty() ? "" : "; first: " + first_problem_));
  }
}

// Returns false both for a bad option and for --help; the word "help" in *error tells BenchMain to
// print the usage and exit with success.
bool ParseBench(Args *args, BenchOptions *o, std::string *error) {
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
    // The result and *error together tell three cases apart: true with an error is a common option
    // with a bad value, false with an error is a failure too, and false without one means the
    // option is not a common one and is looked up below. *error must therefore be empty on entry.
    if (CommonOptionParse(arg, args, &o->common, error)) {
      if (!error->empty()) return false;
    } else if (!error->empty()) {
      return false;
    } else if (arg == "--channels" || arg == "--seconds" || arg == "--rate" || arg == "--ramp-ms" ||
               arg == "--emulator-pid") {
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
        if (n < 1 || n > 86400) {
          *error = "--seconds needs a number from 1 to 86400, not " + v;
          return false;
        }
        o->seconds = n;
      } else if (arg == "--rate") {
        if (n != 8000 && n != 16000) {
          *error = "--rate is 8000 or 16000, not " + v;
          return false;
        }
        o->rate = static_cast<int>(n);
      } else if (arg == "--ramp-ms") {
        o->ramp_ms = static_cast<long>(n);
      } else {
        o->emulator_pids.push_back(static_cast<int>(n));
      }
    } else if (arg == "--audio" || arg == "--bot" || arg == "--alias" || arg == "--locale") {
      if (!need("a value")) return false;
      if (arg == "--audio") o->audio = v;
      if (arg == "--bot") o->bot = v;
      if (arg == "--alias") o->alias = v;
      if (arg == "--locale") o->locale = v;
    } else if (arg == "--json") {
      o->json = true;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  // The one option without a usable default, checked after the loop so that --help works without
  // it.
  if (o->audio.empty()) {
    *error = "--audio FILE is needed: what every turn plays";
    return false;
  }
  return true;
}

// Drops the probe while no bench is running. The acquire pairs with the release in Run, so a bench
// that is seen here is fully built.
void DeliverBenchProbe(int point, const char *id) {
  if (Bench *bench = g_probe_bench.load(std::memory_order_acquire)) Bench::OnProbe(point, id, bench);
}

}  // namespace

// The shared start of a real-time command: options, then the log, then the clip. Returns -1 to go
// on, otherwise an exit code, which the caller recognises by its being 0 or more. The log has to
// be running before the clip is loaded, because that failure is reported through it; it is stopped
// again on that path, so the caller can simply return.
int RealTimeRunStart(const char *argv0, const char *command, size_t channels, const std::string &audio,
                     int rate, CommonOptions *common, AudioClip *clip) {
  std::string error;
  if (!CommonOptionsFinish(argv0, common, &error)) {
    std::fprintf(stderr, "ovslex-host: %s (see ovslex-host %s --help)\n", error.c_str(), command);
    return kExitUsage;
  }
  if (common->fast) {
    std::fprintf(stderr, "ovslex-host: %s runs in real time; --fast does not apply\n", command);
    return kExitUsage;
  }
  // Raises the limit to the channels asked for, and leaves a higher one as it is.
  common->host.max_channels = std::max(common->host.max_channels, channels);
  if (!CommonLogStart(*common)) return kExitUsage;
  // With a raw rate of 0, a path that looks headerless is refused.
  if (!AudioClipLoad(audio, 0, rate, clip, &error)) {
    HostLog::Say(error);
    HostLog::Stop();
    return kExitAudio;
  }
  return -1;
}

int BenchMain(const char *argv0, Args args) {
  BenchOptions o;
  std::string error;
  bool ok = ParseBench(&args, &o, &error);
  if (!ok && error == "help") {
    std::printf("%s%s\n%s", kBenchHelp, kCommonHelp, kExitHelp);
    return kExitSuccess;
  }
  if (!ok) {
    std::fprintf(stderr, "ovslex-host: %s (see ovslex-host bench --help)\n", error.c_str());
    return kExitUsage;
  }
  AudioClip clip;
  const int start = RealTimeRunStart(argv0, "bench", o.channels, o.audio, o.rate, &o.common, &clip);
  if (start >= 0) return start;
  auto shared = std::make_unique<SharedClip>();
  shared->samples = clip.samples;
  // 10 ms of samples: 80 at 8000 Hz, 160 at 16000 Hz.
  shared->frame_samples = static_cast<size_t>(o.rate / 100);
  // Rounded down: 24047 samples at 8000 Hz are 3005 ms.
  long clip_ms = static_cast<long>(clip.samples.size() * 1000 / static_cast<size_t>(o.rate));
  int result;
  {
    // The inner block ends the host's life before the log is stopped.
    Host host(o.common.host);
    result = host.Open();
    if (result == kExitSuccess) {
      // Must still exist when the host closes, because the frame sources point to its channel
      // records; it goes at the end of this block, after Close.
      auto bench = std::make_unique<Bench>(o, &host, *shared, clip_ms);
      result = bench->Run();
      int closed = host.Close();
      // The result of closing counts only after a good run, so that an earlier failure keeps its
      // own exit code.
      if (result == kExitSuccess) result = closed;
    }
  }
  HostLog::Stop();
  return result;
}

}  // namespace ovslex_host

// The plug-in's probe hook (OvsLexProbe.h), exported by this program for the module it loads.
// Declared here rather than through that header, which makes it weak for the module's side.
extern "C" void ovslex_probe(int point, const char *id);
// Passes every probe to both kinds of run; the bench side ignores it when no bench is registered.
extern "C" void ovslex_probe(int point, const char *id) {
  ovslex_host::DeliverBenchProbe(point, id);
  ovslex_host::DeliverSoakProbe(point, id);
}
