/*
 * Pins down when a reference-counted event is deleted. Each test gives FnEvent a counter that
 * rises on deletion, then moves the count through Ref, Unref or a processor that runs the event
 * inside PostEvent.
 */
#include "orvedpf/OrvEdpfAsyncEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OrvEdpfTestSupport.h"

namespace {

using orvedpf_test::FnEvent;

TEST(OrvEdpfAsyncEvent, UnrefOnZeroCountIsIgnored) {
  std::atomic<int> deleted{0};
  auto *event = new FnEvent([] {}, &deleted);
  event->Unref();  // never referenced: must neither delete nor wrap the counter
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(event->RefCount(), 0u);
  // The ignored call left the count usable: it now goes 0, 1, 0 and the event is deleted.
  event->Ref();
  event->Unref();
  EXPECT_EQ(deleted.load(), 1);
}

TEST(OrvEdpfAsyncEvent, LastOfManyConcurrentUnrefsDeletesOnce) {
  std::atomic<int> deleted{0};
  auto *event = new FnEvent([] {}, &deleted);
  constexpr int kThreads = 8, kRefsPerThread = 1000;
  // Taken before the threads start, so the 8000 references cannot reach zero until the last Unref.
  for (int i = 0; i < kThreads * kRefsPerThread; ++i) event->Ref();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([event] {
      for (int i = 0; i < kRefsPerThread; ++i) event->Unref();
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(deleted.load(), 1);
}

// The base processor runs the event and drops exactly the reference it was given.
TEST(OrvEdpfAsyncEvent, ProcessEventRunsThenReleasesOneReference) {
  class Inline : public OrvEdpf::AsyncEventProcessor {
   public:
    bool PostEvent(OrvEdpf::AsyncEvent *event) override {
      ProcessEvent(event);
      return true;
    }
  } processor;
  std::atomic<int> deleted{0};
  int runs = 0;
  auto *event = new FnEvent([&] { ++runs; }, &deleted);
  event->Ref();
  event->Ref();  // the test keeps one
  // Uses up one of the two references, so the event outlives its own run.
  processor.PostEvent(event);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(deleted.load(), 0);
  event->Unref();
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
