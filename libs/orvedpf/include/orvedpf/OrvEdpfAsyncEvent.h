// Asynchronous events and the processor interface they are posted to.
//
// An event is created on whatever thread noticed something, posted to a processor and run there.
// Ownership is in the type: Post() takes a std::unique_ptr, and from then on the processor owns the
// event: it runs Process() once on its thread and deletes the event, or deletes it unrun when it cannot
// take it or shuts down first. Nobody else may touch an event once it has been posted.
//
// Inside a processor the event travels as a raw pointer holding one reference (the queue's); an extra
// reference (Ref()) is only for a caller that really shares the event, e.g. to look at it after it ran.
#ifndef ORVEDPF_ASYNC_EVENT_H
#define ORVEDPF_ASYNC_EVENT_H

#include <atomic>
#include <cstdint>
#include <memory>

namespace OrvEdpf {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent &) = delete;
  AsyncEvent &operator=(const AsyncEvent &) = delete;
  virtual ~AsyncEvent() = default;

  // Does the event's work; runs on the processor's thread.
  virtual void Process() = 0;

  // Safe from any thread. Post() takes the first reference; take another only to share the event.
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

  // Takes `event` over, whatever the result: false when the processor cannot take it (the event is then
  // deleted unrun). Safe from any thread the processor allows posting from.
  bool Post(std::unique_ptr<AsyncEvent> event);

  // The processor's side of Post(): takes over one reference to `event`, whatever the result. Call it
  // directly only with a reference of your own (see Ref()).
  virtual bool PostEvent(AsyncEvent *event) = 0;

  // Runs one event on the processor's thread and drops its reference.
  virtual void ProcessEvent(AsyncEvent *event);
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_ASYNC_EVENT_H
