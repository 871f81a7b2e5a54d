// The soft event processor: one worker thread that runs posted events one at a time, in posting
// order, and the timers of its queue between them.
//
// PostEvent() may be called from any thread, the worker included, between Start() and the
// beginning of WaitForShutdown() (the queue's mutex goes with the pool there). Shutdown(true) and
// WaitForShutdown() join the worker, so they must never run on it. Events still queued when the
// worker ends are released without being processed. The processor must be shut down and joined
// before it is destroyed.
//
// The worker never polls: when idle it blocks on a condition, bounded only by the next timer, and
// in a busy run it looks at its timers after every eleventh event so timers are not starved.
#ifndef ORVEDPF_SOFT_EVENT_PROCESSOR_H
#define ORVEDPF_SOFT_EVENT_PROCESSOR_H

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <deque>
#include <list>

#include "orvedpf/OrvEdpfAsyncEvent.h"
#include "orvedpf/OrvEdpfTimer.h"

namespace OrvEdpf {

class SoftEventProcessor;

// Stops the processor's loop once everything posted before it has been processed.
class ExitEvent : public AsyncEvent {
 public:
  explicit ExitEvent(SoftEventProcessor *processor) : processor_(processor) {}
  void Process() override;

 private:
  SoftEventProcessor *processor_;  // not owned
};

// Thread function of the worker: runs the loop of `data` (a SoftEventProcessor) and exits the thread.
void *APR_THREAD_FUNC EventProcessorTask(apr_thread_t *thread, void *data);

class SoftEventProcessor : public AsyncEventTimerProcessor {
 public:
  // Called on the worker as it starts and as it ends. Not owned by the processor.
  class Observer {
   public:
    virtual ~Observer() = default;
    // False refuses the start: the loop never runs and OnShutdown is not called.
    virtual bool OnStart(SoftEventProcessor *processor) { return true; }
    virtual void OnShutdown(SoftEventProcessor *processor) {}
  };

  // `time_source` drives the timer queue (not owned; none means the system clock).
  explicit SoftEventProcessor(TimeSource *time_source = nullptr);
  ~SoftEventProcessor() override;

  // Takes over the caller's reference. A processor that has no queue (not started, or already
  // cleaned up) releases the event unprocessed and returns false.
  bool PostEvent(AsyncEvent *event) override;

  // Creates the pool, mutex, condition and worker. False when any of them cannot be made.
  virtual bool Start();
  // Posts the exit event; with `wait` joins the worker too. False when there is no worker.
  virtual bool Shutdown(bool wait);
  // Joins the worker (if any) and releases the pool and every event still queued.
  virtual void WaitForShutdown();
  // Ends the loop after the current event; worker only (the exit event calls it).
  virtual void ProcessShutdown();
  virtual bool OnStart();
  virtual void OnShutdown();

  // Appended before Start(); notified in the order appended.
  void AddObserver(Observer *observer) { observers_.push_back(observer); }

 private:
  friend void *APR_THREAD_FUNC EventProcessorTask(apr_thread_t *thread, void *data);

  void Run();
  void Cleanup();

  apr_pool_t *pool_ = nullptr;
  apr_thread_t *thread_ = nullptr;
  apr_thread_cond_t *condition_ = nullptr;
  apr_thread_mutex_t *mutex_ = nullptr;
  std::deque<AsyncEvent *> event_queue_;  // guarded by mutex_
  bool waiting_ = false;                  // guarded by mutex_
  bool running_ = false;                  // worker only
  std::list<Observer *> observers_;
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_SOFT_EVENT_PROCESSOR_H
