// Events posted from 1, 2 and 4 threads to one worker: events per second and post-to-process
// latency, for the soft event processor and, as a reference in the same run, a plain queue guarded
// by a std::mutex and a std::condition_variable that runs the same events.
//
// Flood: every poster posts as fast as it can, so latency includes the time spent queued behind
// the other events. PingPong: one event in flight at a time, so latency is the wake-up of an idle
// worker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "orvedpf/OrvEdpfAsyncEvent.h"
#include "orvedpf/OrvEdpfGlobal.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Posters append under the mutex and one worker thread takes events off the front, so events run
// in the order in which they were queued. It holds raw pointers, so a posted event must stay alive
// until the worker has run it.
class MutexCondQueue : public OrvEdpf::AsyncEventProcessor {
 public:
  bool Start() {
    worker_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    {
      // The flag is set under the mutex so that it cannot slip in between the worker's check of
      // its condition and its going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    // Returns only after the worker has drained the queue and left Run.
    worker_.join();
  }
  bool PostEvent(OrvEdpf::AsyncEvent *event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(event);
    }
    // Notified after the lock is released, so the woken worker does not at once block on a mutex
    // the poster still holds.
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // The wait ends on an event or on stop, so an empty queue here means stop. Testing the queue
      // and not stop_ makes events queued before Stop still run.
      if (queue_.empty()) return;
      OrvEdpf::AsyncEvent *event = queue_.front();
      queue_.pop_front();
      // The lock is dropped while the event runs, so posters can keep adding; it is taken again
      // before the queue is looked at.
      lock.unlock();
      ProcessEvent(event);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<OrvEdpf::AsyncEvent *> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// Gives the processor the same Start, Stop and Get as ReferenceQueue, so that one benchmark
// template serves both.
struct SoftProcessor {
  OrvEdpf::SoftEventProcessor processor;
  bool Start() { return processor.Start(); }
  void Stop() { processor.Shutdown(true); }
  OrvEdpf::AsyncEventProcessor *Get() { return &processor; }
};

struct ReferenceQueue {
  MutexCondQueue queue;
  bool Start() { return queue.Start(); }
  void Stop() { queue.Stop(); }
  OrvEdpf::AsyncEventProcessor *Get() { return &queue; }
};

// Collects latencies on the worker; the poster waits for `target` events.
struct Recorder {
  std::vector<int64_t> latencies_ns;  // worker only while running
  // Grows over the whole run and is not reset between iterations, so targets and waits are
  // cumulative counts.
  std::atomic<int64_t> processed{0};
  int64_t target = 0;
  std::mutex mutex;
  std::condition_variable cv;

  void Done(int64_t ns) {
    latencies_ns.push_back(ns);
    // fetch_add returns the old value, hence the + 1. Only the event that reaches the target takes
    // the lock and notifies, which keeps locking out of the other events. Taking the mutex first
    // ensures that a poster that has just found the count too low is already waiting when the
    // notification comes.
    if (processed.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_all();
    }
  }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return processed.load() >= n; });
  }
};

class TimedEvent : public OrvEdpf::AsyncEvent {
 public:
  // The clock is read at construction, so the latency also includes taking the reference and the
  // PostEvent call.
  TimedEvent(Recorder *recorder) : recorder_(recorder), posted_(Clock::now()) {}
  void Process() override {
    recorder_->Done(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - posted_).count());
  }

 private:
  Recorder *recorder_;
  Clock::time_point posted_;
};

void ReportLatency(benchmark::State &state, std::vector<int64_t> &ns) {
  if (ns.empty()) return;
  auto pick = [&](double q) {
    // Truncates to an index: for 20000 samples p99 is 0.99 * 19999 = 19799.01, so index 19799.
    // nth_element places just that element and reorders the caller's vector. Nanoseconds become
    // microseconds.
    auto it = ns.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), it, ns.end());
    return static_cast<double>(*it) / 1000.0;
  };
  state.counters["p50_us"] = pick(0.50);
  state.counters["p99_us"] = pick(0.99);
}

// Divisible by 1, 2 and 4, so each poster count sends exactly this many events; four posters send
// 25000 each.
constexpr int64_t kEventsPerIteration = 100000;

template <class Processor>
void BM_Flood(benchmark::State &state) {
  const int posters = static_cast<int>(state.range(0));
  const int64_t per_poster = kEventsPerIteration / posters;
  Processor processor;
  if (!processor.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  Recorder recorder;
  // Room for 21 iterations where 20 are registered, so the worker does not reallocate the vector
  // in the middle of a measurement.
  recorder.latencies_ns.reserve(static_cast<size_t>(kEventsPerIteration) * 21);
  int64_t total = 0;
  for (auto _ : state) {
    // Set before any poster starts, because the worker compares against it. The first iteration
    // waits for 100000, the second for 200000.
    recorder.target = total + per_poster * posters;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
      threads.emplace_back([&] {
        for (int64_t i = 0; i < per_poster; ++i) {
          auto *event = new TimedEvent(&recorder);
          // Taken before posting, since the worker may run the event as soon as it is queued.
          event->Ref();
          processor.Get()->PostEvent(event);
        }
      });
    }
    for (auto &t : threads) t.join();
    recorder.WaitFor(recorder.target);
    total = recorder.target;
  }
  // Stopped before the latencies are read, because until then the vector belongs to the worker.
  processor.Stop();
  state.SetItemsProcessed(total);
  ReportLatency(state, recorder.latencies_ns);
}

template <class Processor>
void BM_PingPong(benchmark::State &state) {
  Processor processor;
  if (!processor.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  Recorder recorder;
  int64_t total = 0;
  for (auto _ : state) {
    recorder.target = ++total;
    auto *event = new TimedEvent(&recorder);
    event->Ref();
    processor.Get()->PostEvent(event);
    recorder.WaitFor(total);
  }
  processor.Stop();
  state.SetItemsProcessed(total);
  ReportLatency(state, recorder.latencies_ns);
}

// A static object, so the library is initialized before main starts any benchmark.
struct AprOnce {
  AprOnce() { OrvEdpf::GlobalInit(); }
} apr_once;

// Real time is used because the work happens on other threads, whose CPU time the benchmark thread
// does not show.
BENCHMARK_TEMPLATE(BM_Flood, SoftProcessor)
    ->ArgName("posters")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Flood, ReferenceQueue)
    ->ArgName("posters")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, SoftProcessor)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, ReferenceQueue)->Iterations(20000)->UseRealTime();

}  // namespace
