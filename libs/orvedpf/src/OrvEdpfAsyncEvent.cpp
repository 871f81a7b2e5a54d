#include "orvedpf/OrvEdpfAsyncEvent.h"

namespace OrvEdpf {

void AsyncEvent::Unref() {
  uint32_t count = ref_count_.load(std::memory_order_relaxed);
  while (count != 0) {
    // acq_rel: whatever the releasing threads wrote to the event is visible to the one that deletes it.
    if (ref_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
      if (count == 1) delete this;
      return;
    }
  }
}

void AsyncEventProcessor::ProcessEvent(AsyncEvent *event) {
  event->Process();
  event->Unref();
}

}  // namespace OrvEdpf
