#include "orvedpf/OrvEdpfSoftEventProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvEdpfTestSupport.h"

namespace {

using OrvEdpf::SoftEventProcessor;
using orvedpf_test::FakeClock;
using orvedpf_test::Gate;
using orvedpf_test::Latch;
using orvedpf_test::Post;
using orvedpf_test::RecordingHandler;
using orvedpf_test::TrackedTimer;

TEST(OrvEdpfSoftEventProcessor, EventsFromSeveralThreadsRunOneAtATimeInEachThreadsOrder) {
  SoftEventProcessor processor;
  ASSERT_TRUE(processor.Start());
  constexpr int kThreads = 3, kPerThread = 3000;
  std::vector<std::pair<int, int>> seen;  // worker only until joined
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(Post(&processor, [&, t, i] {
          if (in_flight.fetch_add(1) != 0) overlaps.fetch_add(1);
          seen.emplace_back(t, i);
          in_flight.fetch_sub(1);
        }));
      }
    });
  }
  for (auto &p : posters) p.join();
  ASSERT_TRUE(processor.Shutdown(true));

  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(seen.size(), size_t{kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : seen) {
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    ++next[static_cast<size_t>(t)];
  }
}

// Each poster waits for its event before posting the next, so the worker keeps falling asleep and
// several posters keep meeting it on the way: a wake-up lost there leaves a poster waiting for good.
TEST(OrvEdpfSoftEventProcessor, NoWakeUpIsLostWhenPostersMeetASleepingWorker) {
  SoftEventProcessor processor;
  ASSERT_TRUE(processor.Start());
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> stuck{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kRounds && stuck.load() == 0; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        ASSERT_TRUE(Post(&processor, [done] { done->set_value(); }));
        if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) stuck.fetch_add(1);
      }
    });
  }
  for (auto &p : posters) p.join();
  EXPECT_EQ(stuck.load(), 0);
  ASSERT_TRUE(processor.Shutdown(true));
}

TEST(OrvEdpfSoftEventProcessor, EventMayPostToItsOwnProcessor) {
  SoftEventProcessor processor;
  ASSERT_TRUE(processor.Start());
  std::vector<int> order;
  Latch done;
  std::function<void(int)> chain = [&](int n) {
    order.push_back(n);
    if (n < 5) {
      Post(&processor, [&, n] { chain(n + 1); });
    } else {
      done.Open();
    }
  };
  Post(&processor, [&] { chain(1); });
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(processor.Shutdown(true));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A busy worker must look at its timers after the eleventh event of an unbroken run, not only when
// its queue drains.
TEST(OrvEdpfSoftEventProcessor, DueTimerFiresAfterEleventhQueuedEvent) {
  FakeClock clock;
  SoftEventProcessor processor(&clock);
  ASSERT_TRUE(processor.Start());
  std::vector<std::string> order;  // worker only until joined
  RecordingHandler handler;
  handler.on_fire = [&](OrvEdpf::Timer *t) {
    order.push_back("timer");
    delete t;  // a fired one-shot is the handler's
  };
  ASSERT_TRUE((new TrackedTimer(&handler, 20, OrvEdpf::Timer::OneShot, nullptr, "t"))->Start(&processor));
  Latch queued;
  Post(&processor, [&] { queued.Open(); });
  ASSERT_TRUE(queued.Wait());
  // The idle worker wakes every 20 ms (real time) and reads the fake clock, which has not moved.
  // Any read after the events above means it has gone idle, so the next event starts a new run.
  const int reads = clock.Reads();
  for (int i = 0; i < 10000 && clock.Reads() == reads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(clock.Reads(), reads);

  // The first of twenty events holds the worker while the clock passes the due and the rest queue up.
  Latch entered, release;
  Post(&processor, [&] {
    order.push_back("e1");
    entered.Open();
    release.Wait();
  });
  ASSERT_TRUE(entered.Wait());
  clock.AdvanceMs(5000);
  for (int i = 2; i <= 20; ++i) Post(&processor, [&order, i] { order.push_back("e" + std::to_string(i)); });
  release.Open();
  ASSERT_TRUE(processor.Shutdown(true));

  std::vector<std::string> expected;
  for (int i = 1; i <= 11; ++i) expected.push_back("e" + std::to_string(i));
  expected.push_back("timer");
  for (int i = 12; i <= 20; ++i) expected.push_back("e" + std::to_string(i));
  EXPECT_EQ(order, expected);
}

// With nothing queued the worker's wait is bounded by the next timer (it fires with no event to
// wake the worker), and once no timer remains the wait has no bound: the clock is not read again.
TEST(OrvEdpfSoftEventProcessor, IdleWorkerWakesForTimerThenSleepsWithoutLimit) {
  orvedpf_test::CountingSystemClock clock;
  SoftEventProcessor processor(&clock);
  ASSERT_TRUE(processor.Start());
  RecordingHandler handler;
  Latch fired;
  std::atomic<int> reads_at_fire{-1};
  handler.on_fire = [&](OrvEdpf::Timer *t) {
    reads_at_fire = clock.Reads();
    delete t;
    fired.Open();
  };
  ASSERT_TRUE((new TrackedTimer(&handler, 100, OrvEdpf::Timer::OneShot, nullptr, "t"))->Start(&processor));
  ASSERT_TRUE(fired.Wait());
  // One read when the timer was queued, one per wake-up; a spurious wake-up may add one.
  EXPECT_GE(reads_at_fire.load(), 2);
  EXPECT_LE(reads_at_fire.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock.Reads(), reads_at_fire.load());
  ASSERT_TRUE(processor.Shutdown(true));
  EXPECT_EQ(handler.Count("fired:t"), 1);
}

TEST(OrvEdpfSoftEventProcessor, ShutdownWithoutWorkerIsRefused) {
  struct Case {
    const char *name;
    bool start;
    std::vector<bool> waits;  // successive Shutdown(wait) calls
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"never started, no wait", false, {false}, {false}},
      {"never started, wait", false, {true}, {false}},
      {"second stop after join", true, {true, true}, {true, false}},
      {"stop after join, no wait", true, {true, false}, {true, false}},
      {"two stops without wait, then join", true, {false, false}, {true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SoftEventProcessor processor;
    if (c.start) {
      ASSERT_TRUE(processor.Start());
    }
    for (size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(processor.Shutdown(c.waits[i]), c.expected[i]) << i;
    processor.WaitForShutdown();
    EXPECT_FALSE(processor.Shutdown(true));
  }
}

TEST(OrvEdpfSoftEventProcessor, LateEventsAreReleasedUnprocessed) {
  SoftEventProcessor processor;
  ASSERT_TRUE(processor.Start());
  std::atomic<int> deleted{0};
  std::vector<std::string> ran;  // worker only until joined
  Gate gate;
  gate.PostTo(&processor);
  ASSERT_TRUE(gate.WaitEntered());
  Post(
      &processor, [&] { ran.push_back("before-1"); }, &deleted);
  Post(
      &processor, [&] { ran.push_back("before-2"); }, &deleted);
  ASSERT_TRUE(processor.Shutdown(false));
  Post(
      &processor, [&] { ran.push_back("late-1"); }, &deleted);
  Post(
      &processor, [&] { ran.push_back("late-2"); }, &deleted);
  gate.Release();
  processor.WaitForShutdown();

  EXPECT_EQ(ran, (std::vector<std::string>{"before-1", "before-2"}));
  EXPECT_EQ(deleted.load(), 4);
}

TEST(OrvEdpfSoftEventProcessor, PostWithoutQueueReleasesEvent) {
  SoftEventProcessor processor;
  std::atomic<int> deleted{0};
  bool ran = false;
  EXPECT_FALSE(Post(
      &processor, [&] { ran = true; }, &deleted));
  EXPECT_EQ(deleted.load(), 1);

  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(processor.Shutdown(true));
  EXPECT_FALSE(Post(
      &processor, [&] { ran = true; }, &deleted));
  EXPECT_EQ(deleted.load(), 2);
  EXPECT_FALSE(ran);
}

class RecordingObserver : public SoftEventProcessor::Observer {
 public:
  RecordingObserver(std::string name, std::vector<std::string> *log, bool accept = true)
      : name_(std::move(name)), log_(log), accept_(accept) {}
  bool OnStart(SoftEventProcessor *) override {
    log_->push_back(name_ + ".start");
    return accept_;
  }
  void OnShutdown(SoftEventProcessor *) override { log_->push_back(name_ + ".shutdown"); }

 private:
  std::string name_;
  std::vector<std::string> *log_;
  bool accept_;
};

// An observer that keeps both defaults must not disturb the others.
class SilentObserver : public SoftEventProcessor::Observer {};

TEST(OrvEdpfSoftEventProcessor, ObserversRunInOrderAndCanRefuseTheStart) {
  struct Case {
    const char *name;
    std::vector<bool> accept;
    std::vector<std::string> expected;
    bool events_run;
  };
  const Case cases[] = {
      {"all accept",
       {true, true, true},
       {"a.start", "b.start", "c.start", "ev", "a.shutdown", "b.shutdown", "c.shutdown"},
       true},
      {"second refuses", {true, false, true}, {"a.start", "b.start"}, false},
      {"first refuses", {false, true, true}, {"a.start"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;  // worker only until joined
    std::vector<std::unique_ptr<RecordingObserver>> observers;
    SilentObserver silent;
    SoftEventProcessor processor;
    processor.AddObserver(&silent);
    const char *names[] = {"a", "b", "c"};
    for (size_t i = 0; i < c.accept.size(); ++i) {
      observers.push_back(std::make_unique<RecordingObserver>(names[i], &log, c.accept[i]));
      processor.AddObserver(observers.back().get());
    }
    std::atomic<int> deleted{0};
    ASSERT_TRUE(processor.Start());
    Post(
        &processor, [&] { log.push_back("ev"); }, &deleted);
    // A refused start still leaves a thread to join and a pool to release.
    EXPECT_TRUE(processor.Shutdown(true));
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(deleted.load(), 1);
  }
}

// Timers still queued when the processor goes are deleted with it, and an idle worker with a long
// timer pending still shuts down at once.
TEST(OrvEdpfSoftEventProcessor, QueuedTimersDieWithTheProcessor) {
  std::atomic<int> deleted{0};
  RecordingHandler handler;
  {
    SoftEventProcessor processor;
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE((new TrackedTimer(&handler, 3600 * 1000, OrvEdpf::Timer::Periodic, &deleted, "a"))
                    ->Start(&processor));
    ASSERT_TRUE(
        (new TrackedTimer(&handler, 7200 * 1000, OrvEdpf::Timer::OneShot, &deleted, "b"))->Start(&processor));
    ASSERT_TRUE(processor.Shutdown(true));
    EXPECT_EQ(deleted.load(), 0);
  }
  EXPECT_EQ(deleted.load(), 2);
  EXPECT_EQ(handler.log, (std::vector<std::string>{"started:a", "started:b"}));
}

}  // namespace
