#include "orvedpf/OrvEdpfTimer.h"

#include <algorithm>

namespace OrvEdpf {

namespace {

class SystemTimeSource : public TimeSource {
 public:
  apr_time_t Now() override { return apr_time_now(); }
};

// Keeps dues small; one below 65535 so a 16-bit reader never sees the wrap value.
constexpr int64_t kRebaseLimitMs = 65534;

}  // namespace

TimeSource *TimeSource::System() {
  static SystemTimeSource system;
  return &system;
}

Timer::Timer(TimerHandler *handler, int64_t timeout, Type type, LifeTime life_time)
    : handler_(handler), timeout_(timeout), type_(type), life_time_(life_time) {}

bool Timer::Start(AsyncEventTimerProcessor *processor) {
  if (!processor) return false;
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  processor_.store(processor, std::memory_order_release);
  AsyncEvent *event = new StartTimerEvent(this);
  event->Ref();
  return processor->PostEvent(event);
}

bool Timer::Stop() {
  AsyncEventTimerProcessor *processor = processor_.load(std::memory_order_acquire);
  if (!processor) return false;
  if (stop_requested_.exchange(true, std::memory_order_acq_rel)) return false;
  AsyncEvent *event = new StopTimerEvent(this);
  event->Ref();
  return processor->PostEvent(event);
}

void StartTimerEvent::Process() {
  timer_->GetProcessor()->ProcessStartTimer(timer_);
}

void StopTimerEvent::Process() {
  timer_->GetProcessor()->ProcessStopTimer(timer_);
}

TimerQueue::TimerQueue(TimeSource *time_source)
    : time_source_(time_source ? time_source : TimeSource::System()) {}

TimerQueue::~TimerQueue() {
  for (Timer *timer : timers_) delete timer;
}

bool TimerQueue::AddTimer(Timer *timer) {
  // A timeout that is not positive would give a due at or before the current time on every
  // re-arm, so a periodic one would spin in Advance() forever.
  if (!timer || timer->timeout_ <= 0 || !timer->handler_) return false;
  if (timer->due_ != 0) timers_.remove(timer);
  timer->due_ = timer->timeout_ + elapsed_;
  InsertTimer(timer);
  timer->handler_->OnTimerStarted(timer);
  return true;
}

void TimerQueue::InsertTimer(Timer *timer) {
  if (timers_.empty()) {
    timers_.push_back(timer);
    base_ = time_source_->Now();
    return;
  }
  // Equal dues keep their start order: the new timer goes after every timer due no later.
  auto it = timers_.end();
  while (it != timers_.begin()) {
    auto prev = std::prev(it);
    if ((*prev)->due_ <= timer->due_) break;
    it = prev;
  }
  timers_.insert(it, timer);
}

bool TimerQueue::RemoveTimer(Timer *timer) {
  if (!timer) return false;
  if (timer->due_ != 0) {
    timers_.remove(timer);
    timer->due_ = 0;
  }
  timer->started_.store(false, std::memory_order_release);
  // A timer without a handler was never queued but can still be stopped and released.
  if (timer->handler_) timer->handler_->OnTimerStopped(timer);
  if (timer->life_time_ == Timer::DeleteOnStop) delete timer;
  if (timers_.empty()) elapsed_ = 0;
  return true;
}

void TimerQueue::Reschedule() {
  for (Timer *timer : timers_) timer->due_ = std::max<int64_t>(timer->due_ - elapsed_, 0);
  elapsed_ = 0;
}

bool TimerQueue::Advance() {
  if (timers_.empty()) return true;
  apr_time_t now = time_source_->Now();
  if (base_ > now) return false;
  elapsed_ += (now - base_) / 1000;
  base_ = now;
  if (elapsed_ > kRebaseLimitMs) Reschedule();

  while (true) {
    Timer *timer = timers_.front();
    if (timer->due_ > elapsed_) return true;
    timers_.pop_front();
    timer->due_ = 0;
    if (timer->stop_requested_.load(std::memory_order_acquire)) {
      // The pending stop event releases it.
    } else if (timer->type_ == Timer::Periodic) {
      timer->handler_->OnTimeoutElapsed(timer);
      // Re-armed from when the expiry was noticed, so a late worker delays later expiries too.
      timer->due_ = timer->timeout_ + elapsed_;
      InsertTimer(timer);
    } else {
      timer->started_.store(false, std::memory_order_release);
      // The handler may delete the timer; do not touch it afterwards.
      timer->handler_->OnTimeoutElapsed(timer);
    }
    if (timers_.empty()) {
      elapsed_ = 0;
      return true;
    }
  }
}

int64_t TimerQueue::GetTimeout() const {
  if (timers_.empty()) return 0;
  return timers_.front()->due_ - elapsed_;
}

AsyncEventTimerProcessor::AsyncEventTimerProcessor(TimeSource *time_source)
    : timer_queue_(new TimerQueue(time_source)) {}

AsyncEventTimerProcessor::~AsyncEventTimerProcessor() {
  delete timer_queue_;
}

bool AsyncEventTimerProcessor::ProcessStartTimer(Timer *timer) {
  return timer_queue_->AddTimer(timer);
}

bool AsyncEventTimerProcessor::ProcessStopTimer(Timer *timer) {
  return timer_queue_->RemoveTimer(timer);
}

}  // namespace OrvEdpf
