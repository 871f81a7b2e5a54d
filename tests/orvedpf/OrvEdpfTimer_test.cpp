#include "orvedpf/OrvEdpfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "OrvEdpfTestSupport.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"

namespace {

using OrvEdpf::Timer;
using OrvEdpf::TimerQueue;
using orvedpf_test::FakeClock;
using orvedpf_test::Gate;
using orvedpf_test::Latch;
using orvedpf_test::Post;
using orvedpf_test::RecordingHandler;
using orvedpf_test::TrackedTimer;
using Log = std::vector<std::string>;

// A bare queue on a fake clock, driven by the test thread as the worker would drive it.
class OrvEdpfTimerQueue : public ::testing::Test {
 protected:
  // A fired one-shot belongs to its handler again, here the fixture.
  OrvEdpfTimerQueue() {
    handler.on_fire = [this](Timer *t) {
      if (t->GetType() == Timer::OneShot) fired_one_shots.push_back(t);
    };
  }
  ~OrvEdpfTimerQueue() override {
    for (Timer *t : fired_one_shots) delete t;
  }

  TrackedTimer *Make(const std::string &name, int64_t timeout, Timer::Type type = Timer::OneShot) {
    return new TrackedTimer(&handler, timeout, type, &deleted, name);
  }
  void AdvanceTo(int64_t ms_after_start) {
    clock.Set(start + apr_time_from_msec(ms_after_start));
    queue.Advance();
  }
  Log Fired() const {
    Log fired;
    for (const auto &e : handler.log)
      if (e.rfind("fired:", 0) == 0) fired.push_back(e);
    return fired;
  }

  FakeClock clock;
  apr_time_t start = clock.Now();
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  TimerQueue queue{&clock};
  std::vector<Timer *> fired_one_shots;
};

TEST_F(OrvEdpfTimerQueue, ExpiriesInDueOrderAndEqualDuesInStartOrder) {
  queue.AddTimer(Make("c", 300));
  queue.AddTimer(Make("a", 100));
  queue.AddTimer(Make("b", 100));
  queue.AddTimer(Make("d", 300));
  EXPECT_EQ(queue.GetTimeout(), 100);
  AdvanceTo(99);
  EXPECT_TRUE(Fired().empty());
  AdvanceTo(100);
  EXPECT_EQ(Fired(), (Log{"fired:a", "fired:b"}));
  EXPECT_EQ(queue.GetTimeout(), 200);
  AdvanceTo(10000);
  EXPECT_EQ(Fired(), (Log{"fired:a", "fired:b", "fired:c", "fired:d"}));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetElapsed(), 0);
  // Fired one-shots belong to their handler again; the queue did not delete them.
  EXPECT_EQ(deleted.load(), 0);
}

TEST_F(OrvEdpfTimerQueue, RefusesTimersThatCanNeverFire) {
  struct Case {
    const char *name;
    int64_t timeout;
    bool with_handler;
  };
  const Case cases[] = {
      {"zero timeout", 0, true}, {"negative timeout", -5, true}, {"no handler", 100, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Timer timer(c.with_handler ? &handler : nullptr, c.timeout, Timer::Periodic, Timer::OwnerDeletes);
    EXPECT_FALSE(queue.AddTimer(&timer));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(queue.Advance());  // must return, not spin
  }
  EXPECT_FALSE(queue.AddTimer(nullptr));
  EXPECT_FALSE(queue.RemoveTimer(nullptr));
  EXPECT_TRUE(handler.log.empty());
}

TEST_F(OrvEdpfTimerQueue, PeriodicTimerReArmsFromWhenExpiryWasNoticed) {
  queue.AddTimer(Make("p", 100, Timer::Periodic));
  AdvanceTo(100);
  AdvanceTo(250);  // 50 ms late: fires once, no catch-up, next due at 350
  EXPECT_EQ(Fired().size(), 2u);
  AdvanceTo(349);
  EXPECT_EQ(Fired().size(), 2u);
  AdvanceTo(350);
  EXPECT_EQ(Fired().size(), 3u);
  EXPECT_EQ(queue.GetCount(), 1u);
}

TEST_F(OrvEdpfTimerQueue, RebasesPastLimitAndKeepsAbsoluteDue) {
  queue.AddTimer(Make("long", 120000));
  TrackedTimer *tick = Make("tick", 1000, Timer::Periodic);
  queue.AddTimer(tick);
  AdvanceTo(70000);  // the worker woke 70 s after base
  EXPECT_EQ(queue.GetElapsed(), 0);
  // tick fired once at 70 s and was re-armed from there; long keeps its absolute due.
  EXPECT_EQ(handler.Count("fired:tick"), 1);
  EXPECT_EQ(queue.GetTimeout(), 1000);
  AdvanceTo(71000);
  EXPECT_EQ(handler.Count("fired:tick"), 2);
  queue.RemoveTimer(tick);
  AdvanceTo(119999);
  EXPECT_EQ(handler.Count("fired:long"), 0);
  EXPECT_EQ(queue.GetTimeout(), 1);
  AdvanceTo(120000);
  EXPECT_EQ(handler.Count("fired:long"), 1);
}

TEST_F(OrvEdpfTimerQueue, RebaseHappensOnlyAboveLimit) {
  struct Case {
    int64_t advance_ms;
    int64_t elapsed_after;
  };
  const Case cases[] = {{65533, 65533}, {65534, 65534}, {65535, 0}, {200000, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.advance_ms);
    TimerQueue q(&clock);
    clock.Set(start);
    q.AddTimer(Make("x", 1000000));
    clock.Set(start + apr_time_from_msec(c.advance_ms));
    q.Advance();
    EXPECT_EQ(q.GetElapsed(), c.elapsed_after);
    EXPECT_EQ(q.GetTimeout(), 1000000 - c.advance_ms);
  }
}

TEST_F(OrvEdpfTimerQueue, ClockGoingBackHoldsTimersUntilItPassesBaseAgain) {
  queue.AddTimer(Make("t", 500));
  AdvanceTo(400);
  clock.Set(start + apr_time_from_msec(400) - apr_time_from_sec(3600));  // an hour back
  EXPECT_FALSE(queue.Advance());
  EXPECT_EQ(queue.GetElapsed(), 400);
  AdvanceTo(399);
  EXPECT_TRUE(Fired().empty());
  AdvanceTo(499);
  EXPECT_TRUE(Fired().empty());
  AdvanceTo(500);
  EXPECT_EQ(Fired(), (Log{"fired:t"}));
}

TEST_F(OrvEdpfTimerQueue, SubMillisecondRemaindersAreDropped) {
  queue.AddTimer(Make("t", 1000));
  clock.Set(start + 1999);
  queue.Advance();
  EXPECT_EQ(queue.GetElapsed(), 1);
  clock.Set(start + 3998);  // 1999 us more: one more whole millisecond, not two
  queue.Advance();
  EXPECT_EQ(queue.GetElapsed(), 2);
}

TEST_F(OrvEdpfTimerQueue, RemoveReleasesAccordingToLifeTime) {
  TrackedTimer *del = Make("del", 100);
  // OwnerDeletes is any life time other than DeleteOnStop.
  Timer owned(&handler, 100, Timer::OneShot, Timer::OwnerDeletes);
  queue.AddTimer(del);
  queue.AddTimer(&owned);
  EXPECT_TRUE(queue.RemoveTimer(del));
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(queue.RemoveTimer(&owned));
  EXPECT_EQ(owned.GetDue(), 0);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(handler.Count("stopped:del"), 1);
}

// Through a real processor: Start/Stop post events, so their order on the worker decides.
class OrvEdpfTimerOnProcessor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(processor.Start()); }
  // Joins the worker if a failed assertion left it running.
  void TearDown() override { processor.Shutdown(true); }
  void Join() { ASSERT_TRUE(processor.Shutdown(true)); }
  // Returns once everything posted so far has been processed.
  void RoundTrip() {
    Latch done;
    Post(&processor, [&] { done.Open(); });
    ASSERT_TRUE(done.Wait());
  }

  FakeClock clock;
  RecordingHandler handler;  // read only after Join()
  std::atomic<int> deleted{0};
  OrvEdpf::SoftEventProcessor processor{&clock};
};

TEST_F(OrvEdpfTimerOnProcessor, ZeroTimeoutNeverFiresAndCannotBeStartedTwice) {
  auto *timer = new TrackedTimer(&handler, 0, Timer::OneShot, &deleted, "z");
  EXPECT_TRUE(timer->Start(&processor));
  EXPECT_FALSE(timer->Start(&processor));
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  clock.AdvanceMs(10000);
  gate.Release();
  EXPECT_TRUE(timer->Stop());
  Join();
  EXPECT_EQ(handler.log, (Log{"stopped:z"}));
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(OrvEdpfTimerOnProcessor, StopBeforeStartIsProcessedNeverFires) {
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  auto *timer = new TrackedTimer(&handler, 10, Timer::OneShot, &deleted, "s");
  EXPECT_TRUE(timer->Start(&processor));
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  clock.AdvanceMs(10000);
  gate.Release();
  Join();
  EXPECT_EQ(handler.log, (Log{"started:s", "stopped:s"}));
  EXPECT_EQ(deleted.load(), 1);
}

// A timer whose stop is on its way does not fire, even when it falls due first: after a run of events
// the worker advances the timers before it reaches the queued stop.
TEST_F(OrvEdpfTimerOnProcessor, DueTimerWithStopQueuedNeverFires) {
  auto *timer = new TrackedTimer(&handler, 10, Timer::OneShot, &deleted, "q");
  ASSERT_TRUE(timer->Start(&processor));
  RoundTrip();
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  clock.AdvanceMs(1000);
  for (int i = 0; i < 20; ++i) Post(&processor, [] {});
  EXPECT_TRUE(timer->Stop());
  gate.Release();
  Join();
  EXPECT_EQ(handler.log, (Log{"started:q", "stopped:q"}));
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(OrvEdpfTimerOnProcessor, StopWithoutProcessorIsRefused) {
  TrackedTimer timer(&handler, 10, Timer::OneShot, nullptr, "n");
  EXPECT_FALSE(timer.Stop());
  EXPECT_FALSE(timer.Start(nullptr));
  EXPECT_FALSE(timer.IsStarted());
  Join();
}

TEST_F(OrvEdpfTimerOnProcessor, OneShotFiresOnceAndIsReleasedByLaterStop) {
  Latch fired;
  handler.on_fire = [&](Timer *) { fired.Open(); };
  auto *timer = new TrackedTimer(&handler, 50, Timer::OneShot, &deleted, "o");
  ASSERT_TRUE(timer->Start(&processor));
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  clock.AdvanceMs(50);
  gate.Release();
  // The worker, idle with one timer due, wakes within its (real-time) wait and fires it.
  ASSERT_TRUE(fired.Wait());
  clock.AdvanceMs(10000);
  RoundTrip();
  EXPECT_FALSE(timer->IsStarted());
  EXPECT_TRUE(timer->Stop());
  Join();
  EXPECT_EQ(handler.log, (Log{"started:o", "fired:o", "stopped:o"}));
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(OrvEdpfTimerOnProcessor, HandlerMayDeleteFiredOneShot) {
  Latch fired;
  handler.on_fire = [&](Timer *t) {
    delete t;
    fired.Open();
  };
  ASSERT_TRUE((new TrackedTimer(&handler, 1, Timer::OneShot, &deleted, "d"))->Start(&processor));
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  clock.AdvanceMs(5);
  gate.Release();
  ASSERT_TRUE(fired.Wait());
  Join();
  EXPECT_EQ(deleted.load(), 1);
}

// Counts on the test thread what the worker reports through events.
class Counter {
 public:
  void Bump() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST_F(OrvEdpfTimerOnProcessor, PeriodicHandlerStopsItsOwnTimer) {
  Counter reported;
  int fires = 0;  // worker only until joined
  handler.on_fire = [&](Timer *t) {
    if (++fires == 3) {
      EXPECT_TRUE(t->Stop());
      EXPECT_FALSE(t->Stop());
    }
    // Reported by an event, so the test moves the clock only after this advance is complete.
    Post(&processor, [&] { reported.Bump(); });
  };
  ASSERT_TRUE((new TrackedTimer(&handler, 20, Timer::Periodic, &deleted, "p"))->Start(&processor));
  RoundTrip();  // queued, with its base on the unmoved clock
  for (int i = 1; i <= 3; ++i) {
    clock.AdvanceMs(20);
    ASSERT_TRUE(reported.WaitFor(i)) << i;
  }
  // Stopped from its own callback: no further expiry however far the clock goes.
  clock.AdvanceMs(100000);
  RoundTrip();
  Join();
  EXPECT_EQ(fires, 3);
  EXPECT_EQ(handler.Count("stopped:p"), 1);
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
