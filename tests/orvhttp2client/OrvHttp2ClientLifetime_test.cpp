// What the client promises about a request's life: OnComplete is its last call (also when the client shuts
// down first), events for a finished request go nowhere, and an abandoned request is reset, hears nothing
// more and is deleted by the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Request;
using Kind = Http2TestHandler::Kind;
using Server = Http2TestServer;

// What a handler that is kept alive only by the request's keep_alive saw, outliving the handler.
struct Witness {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Kind> calls;
  std::atomic<bool> dead{false};
  std::atomic<int> calls_after_death{0};
  bool WaitFor(Kind kind) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (Kind k : calls) {
        if (k == kind) return true;
      }
      return false;
    });
  }
  std::vector<Kind> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class KeptHandler : public Http2Request::Handler {
 public:
  explicit KeptHandler(std::shared_ptr<Witness> witness) : witness_(std::move(witness)) {}
  ~KeptHandler() override { witness_->dead = true; }
  void OnResponse(Http2Request *, const OrvHttp2Client::Http2Response &) override { Note(Kind::RESPONSE); }
  void OnData(Http2Request *, const std::vector<uint8_t> &) override { Note(Kind::DATA); }
  void OnError(Http2Request *, Http2Request::ErrorCause) override { Note(Kind::ERROR); }
  void OnComplete(Http2Request *, Http2Request::CompletionCause) override { Note(Kind::COMPLETE); }

 private:
  void Note(Kind kind) {
    if (witness_->dead) witness_->calls_after_death++;
    {
      std::lock_guard<std::mutex> lock(witness_->mu);
      witness_->calls.push_back(kind);
    }
    witness_->cv.notify_all();
  }
  std::shared_ptr<Witness> witness_;
};

// A request owned the way a conversation owns it: made with new, its handler held by a shared_ptr that is
// handed over on Abandon.
struct Owned {
  std::shared_ptr<Witness> witness = std::make_shared<Witness>();
  std::shared_ptr<KeptHandler> handler = std::make_shared<KeptHandler>(witness);
  std::weak_ptr<KeptHandler> watch = handler;
  Http2Request *request = nullptr;
  void Abandon() {
    std::shared_ptr<void> keep(std::move(handler));
    request->Abandon(std::move(keep));
    request = nullptr;
  }
  bool WaitReleased() {
    for (int i = 0; i < 2000 && !watch.expired(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return watch.expired();
  }
};

// Accepts nothing: connections to it stay in the TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Http2LifetimeTest : public Http2Fixture {
 protected:
  void Open(Http2Request *request) {
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(handler_.WaitFor(request, Kind::RESPONSE)) << request->GetUri();
  }
  void Finish(Http2Request *request) {
    request->Complete(0);
    ASSERT_TRUE(handler_.WaitFor(request, Kind::COMPLETE)) << request->GetUri();
  }
  std::string Summary(Http2Request *request) { return Http2TestHandler::Summary(handler_.CallsOf(request)); }
  Owned NewOwned(const std::string &uri, const std::string &name = "owned") {
    Owned owned;
    owned.request = new Http2Request(name, owned.handler.get(), client_.get());
    owned.request->SetUri(uri);
    return owned;
  }
};

// Active, pending, already failed and finished requests at shutdown: each one still open hears of it and
// then gets its OnComplete; a request submitted once the shutdown is under way is refused.
TEST_F(Http2LifetimeTest, ShutdownEndsEveryOpenRequestWithItsErrorAndItsCompletion) {
  auto server = NewServer(TlsOptions());
  SilentListener listener;
  StartClient();
  Http2Request *active = NewRequest(Url("https", server->port(), "/hold"), "", "active");
  Http2Request *lost = NewRequest(Url("https", server->port(), "/close", "127.0.0.1"), "", "lost");
  Http2Request *pending = NewRequest(Url("https", listener.port(), "/x"), "", "pending");
  Http2Request *finished = NewRequest(Url("https", server->port(), "/hold"), "", "finished");
  Http2Request *late = NewRequest(Url("https", server->port(), "/hold"), "", "late");
  Open(active);
  Open(lost);
  ASSERT_TRUE(handler_.WaitFor(lost, Kind::ERROR, Http2Request::DISCONNECTED));
  ASSERT_TRUE(pending->Submit());
  Open(finished);
  Finish(finished);
  SyncLoop();

  client_->Shutdown(false);
  EXPECT_FALSE(late->Submit());
  StopClient();
  EXPECT_EQ(Summary(active), "R E3 C3");
  EXPECT_EQ(Summary(lost), "R E3 C3");
  EXPECT_EQ(Summary(pending), "E3 C3");
  EXPECT_EQ(Summary(finished), "R E2 C1");
  EXPECT_EQ(Summary(late), "");
}

// Completing twice and sending after the completion reach nothing once OnComplete has come, also when
// the owner deletes the request inside OnComplete; a second Submit is refused.
TEST_F(Http2LifetimeTest, EventsForAFinishedRequestAreDroppedAndSubmitWorksOnce) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *twice = NewRequest(Url("https", server->port(), "/echo"), "", "twice");
  ASSERT_TRUE(twice->Submit());
  EXPECT_FALSE(twice->Submit());
  EXPECT_TRUE(log_.Contains("[WARNING] [H2C-TEST] Request already submitted <twice>"));
  ASSERT_TRUE(handler_.WaitFor(twice, Kind::RESPONSE));
  {
    auto gate = HoldLoop();
    twice->Complete(0);
    twice->SendData(Bytes("after the end"));
    twice->Complete(0);
    gate->set_value();
  }
  SyncLoop();
  EXPECT_EQ(Summary(twice), "R E2 C1");

  // The owner deletes the request in OnComplete; the events queued behind the completion find nothing.
  Http2Request *deleted = new Http2Request("deleted", &handler_, client_.get());
  deleted->SetUri(Url("https", server->port(), "/echo"));
  handler_.SetHook([deleted](const Http2TestHandler::Call &call) {
    if (call.request == deleted && call.kind == Kind::COMPLETE) delete deleted;
  });
  ASSERT_TRUE(deleted->Submit());
  ASSERT_TRUE(handler_.WaitFor(deleted, Kind::RESPONSE));
  {
    auto gate = HoldLoop();
    deleted->Complete(0);
    deleted->SendData(Bytes("into freed memory"));
    deleted->Complete(0);
    gate->set_value();
  }
  SyncLoop();
  handler_.SetHook(nullptr);
  EXPECT_EQ(Http2TestHandler::Summary(handler_.CallsOf(deleted)), "R E2 C1");

  Server::State st = server->Snapshot();
  ASSERT_EQ(st.requests.size(), 2u);
  EXPECT_EQ(st.requests[0].body, "");
  EXPECT_EQ(st.requests[1].body, "");
}

// Abandon before Submit, and after OnComplete has returned: the request and the keep-alive go at once.
TEST_F(Http2LifetimeTest, AbandonOfARequestNotInFlightDeletesItAtOnce) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Owned never = NewOwned(Url("https", server->port(), "/hold"));
  never.Abandon();
  EXPECT_TRUE(never.watch.expired());

  Owned done = NewOwned(Url("https", server->port(), "/hold"));
  ASSERT_TRUE(done.request->Submit());
  ASSERT_TRUE(done.witness->WaitFor(Kind::RESPONSE));
  done.request->Complete(0);
  ASSERT_TRUE(done.witness->WaitFor(Kind::COMPLETE));
  SyncLoop();
  done.Abandon();
  EXPECT_TRUE(done.watch.expired());
  EXPECT_EQ(done.witness->calls_after_death.load(), 0);
}

// An active stream with echoed data still flowing: the stream is reset with CANCEL, the handler hears
// nothing once the abandon is in, the keep-alive goes on the loop thread, and the connection serves on.
TEST_F(Http2LifetimeTest, AbandonOfAnActiveStreamResetsItAndEndsEveryCall) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Owned owned = NewOwned(Url("https", server->port(), "/echo"));
  ASSERT_TRUE(owned.request->Submit());
  ASSERT_TRUE(owned.witness->WaitFor(Kind::RESPONSE));
  for (int i = 0; i < 50; ++i) owned.request->SendData(Bytes(std::string(4000, 'a' + i % 26)));
  ASSERT_TRUE(owned.witness->WaitFor(Kind::DATA));
  owned.Abandon();
  ASSERT_TRUE(owned.WaitReleased());
  SyncLoop();
  ASSERT_TRUE(server->WaitUntil(
      [](const Server::State &st) { return !st.requests.empty() && st.requests[0].reset_by_client; }));
  EXPECT_EQ(server->Snapshot().requests[0].reset_code, 8u);  // CANCEL
  for (Kind kind : owned.witness->Calls()) EXPECT_NE(kind, Kind::ERROR);
  EXPECT_EQ(owned.witness->calls_after_death.load(), 0);

  Http2Request *next = NewRequest(Url("https", server->port(), "/hold"));
  Open(next);
  EXPECT_EQ(handler_.CallsOf(next)[0].headers["x-connection"], "1");
  Finish(next);
}

// A request still waiting for its connection is taken off the queue: it is never sent, and the failure of
// the connection reaches only the request that stayed.
TEST_F(Http2LifetimeTest, AbandonOfAPendingRequestTakesItOffTheQueue) {
  SilentListener listener;
  StartClient();
  Owned owned = NewOwned(Url("https", listener.port(), "/x"));
  Http2Request *stays = NewRequest(Url("https", listener.port(), "/x"), "", "stays");
  ASSERT_TRUE(owned.request->Submit());
  ASSERT_TRUE(stays->Submit());
  owned.Abandon();
  ASSERT_TRUE(owned.WaitReleased());
  listener.Close();
  ASSERT_TRUE(handler_.WaitFor(stays, Kind::ERROR));
  Finish(stays);
  EXPECT_EQ(Summary(stays), "E4 C3");
  EXPECT_TRUE(owned.witness->Calls().empty());
}

// Owners on their own threads abandon their requests at random moments (before the response, while data
// flows, after the server closed) while the loop thread is calling their handlers.
TEST_F(Http2LifetimeTest, AbandonFromOtherThreadsRacesSafelyWithHandlerCalls) {
  auto server = NewServer(TlsOptions());
  StartClient();
  const int kOwners = 24;
  std::vector<Owned> owners;
  for (int i = 0; i < kOwners; ++i) {
    const char *path = i % 3 == 0 ? "/body" : "/echo";
    owners.push_back(NewOwned(Url("https", server->port(), path), "owner-" + std::to_string(i)));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i) {
    threads.emplace_back([&owners, i] {
      Owned &owned = owners[static_cast<size_t>(i)];
      std::mt19937 random(static_cast<unsigned>(i));
      ASSERT_TRUE(owned.request->Submit());
      if (i % 4 != 0) owned.witness->WaitFor(Kind::RESPONSE);
      int pieces = static_cast<int>(random() % 40);
      for (int p = 0; p < pieces; ++p) {
        owned.request->SendData(Bytes(std::string(1 + random() % 3000, 'x')));
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
      owned.Abandon();
    });
  }
  for (auto &t : threads) t.join();
  for (auto &owned : owners) {
    ASSERT_TRUE(owned.WaitReleased());
    EXPECT_EQ(owned.witness->calls_after_death.load(), 0);
  }
  Http2Request *after = NewRequest(Url("https", server->port(), "/hold"));
  Open(after);
  Finish(after);
}

// Abandons queued behind the shutdown are carried out before the open requests are ended: those requests
// hear nothing of the shutdown, and nothing is left behind (LeakSanitizer).
TEST_F(Http2LifetimeTest, AbandonsQueuedBehindTheShutdownAreCarriedOut) {
  auto server = NewServer(TlsOptions());
  StartClient();
  std::vector<Owned> owners;
  for (int i = 0; i < 6; ++i) {
    owners.push_back(NewOwned(Url("https", server->port(), "/hold"), "owner-" + std::to_string(i)));
    ASSERT_TRUE(owners.back().request->Submit());
    ASSERT_TRUE(owners.back().witness->WaitFor(Kind::RESPONSE));
  }
  Http2Request *kept = NewRequest(Url("https", server->port(), "/hold"), "", "kept");
  Open(kept);
  auto gate = HoldLoop();
  owners[0].Abandon();  // ahead of the shutdown
  client_->Shutdown(false);
  for (size_t i = 1; i < owners.size(); ++i) owners[i].Abandon();
  gate->set_value();
  StopClient();
  for (auto &owned : owners) {
    EXPECT_TRUE(owned.watch.expired());
    EXPECT_EQ(owned.witness->Calls(), std::vector<Kind>{Kind::RESPONSE});
  }
  EXPECT_EQ(Summary(kept), "R E3 C3");
}

}  // namespace
}  // namespace orv_test
