// Paced streaming load: N streams each sent one 400-byte DATA item every 10 ms over TLS to a local Node
// sink, for a fixed time. Reports the client process's CPU time per stream-second and the loop thread's
// busy share, and runs Node's own HTTP/2 client under the same load in the same run for comparison.
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvhttp2client/OrvHttp2Client.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace {

using OrvHttp2Client::Http2Client;
using OrvHttp2Client::Http2Request;
using OrvHttp2Client::Http2Response;

// Length of the measured sending period. The Node client gets the same value as an argument, so
// both sides run the same load.
constexpr double kSeconds = 3.0;
// With one item every 10 ms a stream sends 40 kB per second, so 100 streams over 3 seconds should
// show about 12 in sink_MB.
constexpr size_t kItemSize = 400;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User and system time of all threads, so it covers the sending thread as well as the client's
// loop thread.
double ProcessCpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Reads the clock of another thread, which is how the benchmark thread samples the loop thread.
double ThreadCpu(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A child process with a pipe to its stdin and one from its stdout.
struct Child {
  pid_t pid = -1;
  FILE *out = nullptr;
  int in = -1;
  // Returns false if a pipe, the fork or the stream fails. A program that cannot be executed still
  // returns true; it shows later as an empty Line.
  bool Spawn(const std::vector<std::string> &argv) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit skips the exit handlers and buffered output that the child copied from the parent at
      // the fork.
      _exit(127);
    }
    // The parent gives up the child's ends of the pipes; while it held the write end, reading
    // could not reach end of file after the child exits.
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = fdopen(from[0], "r");
    return pid > 0 && out;
  }
  std::string Line() {
    char buf[256];
    return fgets(buf, sizeof(buf), out) ? std::string(buf) : std::string();
  }
  void Write(const char *s) {
    ssize_t ignored = write(in, s, strlen(s));
    (void)ignored;
  }
  // Closes the child's stdin first, so a child reading it sees the end, and then waits for the
  // exit. Each member is reset, so the destructor can call this again after an explicit call.
  void Finish() {
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    if (out) fclose(out);
    out = nullptr;
  }
  ~Child() { Finish(); }
};

// Creates a temporary directory, a self-signed certificate for localhost and the running sink.
// Each step returns early on failure and leaves ok false, which the benchmarks check before using
// the port.
struct Environment {
  std::string dir, key, cert;
  Child sink;
  int port = 0;
  bool ok = false;
  Environment() {
    char tmpl[] = "/tmp/orv-h2bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    key = dir + "/key.pem";
    cert = dir + "/cert.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (system(cmd.c_str()) != 0) return;
    // OpenSSL takes its default trusted certificates from this variable, so the self-signed one
    // can pass verification. It has to be set before a client loads its TLS settings.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    std::string script = std::string(ORV_SOURCE_DIR) + "/bench/orvhttp2client/sink_server.js";
    if (!sink.Spawn({"node", script, key, cert})) return;
    // The sink's first output line is its port. If node could not start, the line is empty, atoi
    // gives 0 and ok stays false.
    port = atoi(sink.Line().c_str());
    ok = port > 0;
  }
  // One question, one line of reply. Callers take the difference of two readings, because the sink
  // lives on across benchmarks.
  long SinkBytes() {
    sink.Write("?\n");
    return atol(sink.Line().c_str());
  }
  ~Environment() {
    sink.Finish();
    std::string cmd = "rm -rf " + dir;
    if (!dir.empty() && system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

// Built on first use and shared, so one sink serves the runs of both clients and is shut down at
// process exit.
Environment &Env() {
  static Environment env;
  return env;
}

// Turns the client's callbacks into two counters that the benchmark thread can wait on. Errors are
// not counted, so a stream that fails before its response makes WaitReady run into its 30-second
// limit and return false.
class ReadyHandler : public Http2Request::Handler {
 public:
  void OnResponse(Http2Request *, const Http2Response &) override { Count(ready_); }
  void OnData(Http2Request *, const std::vector<uint8_t> &) override {}
  void OnError(Http2Request *, Http2Request::ErrorCause) override {}
  void OnComplete(Http2Request *, Http2Request::CompletionCause) override { Count(complete_); }
  bool WaitReady(int n) { return Wait(ready_, n); }
  bool WaitComplete(int n) { return Wait(complete_, n); }

 private:
  void Count(int &counter) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  bool Wait(int &counter, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return counter >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  int complete_ = 0;
};

class LoopObserver : public Http2Client::Observer {
 public:
  void OnStart(Http2Client *) override {
    std::lock_guard<std::mutex> lock(mu);
    // Records the CPU clock of whichever thread calls OnStart, so the figures rely on that being
    // the client's loop thread.
    pthread_getcpuclockid(pthread_self(), &clock);
    started = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; });
  }
  std::mutex mu;
  std::condition_variable cv;
  clockid_t clock{};
  bool started = false;
};

void BM_OrvClientPacedStreams(benchmark::State &state) {
  Environment &env = Env();
  if (!env.ok) {
    state.SkipWithError("no Node sink server");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apt_log_source_t *source = nullptr;
  apt_log_source_assign("H2C-BENCH", &source);
  // Keeps messages below warning level out of the log, so that logging does not add to the
  // measured CPU time.
  source->priority = APT_PRIO_WARNING;
  for (auto _ : state) {
    long bytes_before = env.SinkBytes();
    Http2Client client("H2C-B", source, false);
    LoopObserver observer;
    // Set before Start, or the one OnStart call could be missed. The wait that follows ensures
    // that the clock id is filled in before it is read.
    client.SetObserver(&observer);
    client.Start(pool);
    observer.Wait();
    ReadyHandler handler;
    // Declared after the client and the handler, so the requests, which were given pointers to
    // both, are destroyed first.
    std::vector<std::unique_ptr<Http2Request>> requests;
    for (int i = 0; i < n; ++i) {
      requests.emplace_back(new Http2Request("s" + std::to_string(i), &handler, &client));
      requests.back()->SetUri("https://localhost:" + std::to_string(env.port) + "/sink");
      requests.back()->Submit();
    }
    // Each stream must have its response before the clocks are read, so connection setup and the
    // TLS handshake stay out of the figures.
    if (!handler.WaitReady(n)) state.SkipWithError("streams did not open");
    std::vector<uint8_t> item(kItemSize, 'a');

    double wall0 = Now(), cpu0 = ProcessCpu(), loop0 = ThreadCpu(observer.clock);
    auto next = std::chrono::steady_clock::now();
    while (Now() - wall0 < kSeconds) {
      for (auto &r : requests) r->SendData(item);
      // Deadlines advance by a fixed step from the start, so the send time does not add up as
      // drift: a round that takes 2 ms sleeps 8. After a round longer than 10 ms the sleep returns
      // at once and the loop catches up.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    // Read before the streams are completed, so closing them is not counted.
    double wall = Now() - wall0, cpu = ProcessCpu() - cpu0, loop = ThreadCpu(observer.clock) - loop0;

    for (auto &r : requests) r->Complete(0);
    handler.WaitComplete(n);
    client.Shutdown(true);
    state.SetIterationTime(wall);
    // 0.3 CPU-seconds for 100 streams over 3 seconds is 300000 / 300 = 1000 microseconds per
    // stream-second, or 0.1% of a core per stream.
    state.counters["cpu_us_per_stream_s"] = cpu * 1e6 / (n * wall);
    // Share of one core: 0.25 means that the loop thread was busy for a quarter of the period.
    state.counters["loop_busy_share"] = loop / wall;
    state.counters["sink_MB"] = (env.SinkBytes() - bytes_before) / 1e6;
  }
  apr_pool_destroy(pool);
  apr_terminate();
}

void BM_NodeClientPacedStreams(benchmark::State &state) {
  Environment &env = Env();
  if (!env.ok) {
    state.SkipWithError("no Node sink server");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  std::string script = std::string(ORV_SOURCE_DIR) + "/bench/orvhttp2client/node_client.js";
  for (auto _ : state) {
    long bytes_before = env.SinkBytes();
    Child client;
    double wall0 = Now();
    if (!client.Spawn({"node", script, std::to_string(env.port), std::to_string(n), std::to_string(kSeconds),
                       env.cert})) {
      state.SkipWithError("could not run node");
      break;
    }
    // Blocks until the script prints its own CPU time in microseconds, which leaves this process's
    // CPU use out of the figure.
    double cpu_us = atof(client.Line().c_str());
    client.Finish();
    state.SetIterationTime(Now() - wall0);
    // Divides by the nominal sending time and not by the wall time, because the latter also
    // contains node's start and exit.
    state.counters["cpu_us_per_stream_s"] = cpu_us / (n * kSeconds);
    state.counters["sink_MB"] = (env.SinkBytes() - bytes_before) / 1e6;
  }
}

// A started client with nothing to do must sleep in the event base, not spin: its loop thread's CPU time
// over a second of idleness.
void BM_OrvClientIdleLoop(benchmark::State &state) {
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apt_log_source_t *source = nullptr;
  apt_log_source_assign("H2C-BENCH", &source);
  source->priority = APT_PRIO_WARNING;
  for (auto _ : state) {
    Http2Client client("H2C-I", source, false);
    LoopObserver observer;
    client.SetObserver(&observer);
    client.Start(pool);
    observer.Wait();
    // Sampled only once the loop is running, so thread start-up is not charged to the idle second.
    double wall0 = Now(), loop0 = ThreadCpu(observer.clock);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double wall = Now() - wall0, loop = ThreadCpu(observer.clock) - loop0;
    client.Shutdown(true);
    state.SetIterationTime(wall);
    state.counters["loop_cpu_us"] = loop * 1e6;
  }
  apr_pool_destroy(pool);
  apr_terminate();
}

// Gives both clients the same stream counts, so their rows can be compared one to one. A single
// iteration is enough as it already lasts for the fixed period, and manual time reports the
// interval each benchmark sets itself.
void Args(benchmark::internal::Benchmark *b) {
  b->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// Takes no stream count and needs no sink, so it runs even where node is absent.
BENCHMARK(BM_OrvClientIdleLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrvClientPacedStreams)->Apply(Args);
BENCHMARK(BM_NodeClientPacedStreams)->Apply(Args);
