// How the client copes with peers that stall, vanish, read too slowly or turn requests away, and with
// IPv6 endpoints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Request;
using Kind = Http2TestHandler::Kind;
using Server = Http2TestServer;

// A loopback listener. Never accepting, it leaves connections in the TLS handshake; with its accept queue
// filled, it leaves new connects unanswered (the kernel drops their SYNs), like a blackholed address.
class StallingListener {
 public:
  explicit StallingListener(bool fill_queue) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, fill_queue ? 0 : 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; fill_queue && i < 3; ++i) {
      int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Non-blocking: it only has to take a place in the backlog.
      (void)connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
      fillers_.push_back(filler);
    }
    if (fill_queue) usleep(200 * 1000);
  }
  ~StallingListener() {
    for (int filler : fillers_) close(filler);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class Http2ResilienceTest : public Http2Fixture {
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
  bool WaitForData(Http2Request *request, size_t size) {
    return handler_.WaitUntil([&](const std::vector<Http2TestHandler::Call> &calls) {
      size_t got = 0;
      for (const auto &c : calls) {
        if (c.request == request && c.kind == Kind::DATA) got += c.data.size();
      }
      return got >= size;
    });
  }
};

// Each phase of making a connection has its own limit; a peer that stalls in it fails the waiting
// requests with TIMED_OUT instead of holding them for as long as the kernel would.
TEST_F(Http2ResilienceTest, AStalledConnectHandshakeOrProxyTimesOut) {
  StallingListener blackhole(true);
  StallingListener mute(false);
  Http2TestProxy::Options proxy_options;
  proxy_options.mode = Http2TestProxy::Mode::SILENT;
  Http2TestProxy silent_proxy(proxy_options);
  ASSERT_TRUE(silent_proxy.Start());
  struct Case {
    const char *name;
    int port;
    std::string proxy;
    uint32_t OrvHttp2Client::Http2ClientSettings::*timeout;
    std::string log;
    std::string reason;  // what each request hears
  } cases[] = {
      {"connect", blackhole.port(), "", &OrvHttp2Client::Http2ClientSettings::connect_timeout_ms,
       "Connect to [127.0.0.1] port [" + std::to_string(blackhole.port()) + "] timed out after [300 ms]",
       "connect to [localhost] port [" + std::to_string(blackhole.port()) +
           "] failed: [127.0.0.1] timed out after [300 ms]"},
      {"tls", mute.port(), "", &OrvHttp2Client::Http2ClientSettings::tls_timeout_ms,
       "TLS handshake timed out after [300 ms]",
       "TLS handshake with [localhost] port [" + std::to_string(mute.port()) + "] timed out after [300 ms]"},
      {"proxy", 443, "http://127.0.0.1:" + std::to_string(silent_proxy.port()),
       &OrvHttp2Client::Http2ClientSettings::proxy_answer_timeout_ms, "Proxy answer timed out after [300 ms]",
       "proxy [127.0.0.1] port [" + std::to_string(silent_proxy.port()) +
           "] did not answer CONNECT within [300 ms]"},
  };
  for (const auto &c : cases) {
    settings_ = OrvHttp2Client::Http2ClientSettings();
    settings_.*c.timeout = 300;
    StartClient();
    Http2Request *one = NewRequest(Url("https", c.port, "/x"), c.proxy, c.name);
    Http2Request *two = NewRequest(Url("https", c.port, "/x"), c.proxy, c.name);
    ASSERT_TRUE(one->Submit());
    ASSERT_TRUE(two->Submit());
    ASSERT_TRUE(handler_.WaitFor(one, Kind::ERROR)) << c.name;
    ASSERT_TRUE(handler_.WaitFor(two, Kind::ERROR)) << c.name;
    Finish(one);
    Finish(two);
    EXPECT_EQ(Summary(one), "E5 C3") << c.name;
    EXPECT_EQ(Summary(two), "E5 C3") << c.name;
    // The owner's own WARNING carries the reason; the connection's line is for INFO.
    EXPECT_TRUE(log_.Contains("[INFO] [H2C-TEST] " + c.log)) << c.name;
    EXPECT_EQ(handler_.CallsOf(one)[0].reason, c.reason) << c.name;
    EXPECT_EQ(handler_.CallsOf(two)[0].reason, c.reason) << c.name;
    StopClient();
  }
}

// While streams are open and the server says nothing, the client PINGs it; a server that answers keeps
// the stream alive, one that never answers is taken for dead and the stream fails with TIMED_OUT.
TEST_F(Http2ResilienceTest, KeepalivePingsFindADeadConnection) {
  settings_.ping_after_ms = 100;
  settings_.ping_timeout_ms = 300;
  StartClient();

  auto alive = NewServer(TlsOptions());
  Http2Request *kept = NewRequest(Url("https", alive->port(), "/echo"), "", "kept");
  Open(kept);
  ASSERT_TRUE(alive->WaitUntil([](const Server::State &st) { return st.pings_received >= 3; }));
  kept->SendData(Bytes("still here"));
  ASSERT_TRUE(WaitForData(kept, 10));
  Finish(kept);
  EXPECT_EQ(Summary(kept), "R D E2 C1");

  Server::Options options = TlsOptions();
  options.ack_pings = false;
  auto dead = NewServer(options);
  Http2Request *lost = NewRequest(Url("https", dead->port(), "/hold"), "", "lost");
  Open(lost);
  ASSERT_TRUE(handler_.WaitFor(lost, Kind::ERROR));
  Finish(lost);
  EXPECT_EQ(Summary(lost), "R E5 C3");
  EXPECT_TRUE(log_.Contains("[INFO] [H2C-TEST] No PING ACK within [300 ms]: connection lost <lost>"));
  EXPECT_EQ(handler_.CallsOf(lost)[1].reason, "[localhost] port [" + std::to_string(dead->port()) +
                                                  "] did not answer a PING within [300 ms]: connection lost");
  // The next request gets a fresh connection.
  Http2Request *next = NewRequest(Url("https", dead->port(), "/hold"), "", "next");
  Open(next);
  EXPECT_EQ(handler_.CallsOf(next)[0].headers["x-connection"], "2");
  Finish(next);

  // A server that PINGs back instead of acknowledging is no more alive: only an ACK answers our PING.
  options.ping_back = true;
  auto chatty = NewServer(options);
  Http2Request *unanswered = NewRequest(Url("https", chatty->port(), "/hold"), "", "unanswered");
  Open(unanswered);
  ASSERT_TRUE(handler_.WaitFor(unanswered, Kind::ERROR));
  Finish(unanswered);
  EXPECT_EQ(Summary(unanswered), "R E5 C3");
  EXPECT_TRUE(log_.Contains("[INFO] [H2C-TEST] No PING ACK within [300 ms]: connection lost <unanswered>"));
}

// A server that opens no flow-control window: the stream's bytes pile up to the bound, then the request
// fails once, with its own cause and one log line, and the stream is reset.
TEST_F(Http2ResilienceTest, TheSendBufferIsBoundedPerStream) {
  Server::Options options = TlsOptions();
  options.initial_window_size = 0;
  auto server = NewServer(options);
  settings_.max_send_buffer = 64 * 1024;
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/echo"), "", "stuck");
  Open(request);
  for (int i = 0; i < 20; ++i) request->SendData(Bytes(std::string(8 * 1024, 'a')));
  ASSERT_TRUE(handler_.WaitFor(request, Kind::ERROR));
  SyncLoop();
  Finish(request);
  EXPECT_EQ(Summary(request), "R E7 C3");
  int lines = 0;
  for (const auto &line : log_.Lines()) {
    if (line.find("would exceed [65536 bytes]") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  ASSERT_TRUE(server->WaitUntil(
      [](const Server::State &st) { return !st.requests.empty() && st.requests[0].reset_by_client; }));
  EXPECT_EQ(server->Snapshot().requests[0].reset_code, 8u);  // CANCEL
  EXPECT_EQ(server->Snapshot().requests[0].body, "");
}

// A GOAWAY in the middle of a conversation: the stream it refuses is told apart from a normal end, the
// stream it keeps goes on, and the next request opens a new connection.
TEST_F(Http2ResilienceTest, StreamsRefusedByGoawayAreToldApart) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *ongoing = NewRequest(Url("https", server->port(), "/echo"), "", "ongoing");
  Open(ongoing);
  ongoing->SendData(Bytes("before"));
  ASSERT_TRUE(WaitForData(ongoing, 6));
  Http2Request *refused = NewRequest(Url("https", server->port(), "/goaway-refuse"), "", "refused");
  ASSERT_TRUE(refused->Submit());
  ASSERT_TRUE(handler_.WaitFor(refused, Kind::ERROR));
  EXPECT_EQ(Summary(refused), "E6");
  ongoing->SendData(Bytes("after"));
  ASSERT_TRUE(WaitForData(ongoing, 11));
  EXPECT_EQ(handler_.DataOf(ongoing), "beforeafter");
  Http2Request *again = NewRequest(Url("https", server->port(), "/hold"), "", "again");
  Open(again);
  EXPECT_EQ(handler_.CallsOf(again)[0].headers["x-connection"], "2");
  Finish(refused);
  Finish(again);
  Finish(ongoing);
  EXPECT_EQ(Summary(refused), "E6 C3");
  EXPECT_EQ(Summary(ongoing), "R D E2 C1");
}

// A connection its owner distrusts (its request got no answer in time) takes no new stream: the next
// request opens a fresh connection, and the suspect one closes once its streams are gone. Trusted, the
// same connection carries the next request.
TEST_F(Http2ResilienceTest, ADistrustedConnectionTakesNoNewStream) {
  struct Case {
    const char *name;
    bool distrust;
    Http2Request::CompletionType failed_end;  // kEndStream: the server keeps the failed stream open
    const char *next_connection;
    int accepted;
    bool old_closed;
  };
  const Case cases[] = {
      {"trusted", false, Http2Request::kReset, "1", 1, false},
      {"distrusted-reset", true, Http2Request::kReset, "2", 2, true},
      {"distrusted-ending", true, Http2Request::kEndStream, "2", 2, false},
  };
  settings_.reuse_ping_after_ms = 0;  // only the distrust decides
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NewServer(TlsOptions());
    StartClient();
    Http2Request *failed = NewRequest(Url("https", server->port(), "/hold"), "", std::string(c.name) + "-1");
    Open(failed);
    if (c.distrust) {
      EXPECT_TRUE(failed->Distrust());
    }
    failed->Complete(c.failed_end);
    if (c.failed_end == Http2Request::kReset) {
      ASSERT_TRUE(handler_.WaitFor(failed, Kind::COMPLETE));
    }
    if (c.failed_end == Http2Request::kEndStream) {
      ASSERT_TRUE(server->WaitUntil(
          [](const Server::State &st) { return !st.requests.empty() && st.requests[0].ended_by_client; }));
    }
    Http2Request *next = NewRequest(Url("https", server->port(), "/hold"), "", std::string(c.name) + "-2");
    Open(next);
    EXPECT_EQ(handler_.CallsOf(next)[0].headers["x-connection"], c.next_connection);
    EXPECT_EQ(Summary(next), "R");
    if (c.old_closed) {
      EXPECT_TRUE(server->WaitUntil([](const Server::State &st) { return st.connections_closed >= 1; }));
    }
    Server::State state = server->Snapshot();
    EXPECT_EQ(state.connections_accepted, c.accepted);
    if (!c.old_closed) {
      EXPECT_EQ(state.connections_closed, 0);
    }
    Finish(next);
    StopClient();
  }
}

// A connection that has been quiet without streams is PINGed before it takes the next request: a live
// server's ACK lets the request out on it, and a server gone silent costs the request only the PING's
// deadline, after which it goes out on a fresh connection instead of failing.
TEST_F(Http2ResilienceTest, AQuietIdleConnectionIsPingedBeforeReuse) {
  struct Case {
    const char *name;
    bool ack_pings;
    const char *next_connection;
    int accepted;
  };
  const Case cases[] = {
      {"alive", true, "1", 1},
      {"silent", false, "2", 2},
  };
  settings_.reuse_ping_after_ms = 1;
  settings_.reuse_ping_timeout_ms = 300;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Server::Options options = TlsOptions();
    options.ack_pings = c.ack_pings;
    auto server = NewServer(options);
    StartClient();
    Http2Request *first = NewRequest(Url("https", server->port(), "/hold"), "", std::string(c.name) + "-1");
    Open(first);
    Finish(first);
    EXPECT_EQ(server->Snapshot().pings_received, 0);  // a fresh connection is not PINGed
    // Past the (1 ms) quiet limit, whatever the scheduler does.
    usleep(20 * 1000);
    Http2Request *next = NewRequest(Url("https", server->port(), "/hold"), "", std::string(c.name) + "-2");
    Open(next);
    EXPECT_EQ(handler_.CallsOf(next)[0].headers["x-connection"], c.next_connection);
    EXPECT_EQ(Summary(next), "R");
    Server::State state = server->Snapshot();
    EXPECT_EQ(state.connections_accepted, c.accepted);
    EXPECT_EQ(state.pings_received, 1);
    ASSERT_EQ(state.requests.size(), 2u);
    EXPECT_EQ(state.requests[1].connection, c.accepted);
    EXPECT_EQ(log_.Contains("No PING ACK within [300 ms] before reuse: reconnecting for [1] requests <" +
                            std::string(c.name) + "-1>"),
              !c.ack_pings);
    Finish(next);
    StopClient();
  }
}

// The receive windows the client grants: each stream its own, the connection room for all 100 at once.
TEST_F(Http2ResilienceTest, ReceiveWindowsFitAHundredStreams) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/hold"));
  Open(request);
  Finish(request);
  Server::Request seen = server->Snapshot().requests[0];
  EXPECT_EQ(seen.window_stream, 1024 * 1024);
  EXPECT_EQ(seen.window_connection, 100 * 1024 * 1024);
}

// IPv6 literal endpoints, directly and through a proxy (whose CONNECT names them in brackets).
TEST_F(Http2ResilienceTest, IPv6EndpointsDirectAndThroughAProxy) {
  Server::Options options = TlsOptions();
  options.bind_address = "::1";
  Http2TestProxy proxy(Http2TestProxy::Options{});
  ASSERT_TRUE(proxy.Start());
  StartClient();
  for (const std::string &via : {std::string(), "http://127.0.0.1:" + std::to_string(proxy.port())}) {
    // A server each: requests for one endpoint share a connection whatever their proxy.
    auto server = NewServer(options);
    std::string authority = "[::1]:" + std::to_string(server->port());
    Http2Request *request = NewRequest("https://" + authority + "/echo?v=6", via, "v6");
    Open(request);
    request->SendData(Bytes("six"));
    ASSERT_TRUE(WaitForData(request, 3)) << via;
    Finish(request);
    EXPECT_EQ(Summary(request), "R D E2 C1") << via;
    Server::State st = server->Snapshot();
    ASSERT_EQ(st.requests.size(), 1u);
    EXPECT_EQ(st.requests[0].Header(":authority"), authority);
    EXPECT_EQ(st.requests[0].Header(":path"), "/echo?v=6");
    if (!via.empty()) {
      auto heads = proxy.Requests();
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority);
    }
  }
}

}  // namespace
}  // namespace orv_test
