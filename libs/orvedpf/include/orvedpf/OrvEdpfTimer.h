// Timers of an event processor, and the timer queue that runs them on the processor's worker.
//
// A timer is started and stopped from any thread: Start() and Stop() only post an event. Everything
// else (queueing, firing, the handler's callbacks and the deletion of a DeleteOnStop timer) happens
// on the processor's worker, so the queue has no lock. Once started, a DeleteOnStop timer belongs
// to the queue: Stop() is the way to release it, and a timer still queued when its processor goes
// is deleted with the queue. A one-shot timer that has fired is no longer queued and belongs to its
// handler again, which either deletes it or calls Stop().
//
// The queue reads the time through a TimeSource so that tests can drive it with a fake clock.
#ifndef ORVEDPF_TIMER_H
#define ORVEDPF_TIMER_H

#include <apr_time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

#include "orvedpf/OrvEdpfAsyncEvent.h"

namespace OrvEdpf {

class AsyncEventTimerProcessor;
class Timer;

// Wall clock in APR microseconds. Implementations must be safe to call from the worker while
// another thread owns the object.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual apr_time_t Now() = 0;

  // apr_time_now(); process-wide, never deleted.
  static TimeSource *System();
};

class TimerHandler {
 public:
  virtual ~TimerHandler() = default;
  virtual void OnTimerStarted(Timer *timer) {}
  virtual void OnTimerStopped(Timer *timer) {}
  // May call timer->Stop(); a one-shot handler may also delete the timer here.
  virtual void OnTimeoutElapsed(Timer *timer) = 0;
};

class Timer {
 public:
  enum Type { OneShot = 0, Periodic = 1 };
  // DeleteOnStop: the queue deletes the timer when a stop removes it. Anything else leaves
  // deletion to the owner.
  enum LifeTime { DeleteOnStop = 0, OwnerDeletes = 1 };

  // `timeout` in milliseconds; a timer with a timeout that is not positive is never queued.
  Timer(TimerHandler *handler, int64_t timeout, Type type = OneShot, LifeTime life_time = DeleteOnStop);
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  virtual ~Timer() = default;

  // False without a processor or when already started; otherwise what posting returns.
  bool Start(AsyncEventTimerProcessor *processor);
  // False when never given a processor or when a stop was already requested.
  bool Stop();

  TimerHandler *GetHandler() const { return handler_; }
  int64_t GetTimeout() const { return timeout_; }
  Type GetType() const { return type_; }
  LifeTime GetLifeTime() const { return life_time_; }
  AsyncEventTimerProcessor *GetProcessor() const { return processor_.load(std::memory_order_acquire); }
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }
  bool IsStopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
  // Milliseconds on the queue's clock; 0 while not queued. Worker only.
  int64_t GetDue() const { return due_; }

 private:
  friend class TimerQueue;

  TimerHandler *handler_;
  int64_t timeout_;
  Type type_;
  int64_t due_ = 0;
  // Written by Start()/Stop() on the caller's thread and read by the worker.
  std::atomic<AsyncEventTimerProcessor *> processor_{nullptr};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_requested_{false};  // never cleared once set
  LifeTime life_time_;
};

class StartTimerEvent : public AsyncEvent {
 public:
  explicit StartTimerEvent(Timer *timer) : timer_(timer) {}
  void Process() override;

 private:
  Timer *timer_;  // not owned
};

class StopTimerEvent : public AsyncEvent {
 public:
  explicit StopTimerEvent(Timer *timer) : timer_(timer) {}
  void Process() override;

 private:
  Timer *timer_;  // not owned
};

// The running timers of one processor, ascending by due. Touched only by that processor's worker
// (or by a test that owns it outright).
//
// The clock: `elapsed` milliseconds since `base`, brought up to date only by Advance(), so it stands
// still between two advances. When elapsed passes 65534 ms every due is rebased to keep the numbers
// small. A clock that goes back makes Advance() do nothing until the clock passes base again.
class TimerQueue {
 public:
  // `time_source` is not owned; none means the system clock.
  explicit TimerQueue(TimeSource *time_source = nullptr);
  TimerQueue(const TimerQueue &) = delete;
  TimerQueue &operator=(const TimerQueue &) = delete;
  // Deletes every timer still queued, whatever its life time.
  ~TimerQueue();

  // Queues (or re-queues) the timer `timeout` ms from the current elapsed time. False for no timer,
  // a timeout that is not positive, or no handler; such a timer stays marked started.
  bool AddTimer(Timer *timer);
  // Dequeues the timer, tells its handler and deletes a DeleteOnStop timer. False for no timer.
  bool RemoveTimer(Timer *timer);
  // Fires every due timer. False, with nothing changed, when the clock went back behind base.
  bool Advance();
  // Milliseconds until the first timer is due on the clock of the last advance; 0 or less when
  // overdue, 0 when empty.
  int64_t GetTimeout() const;

  bool IsEmpty() const { return timers_.empty(); }
  size_t GetCount() const { return timers_.size(); }
  int64_t GetElapsed() const { return elapsed_; }

 private:
  void InsertTimer(Timer *timer);
  void Reschedule();

  std::list<Timer *> timers_;
  int64_t elapsed_ = 0;
  apr_time_t base_ = 0;
  TimeSource *time_source_;
};

// A processor that owns a timer queue; timers started on it run on its thread.
class AsyncEventTimerProcessor : public AsyncEventProcessor {
 public:
  // `time_source` is not owned and must outlive the processor; none means the system clock.
  explicit AsyncEventTimerProcessor(TimeSource *time_source = nullptr);
  AsyncEventTimerProcessor(const AsyncEventTimerProcessor &) = delete;
  AsyncEventTimerProcessor &operator=(const AsyncEventTimerProcessor &) = delete;
  // Deletes the timer queue and with it every timer still queued.
  ~AsyncEventTimerProcessor() override;

  virtual bool ProcessStartTimer(Timer *timer);
  virtual bool ProcessStopTimer(Timer *timer);

  TimerQueue *GetTimerQueue() const { return timer_queue_; }

 protected:
  TimerQueue *timer_queue_;
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_TIMER_H
