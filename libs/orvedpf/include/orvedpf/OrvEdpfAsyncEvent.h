// Reference-counted asynchronous events and the processor interface they are posted to.
//
// An event is created on whatever thread noticed something, posted to a processor and run there.
// Ownership travels with the single reference: the creator calls Ref() once right after `new`,
// PostEvent() takes that reference over, and the processor's Unref() after Process() deletes the
// event. Nobody else may touch an event once it has been posted.
#ifndef ORVEDPF_ASYNC_EVENT_H
#define ORVEDPF_ASYNC_EVENT_H

#include <atomic>
#include <cstdint>

namespace OrvEdpf {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent &) = delete;
  AsyncEvent &operator=(const AsyncEvent &) = delete;
  virtual ~AsyncEvent() = default;

  // Does the event's work; runs on the processor's thread.
  virtual void Process() = 0;

  // Safe from any thread.
  void Ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the event when the last reference goes. An Unref() on a count that is already 0 is
  // ignored, so a stray extra release cannot wrap the counter and leak or double-delete.
  void Unref();

  uint32_t RefCount() const { return ref_count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> ref_count_{0};
};

// Something events can be posted to.
class AsyncEventProcessor {
 public:
  virtual ~AsyncEventProcessor() = default;

  // Takes over the caller's reference to `event`, whatever the result.
  virtual bool PostEvent(AsyncEvent *event) = 0;

  // Runs one event on the processor's thread and drops its reference.
  virtual void ProcessEvent(AsyncEvent *event);
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_ASYNC_EVENT_H
