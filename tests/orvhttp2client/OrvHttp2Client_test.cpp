#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Client;

// Records which thread processed it and in which order; counts its own deletion.
class TicketEvent : public Http2Client::Event {
 public:
  struct Record {
    std::mutex mu;
    std::vector<int> processed;
    std::set<std::thread::id> threads;
    std::atomic<int> deleted{0};
  };
  TicketEvent(Record *record, int ticket) : record_(record), ticket_(ticket) {}
  ~TicketEvent() override { record_->deleted++; }
  void Process() override {
    std::lock_guard<std::mutex> lock(record_->mu);
    record_->processed.push_back(ticket_);
    record_->threads.insert(std::this_thread::get_id());
  }

 private:
  Record *record_;
  int ticket_;
};

class ThreadObserver : public Http2Client::Observer {
 public:
  void OnStart(Http2Client *client) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("start");
    start_thread = std::this_thread::get_id();
    running_at_start = client->IsRunning();
    cv.notify_all();
  }
  void OnShutdown(Http2Client *) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("shutdown");
    shutdown_thread = std::this_thread::get_id();
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return !calls.empty(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::thread::id start_thread, shutdown_thread;
  bool running_at_start = false;
};

class Http2ClientTest : public Http2Fixture {};

TEST_F(Http2ClientTest, TheObserverHearsStartAndEndOnTheLoopThread) {
  Http2Client client("H2C-L", log_.source(), false);
  ThreadObserver observer;
  client.SetObserver(&observer);
  ASSERT_TRUE(client.Start(pool_));
  ASSERT_TRUE(observer.WaitStarted());
  EXPECT_TRUE(client.IsRunning());
  EXPECT_TRUE(observer.running_at_start);
  EXPECT_TRUE(client.Shutdown(true));
  EXPECT_FALSE(client.IsRunning());
  EXPECT_FALSE(client.Shutdown(true));  // no thread any more
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"start", "shutdown"}));
  EXPECT_EQ(observer.start_thread, observer.shutdown_thread);
  EXPECT_NE(observer.start_thread, std::this_thread::get_id());
  EXPECT_TRUE(log_.Contains("[INFO] [H2C-TEST] Start event loop <H2C-L>"));
  EXPECT_TRUE(log_.Contains("[INFO] [H2C-TEST] Ended event loop <H2C-L>"));
}

TEST_F(Http2ClientTest, ShutdownRightAfterStartStillRunsAndJoinsTheLoop) {
  Http2Client never_started("H2C-N", log_.source(), false);
  EXPECT_FALSE(never_started.Shutdown(true));

  for (int i = 0; i < 3; ++i) {
    Http2Client client("H2C-S", log_.source(), false);
    ThreadObserver observer;
    client.SetObserver(&observer);
    ASSERT_TRUE(client.Start(pool_));
    EXPECT_TRUE(client.Shutdown(true));
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"start", "shutdown"}));
  }
}

// Posting order is the order the queue lock was taken in; the tickets are drawn under a lock of the test's
// own around each post, so they name that order.
TEST_F(Http2ClientTest, EventsFromSeveralThreadsRunInPostingOrderOnTheLoopThread) {
  StartClient();
  TicketEvent::Record record;
  std::mutex post_mu;
  int next_ticket = 0;
  const int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard<std::mutex> lock(post_mu);
        EXPECT_TRUE(client_->PostEvent(std::make_unique<TicketEvent>(&record, next_ticket++)));
      }
    });
  }
  for (auto &t : posters) t.join();
  // Everything posted before the shutdown is still processed.
  StopClient();
  std::vector<int> expected(kThreads * kPerThread);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(record.processed, expected);
  EXPECT_EQ(record.threads.size(), 1u);
  EXPECT_EQ(record.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(record.deleted.load(), kThreads * kPerThread);
}

// Each poster waits for its event before posting the next, so the loop keeps going back to its sockets and
// several posters keep meeting it on the way: a wake-up lost there leaves a poster waiting for good.
TEST_F(Http2ClientTest, NoWakeUpIsLostWhenPostersMeetAnIdleLoop) {
  StartClient();
  class DoneEvent : public Http2Client::Event {
   public:
    explicit DoneEvent(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
    void Process() override { done_->set_value(); }

   private:
    std::shared_ptr<std::promise<void>> done_;
  };
  const int kThreads = 4, kRounds = 2000;
  std::atomic<int> stuck{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kRounds && stuck.load() == 0; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        ASSERT_TRUE(client_->PostEvent(std::make_unique<DoneEvent>(done)));
        if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) stuck.fetch_add(1);
      }
    });
  }
  for (auto &t : posters) t.join();
  EXPECT_EQ(stuck.load(), 0);
  StopClient();
}

TEST_F(Http2ClientTest, EventsPostedAfterTheLoopEndedAreDeletedUnprocessed) {
  TicketEvent::Record record;
  {
    Http2Client client("H2C-E", log_.source(), false);
    ThreadObserver observer;
    client.SetObserver(&observer);
    ASSERT_TRUE(client.Start(pool_));
    ASSERT_TRUE(observer.WaitStarted());
    ASSERT_TRUE(client.Shutdown(true));
    for (int i = 0; i < 5; ++i) client.PostEvent(std::make_unique<TicketEvent>(&record, i));
  }
  EXPECT_TRUE(record.processed.empty());
  EXPECT_EQ(record.deleted.load(), 5);
}

// A woken loop must come back to the queue every time, also when the post lands just as the loop is
// about to wait: a ping-pong of events from the loop thread and the test thread never stalls.
TEST_F(Http2ClientTest, EveryPostWakesAWaitingLoop) {
  StartClient();
  struct Ping : Http2Client::Event {
    Ping(std::mutex *m, std::condition_variable *c, int *n) : mu(m), cv(c), count(n) {}
    void Process() override {
      std::lock_guard<std::mutex> lock(*mu);
      ++*count;
      cv->notify_all();
    }
    std::mutex *mu;
    std::condition_variable *cv;
    int *count;
  };
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  for (int i = 1; i <= 3000; ++i) {
    client_->PostEvent(std::make_unique<Ping>(&mu, &cv, &count));
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return count == i; })) << i;
  }
}

}  // namespace
}  // namespace orv_test
