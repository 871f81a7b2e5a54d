/*
 * Runs posted events one at a time on a single worker thread and drives the timer queue between
 * them. Start creates the lock, the condition and the thread from one pool; PostEvent queues and
 * wakes; Run tells the observers, then loops until an ExitEvent clears running_. Once the
 * observers accept the start, events queued before that one are processed and later ones are
 * released by Cleanup. After Shutdown(false), WaitForShutdown must run before Start can succeed
 * again.
 */
#include "orvedpf/OrvEdpfSoftEventProcessor.h"

namespace OrvEdpf {

namespace {

// Events in an unbroken run after which the worker looks at its timers.
constexpr int kTimerStreak = 10;

}  // namespace

void ExitEvent::Process() {
  processor_->ProcessShutdown();
}

void *APR_THREAD_FUNC EventProcessorTask(apr_thread_t *thread, void *data) {
  static_cast<SoftEventProcessor *>(data)->Run();
  apr_thread_exit(thread, APR_SUCCESS);
  return nullptr;
}

SoftEventProcessor::SoftEventProcessor(TimeSource *time_source) : AsyncEventTimerProcessor(time_source) {}

SoftEventProcessor::~SoftEventProcessor() = default;

bool SoftEventProcessor::PostEvent(AsyncEvent *event) {
  if (!mutex_) {
    // Nothing would ever run or release it.
    event->Unref();
    return false;
  }
  apr_thread_mutex_lock(mutex_);
  event_queue_.push_back(event);
  // waiting_ changes only under this mutex, so a post is either seen by the worker's empty check
  // or finds it waiting and signals.
  if (waiting_) apr_thread_cond_signal(condition_);
  apr_thread_mutex_unlock(mutex_);
  return true;
}

bool SoftEventProcessor::Start() {
  if (pool_) return false;
  if (apr_pool_create(&pool_, nullptr) != APR_SUCCESS) {
    pool_ = nullptr;
    return false;
  }
  if (apr_thread_mutex_create(&mutex_, APR_THREAD_MUTEX_DEFAULT, pool_) != APR_SUCCESS ||
      apr_thread_cond_create(&condition_, pool_) != APR_SUCCESS ||
      apr_thread_create(&thread_, nullptr, EventProcessorTask, this, pool_) != APR_SUCCESS) {
    thread_ = nullptr;
    Cleanup();
    return false;
  }
  return true;
}

bool SoftEventProcessor::Shutdown(bool wait) {
  if (!thread_) return false;
  AsyncEvent *event = new ExitEvent(this);
  // This reference passes to PostEvent, which drops it itself if it cannot queue.
  event->Ref();
  PostEvent(event);
  if (wait) WaitForShutdown();
  return true;
}

void SoftEventProcessor::WaitForShutdown() {
  if (thread_) {
    apr_status_t status = APR_SUCCESS;
    // Joined before Cleanup, which destroys the mutex and condition the worker still uses.
    apr_thread_join(&status, thread_);
    thread_ = nullptr;
  }
  Cleanup();
}

void SoftEventProcessor::ProcessShutdown() {
  running_ = false;
}

bool SoftEventProcessor::OnStart() {
  for (Observer *observer : observers_) {
    if (!observer->OnStart(this)) return false;
  }
  return true;
}

void SoftEventProcessor::OnShutdown() {
  for (Observer *observer : observers_) observer->OnShutdown(this);
}

void SoftEventProcessor::Cleanup() {
  if (pool_) {
    // Takes the mutex, the condition and the thread object with it.
    apr_pool_destroy(pool_);
    pool_ = nullptr;
    thread_ = nullptr;
    condition_ = nullptr;
    mutex_ = nullptr;
  }
  while (!event_queue_.empty()) {
    AsyncEvent *event = event_queue_.front();
    event_queue_.pop_front();
    event->Unref();
  }
}

void SoftEventProcessor::Run() {
  if (!OnStart()) return;
  running_ = true;
  int streak = 0;
  while (true) {
    ++streak;
    apr_thread_mutex_lock(mutex_);
    if (event_queue_.empty()) {
      waiting_ = true;
      apr_status_t status;
      if (timer_queue_->IsEmpty()) {
        status = apr_thread_cond_wait(condition_, mutex_);
      } else {
        int64_t timeout_ms = timer_queue_->GetTimeout();
        // A timer already due gives 0 rather than a negative wait.
        status = apr_thread_cond_timedwait(condition_, mutex_,
                                           timeout_ms > 0 ? apr_time_from_msec(timeout_ms) : 0);
      }
      waiting_ = false;
      bool have_event = false;
      if (status == APR_SUCCESS || APR_STATUS_IS_TIMEUP(status)) {
        if (!timer_queue_->IsEmpty()) {
          // Released because a timer handler may start or stop timers, which calls PostEvent and
          // takes this mutex.
          apr_thread_mutex_unlock(mutex_);
          timer_queue_->Advance();
          apr_thread_mutex_lock(mutex_);
        }
        streak = 1;
        // Looked at again, since events may have arrived during Advance and a wait can end without
        // one.
        have_event = !event_queue_.empty();
      }
      if (!have_event) {
        apr_thread_mutex_unlock(mutex_);
        streak = 0;
        if (running_) continue;
        break;
      }
    }
    AsyncEvent *event = event_queue_.front();
    event_queue_.pop_front();
    apr_thread_mutex_unlock(mutex_);

    ProcessEvent(event);

    // Keeps timers going under a queue that does not empty: streak is 11 after the eleventh event
    // of a run, so Advance runs then and counting restarts.
    if (streak > kTimerStreak && !timer_queue_->IsEmpty()) {
      timer_queue_->Advance();
      streak = 0;
    }
    if (!running_) break;
  }
  OnShutdown();
}

}  // namespace OrvEdpf
