// Helpers shared by the framework's tests: a fake clock, a gate that holds a worker inside an
// event, events that record their processing, and a timer that reports its deletion.
#ifndef ORVEDPF_TEST_SUPPORT_H
#define ORVEDPF_TEST_SUPPORT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvedpf/OrvEdpfAsyncEvent.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"
#include "orvedpf/OrvEdpfTimer.h"

namespace orvedpf_test {

// Starts at an arbitrary large time so that dues never coincide with absolute values.
class FakeClock : public OrvEdpf::TimeSource {
 public:
  explicit FakeClock(apr_time_t start = apr_time_from_sec(1700000000)) : now_(start) {}
  apr_time_t Now() override {
    reads_.fetch_add(1);
    return now_.load();
  }
  void Set(apr_time_t t) { now_.store(t); }
  void AdvanceMs(int64_t ms) { now_.fetch_add(apr_time_from_msec(ms)); }
  int Reads() const { return reads_.load(); }

 private:
  std::atomic<apr_time_t> now_;
  std::atomic<int> reads_{0};
};

// The real clock, counting how often the queue looks at it (once per advance of a non-empty queue).
class CountingSystemClock : public OrvEdpf::TimeSource {
 public:
  apr_time_t Now() override {
    reads_.fetch_add(1);
    return apr_time_now();
  }
  int Reads() const { return reads_.load(); }

 private:
  std::atomic<int> reads_{0};
};

// One-shot latch.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the latch stayed shut for `seconds`.
  bool Wait(int seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs a function on the worker; counts its deletion so tests can tell "released" from "leaked".
class FnEvent : public OrvEdpf::AsyncEvent {
 public:
  FnEvent(std::function<void()> fn, std::atomic<int> *deleted = nullptr)
      : fn_(std::move(fn)), deleted_(deleted) {}
  ~FnEvent() override {
    if (deleted_) deleted_->fetch_add(1);
  }
  void Process() override { fn_(); }

 private:
  std::function<void()> fn_;
  std::atomic<int> *deleted_;
};

inline bool Post(OrvEdpf::AsyncEventProcessor *processor, std::function<void()> fn,
                 std::atomic<int> *deleted = nullptr) {
  return processor->Post(std::make_unique<FnEvent>(std::move(fn), deleted));
}

// Holds the worker inside one event until released, so a test can queue things behind it.
class Gate {
 public:
  void PostTo(OrvEdpf::AsyncEventProcessor *processor) {
    Post(processor, [this] {
      entered_.Open();
      release_.Wait(30);
    });
  }
  bool WaitEntered() { return entered_.Wait(); }
  void Release() { release_.Open(); }

 private:
  Latch entered_;
  Latch release_;
};

// A timer that counts its deletion.
class TrackedTimer : public OrvEdpf::Timer {
 public:
  TrackedTimer(OrvEdpf::TimerHandler *handler, int64_t timeout, Type type, std::atomic<int> *deleted,
               std::string label = "")
      : Timer(handler, timeout, type), name(std::move(label)), deleted_(deleted) {}
  ~TrackedTimer() override {
    if (deleted_) deleted_->fetch_add(1);
  }
  std::string name;

 private:
  std::atomic<int> *deleted_;
};

// Records every callback as "<kind>:<timer name>". Callbacks come from the worker only; read the
// log after the worker has been joined, or from the thread driving a bare queue.
class RecordingHandler : public OrvEdpf::TimerHandler {
 public:
  void OnTimerStarted(OrvEdpf::Timer *timer) override { log.push_back("started:" + Name(timer)); }
  void OnTimerStopped(OrvEdpf::Timer *timer) override { log.push_back("stopped:" + Name(timer)); }
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override {
    log.push_back("fired:" + Name(timer));
    if (on_fire) on_fire(timer);
  }
  int Count(const std::string &entry) const {
    int n = 0;
    for (const auto &e : log) n += (e == entry);
    return n;
  }
  std::vector<std::string> log;
  std::function<void(OrvEdpf::Timer *)> on_fire;

 private:
  static std::string Name(OrvEdpf::Timer *timer) {
    auto *tracked = dynamic_cast<TrackedTimer *>(timer);
    return tracked ? tracked->name : "?";
  }
};

}  // namespace orvedpf_test

#endif  // ORVEDPF_TEST_SUPPORT_H
