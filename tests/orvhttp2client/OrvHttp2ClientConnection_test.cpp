#include "OrvHttp2ClientConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Request;
using Kind = Http2TestHandler::Kind;
using Server = Http2TestServer;

class Http2ConnectionTest : public Http2Fixture {
 protected:
  // Submits, waits for the response and returns its "x-connection".
  std::string Open(Http2Request *request) {
    EXPECT_TRUE(request->Submit());
    EXPECT_TRUE(handler_.WaitFor(request, Kind::RESPONSE)) << request->GetUri();
    for (const auto &call : handler_.CallsOf(request)) {
      if (call.kind == Kind::RESPONSE) {
        auto it = call.headers.find("x-connection");
        return it == call.headers.end() ? std::string() : it->second;
      }
    }
    return std::string();
  }
  void Finish(Http2Request *request) {
    request->Complete(0);
    EXPECT_TRUE(handler_.WaitFor(request, Kind::COMPLETE)) << request->GetUri();
  }
  // Waits until request has received at least size body bytes.
  bool WaitForData(Http2Request *request, size_t size) {
    return handler_.WaitUntil([&](const std::vector<Http2TestHandler::Call> &calls) {
      size_t got = 0;
      for (const auto &c : calls) {
        if (c.request == request && c.kind == Kind::DATA) got += c.data.size();
      }
      return got >= size;
    });
  }
  std::string Summary(Http2Request *request) { return Http2TestHandler::Summary(handler_.CallsOf(request)); }
};

// A listening socket that never accepts: connections to it stay in the TLS handshake.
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

TEST_F(Http2ConnectionTest, StreamsABodyInPiecesAndResetsTheStreamOnComplete) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/echo?ignored=1"));
  request->SetHeader("x-b", "2");
  request->SetHeader("content-type", "application/octet-stream");
  request->SetHeader("host", "must-not-be-sent");
  request->SetHeader("x-a", "1");
  EXPECT_EQ(Open(request), "1");

  std::string expected;
  // The empty piece still makes a (zero-length) DATA item; the big one spans many frames.
  std::vector<std::string> pieces = {"abc", "", "def", std::string(100000, 'x') + "!", "tail"};
  for (size_t i = 0; i < pieces.size(); ++i) {
    expected += pieces[i];
    ASSERT_TRUE(request->SendData(Bytes(pieces[i])));
  }
  ASSERT_TRUE(WaitForData(request, expected.size()));
  EXPECT_EQ(handler_.DataOf(request), expected);
  Finish(request);
  EXPECT_EQ(Summary(request), "R D E2 C1");

  ASSERT_TRUE(server->WaitUntil(
      [](const Server::State &st) { return !st.requests.empty() && st.requests[0].reset_by_client; }));
  Server::State st = server->Snapshot();
  ASSERT_EQ(st.requests.size(), 1u);
  EXPECT_EQ(st.requests[0].reset_code, 0u);  // NO_ERROR
  EXPECT_EQ(st.requests[0].body, expected);
  std::string authority = "localhost:" + std::to_string(server->port());
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"},  {":path", "/echo?ignored=1"},
      {":scheme", "https"}, {":authority", authority},
      {"accept", "*/*"},    {"content-type", "application/octet-stream"},
      {"x-a", "1"},         {"x-b", "2"}};
  EXPECT_EQ(st.requests[0].headers, headers);
  EXPECT_EQ(st.client_max_concurrent_streams, std::vector<uint32_t>{100});
}

// ":authority" and ":path" name the URI exactly as a SigV4 signer saw it: the port whenever the URI has
// one (even the default), the query as written, no fragment. A URI without a port goes through a proxy
// that tunnels to the test server, which is not on 443.
TEST_F(Http2ConnectionTest, AuthorityAndPathAreTheUrisOwn) {
  auto server = NewServer(TlsOptions());
  Http2TestProxy::Options proxy_options;
  proxy_options.target_port = server->port();
  Http2TestProxy proxy(proxy_options);
  ASSERT_TRUE(proxy.Start());
  std::string port = std::to_string(server->port());
  std::string via_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string uri;
    std::string proxy;
    const char *path;
    std::string authority;
  } cases[] = {
      {"https://localhost:" + port + "/hold?a=1&b=%20x%2F#frag", "", "/hold?a=1&b=%20x%2F",
       "localhost:" + port},
      {"https://localhost:" + port, "", "/", "localhost:" + port},
      {"https://localhost:" + port + "?only=query", "", "/?only=query", "localhost:" + port},
      {"https://127.0.0.1:" + port + "/hold", "", "/hold", "127.0.0.1:" + port},
      {"https://localhost/hold?x", via_proxy, "/hold?x", "localhost"},
      {"https://localhost:443/hold", via_proxy, "/hold", "localhost:443"},
  };
  StartClient();
  size_t n = 0;
  for (const auto &c : cases) {
    Http2Request *request = NewRequest(c.uri, c.proxy);
    Open(request);
    Finish(request);
    ASSERT_TRUE(server->WaitUntil([&](const Server::State &st) { return st.requests.size() > n; })) << c.uri;
    Server::Request seen = server->Snapshot().requests[n++];
    EXPECT_EQ(seen.Header(":path"), c.path) << c.uri;
    EXPECT_EQ(seen.Header(":authority"), c.authority) << c.uri;
  }
}

// A front end that echoes the request's credentials: the DEBUG lines of the header fields, both ways, show
// none of them (nor a signature of a presigned query), and control bytes in a value are escaped, while the
// handler gets every value as it came. (nghttp2 itself refuses a field with a control byte other than HTAB.)
TEST_F(Http2ConnectionTest, HeaderFieldsAreLoggedWithoutCredentialsOrControlBytes) {
  const std::string signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
  const std::string authorization =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/lex/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=" +
      signature;
  std::string token = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVz";
  while (token.size() < 400) token += "Ab3/" + std::to_string(token.size());
  Server::Options options = TlsOptions();
  options.echo_fields = {"authorization", "x-amz-security-token"};
  options.answer_fields = {{"set-cookie", "id=Sk8pQ2; Secure"}, {"x-note", "red\tblue"}};
  auto server = NewServer(options);
  StartClient();
  Http2Request *request =
      NewRequest(Url("https", server->port(), "/hold?X-Amz-Signature=" + signature + "&X-Amz-Date=1"));
  request->SetHeader("authorization", authorization);
  request->SetHeader("x-amz-security-token", token);
  Open(request);
  Finish(request);

  std::map<std::string, std::string> seen;
  for (const auto &call : handler_.CallsOf(request)) {
    if (call.kind == Kind::RESPONSE) seen = call.headers;
  }
  EXPECT_EQ(seen["authorization"], authorization);
  EXPECT_EQ(seen["x-amz-security-token"], token);
  EXPECT_EQ(seen["x-note"], "red\tblue");
  const std::vector<std::string> expected = {
      "On H2 header field [1] authorization : *** <",
      "On H2 header field [1] x-amz-security-token : *** <",
      "On H2 header field [1] set-cookie : *** <",
      "On H2 header field [1] x-note : red\\x09blue <",
      "Submit [/hold?X-Amz-Signature=***&X-Amz-Date=1] headers [",
  };
  for (const auto &line : expected) EXPECT_TRUE(log_.Contains(line)) << line;
  for (const auto &line : log_.Lines()) {
    EXPECT_EQ(line.find(signature.substr(0, 16)), std::string::npos) << line;
    EXPECT_EQ(line.find("Sk8pQ2"), std::string::npos) << line;
    EXPECT_EQ(line.find(token.substr(0, 12)), std::string::npos) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
  }
}

// What the handler sees for each kind of server answer, before and after the owner completes.
TEST_F(Http2ConnectionTest, HandlerCallsFollowTheServersAnswer) {
  struct Case {
    const char *path;
    std::string data;  // body bytes expected before Complete
    bool wait_error;   // the server closes the stream itself
    bool success;
    const char *summary;  // all calls, after Complete
    const char *dup;      // expected "x-dup", or nullptr
  } cases[] = {
      {"/body", "hello, world", false, true, "R D E2 C1", nullptr},
      {"/trailers", "abc", false, true, "R D E2 C1", nullptr},
      {"/rst", "", true, true, "R E2 C3", nullptr},
      {"/status/404", "", false, false, "R E2 C1", nullptr},
      {"/dup", "", false, true, "R E2 C1", "first"},
  };
  auto server = NewServer(TlsOptions());
  StartClient();
  for (const auto &c : cases) {
    Http2Request *request = NewRequest(Url("https", server->port(), c.path));
    Open(request);
    if (!c.data.empty()) {
      ASSERT_TRUE(WaitForData(request, c.data.size())) << c.path;
    }
    if (c.wait_error) {
      ASSERT_TRUE(handler_.WaitFor(request, Kind::ERROR)) << c.path;
    }
    // Data after the stream is gone goes nowhere.
    if (c.wait_error) request->SendData(Bytes("late"));
    Finish(request);
    EXPECT_EQ(handler_.DataOf(request), c.data) << c.path;
    EXPECT_EQ(Summary(request), c.summary) << c.path;
    auto calls = handler_.CallsOf(request);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].success, c.success) << c.path;
    if (c.dup) {
      EXPECT_EQ(calls[0].headers["x-dup"], c.dup);
    }
  }
  Server::State st = server->Snapshot();
  EXPECT_EQ(st.connections_accepted, 1);
  const Server::Request *rst = st.FindByPath("/rst");
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->body, "");
  EXPECT_FALSE(rst->reset_by_client);
}

// A stream the server has ended is over for its owner: a reset of it afterwards, or the connection lost,
// tells it nothing more (the owner hears the end of a request once).
TEST_F(Http2ConnectionTest, AStreamTheServerEndedHearsNothingMore) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *reset = NewRequest(Url("https", server->port(), "/end-rst"));
  Open(reset);
  ASSERT_TRUE(handler_.WaitFor(reset, Kind::ERROR, Http2Request::STREAM_CLOSED));
  Http2Request *ended = NewRequest(Url("https", server->port(), "/body"));
  Open(ended);  // the reset went out before this answer, so the client has read it by now
  ASSERT_TRUE(handler_.WaitFor(ended, Kind::ERROR, Http2Request::STREAM_CLOSED));
  Http2Request *open = NewRequest(Url("https", server->port(), "/hold"));
  EXPECT_EQ(Open(open), "1");
  server->CloseAllConnections();
  // The streams are failed in one pass, the ended one first: once the open one has heard, it is done.
  ASSERT_TRUE(handler_.WaitFor(open, Kind::ERROR, Http2Request::DISCONNECTED));
  for (Http2Request *r : {reset, ended, open}) Finish(r);
  EXPECT_EQ(Summary(reset), "R E2 C3");
  EXPECT_EQ(Summary(ended), "R D E2 C3");
  EXPECT_EQ(Summary(open), "R E3 C3");
}

// Up to 100 streams share a connection; the next request opens a second one under the same key.
TEST_F(Http2ConnectionTest, ManyConcurrentStreamsShareAConnectionUpToTheLimit) {
  auto server = NewServer(TlsOptions());
  StartClient();
  std::vector<Http2Request *> requests;
  for (int i = 0; i < 101; ++i) {
    // Without a port and with ":443" the key is the same; the server's port is in every URI here.
    requests.push_back(NewRequest(Url("https", server->port(), "/echo")));
    requests.back()->SetHeader("x-seq", std::to_string(i));
    ASSERT_TRUE(requests.back()->Submit());
  }
  std::map<std::string, int> per_connection;
  for (Http2Request *r : requests) {
    ASSERT_TRUE(handler_.WaitFor(r, Kind::RESPONSE));
    per_connection[handler_.CallsOf(r)[0].headers["x-connection"]]++;
  }
  EXPECT_EQ(per_connection, (std::map<std::string, int>{{"1", 100}, {"2", 1}}));
  for (size_t i = 0; i < requests.size(); ++i) requests[i]->SendData(Bytes("payload-" + std::to_string(i)));
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string expected = "payload-" + std::to_string(i);
    ASSERT_TRUE(WaitForData(requests[i], expected.size()));
    EXPECT_EQ(handler_.DataOf(requests[i]), expected);
  }
  for (Http2Request *r : requests) r->Complete(0);
  for (Http2Request *r : requests) {
    ASSERT_TRUE(handler_.WaitFor(r, Kind::COMPLETE));
    EXPECT_EQ(Summary(r), "R D E2 C1");
  }
  // The requests queued while the connection was being made went out in the order they came.
  Server::State st = server->Snapshot();
  std::map<int32_t, int> seq_by_stream;
  for (const auto &r : st.requests) {
    if (r.connection == 1) seq_by_stream[r.stream_id] = std::stoi(r.Header("x-seq"));
  }
  ASSERT_EQ(seq_by_stream.size(), 100u);
  int expected_seq = 0;
  for (const auto &entry : seq_by_stream) EXPECT_EQ(entry.second, expected_seq++) << "stream " << entry.first;
}

// SETTINGS_MAX_CONCURRENT_STREAMS 50 lowers the limit, a later 200 does not raise it, and a reconnect of
// the same connection announces the lowered value.
TEST_F(Http2ConnectionTest, TheServerCanOnlyLowerTheStreamLimit) {
  Server::Options options = TlsOptions();
  options.max_concurrent_streams = 50;
  auto server = NewServer(options);
  StartClient();
  Http2Request *first = NewRequest(Url("https", server->port(), "/settings200"));
  EXPECT_EQ(Open(first), "1");
  std::vector<Http2Request *> more;
  for (int i = 0; i < 50; ++i) {
    more.push_back(NewRequest(Url("https", server->port(), "/hold")));
    ASSERT_TRUE(more.back()->Submit());
  }
  std::map<std::string, int> per_connection;
  for (Http2Request *r : more) {
    ASSERT_TRUE(handler_.WaitFor(r, Kind::RESPONSE));
    per_connection[handler_.CallsOf(r)[0].headers["x-connection"]]++;
  }
  EXPECT_EQ(per_connection, (std::map<std::string, int>{{"1", 49}, {"2", 1}}));

  // The server drops both connections: every active request learns it, and the next one reconnects the
  // first connection object, which now announces 50.
  server->CloseAllConnections();
  ASSERT_TRUE(handler_.WaitFor(first, Kind::ERROR, Http2Request::DISCONNECTED));
  for (Http2Request *r : more) ASSERT_TRUE(handler_.WaitFor(r, Kind::ERROR, Http2Request::DISCONNECTED));
  Http2Request *again = NewRequest(Url("https", server->port(), "/hold"));
  EXPECT_EQ(Open(again), "3");
  EXPECT_EQ(server->Snapshot().client_max_concurrent_streams, (std::vector<uint32_t>{100, 100, 50}));
  Finish(again);
  for (Http2Request *r : more) r->Complete(0);
  first->Complete(0);
  ASSERT_TRUE(handler_.WaitFor(first, Kind::COMPLETE));
  for (Http2Request *r : more) {
    ASSERT_TRUE(handler_.WaitFor(r, Kind::COMPLETE));
    EXPECT_EQ(Summary(r), "R E3 C3");
  }
}

TEST_F(Http2ConnectionTest, ALostConnectionFailsItsStreamsInStreamOrderAndTheNextRequestReconnects) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *a = NewRequest(Url("https", server->port(), "/hold"), "", "a");
  Http2Request *b = NewRequest(Url("https", server->port(), "/close"), "", "b");
  EXPECT_EQ(Open(a), "1");
  // /close makes the server hang up once its answer is written.
  EXPECT_EQ(Open(b), "1");
  ASSERT_TRUE(handler_.WaitFor(b, Kind::ERROR));
  ASSERT_TRUE(handler_.WaitFor(a, Kind::ERROR));
  auto calls = handler_.Calls();
  std::vector<std::pair<Http2Request *, int>> errors;
  for (const auto &c : calls) {
    if (c.kind == Kind::ERROR) errors.emplace_back(c.request, c.cause);
  }
  EXPECT_EQ(errors, (std::vector<std::pair<Http2Request *, int>>{{a, Http2Request::DISCONNECTED},
                                                                 {b, Http2Request::DISCONNECTED}}));
  // Data for a stream of the lost session is dropped, and completing answers NO_STREAM.
  a->SendData(Bytes("dropped"));
  Finish(a);
  Finish(b);
  EXPECT_EQ(Summary(a), "R E3 C3");
  EXPECT_EQ(Summary(b), "R E3 C3");

  Http2Request *c = NewRequest(Url("https", server->port(), "/echo"));
  EXPECT_EQ(Open(c), "2");
  c->SendData(Bytes("again"));
  ASSERT_TRUE(WaitForData(c, 5));
  EXPECT_EQ(handler_.DataOf(c), "again");
  Finish(c);
}

// While the connection is still in its handshake: completing a pending request cancels it (it is never
// sent), and when the peer goes away the other pending requests fail at once, in the order they came.
TEST_F(Http2ConnectionTest, PendingRequestsAreCancelledOrFailedAtOnce) {
  SilentListener listener;
  StartClient();
  Http2Request *first = NewRequest(Url("https", listener.port(), "/x"), "", "first");
  Http2Request *second = NewRequest(Url("https", listener.port(), "/x"), "", "second");
  Http2Request *third = NewRequest(Url("https", listener.port(), "/x"), "", "third");
  ASSERT_TRUE(first->Submit());
  ASSERT_TRUE(second->Submit());
  ASSERT_TRUE(third->Submit());
  second->SendData(Bytes("nowhere"));
  Finish(second);
  EXPECT_TRUE(log_.Contains("Cancel pending request <first>"));
  EXPECT_EQ(Summary(second), "C3");
  listener.Close();
  ASSERT_TRUE(handler_.WaitFor(third, Kind::ERROR));
  auto calls = handler_.Calls();
  std::vector<Http2Request *> order;
  for (const auto &c : calls) {
    if (c.kind == Kind::ERROR) order.push_back(c.request);
  }
  EXPECT_EQ(order, (std::vector<Http2Request *>{first, third}));
  EXPECT_EQ(handler_.CallsOf(first)[0].cause, handler_.CallsOf(third)[0].cause);
  Finish(first);
  Finish(third);
  EXPECT_EQ(Summary(first), "E4 C3");
  EXPECT_EQ(Summary(third), "E4 C3");
}

// Bytes posted before the request has its stream are dropped: here a request is submitted and fed from
// inside a handler call, so both events run back to back while its connection is still being made.
TEST_F(Http2ConnectionTest, DataBeforeTheStreamExistsIsDropped) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *trigger = NewRequest(Url("https", server->port(), "/hold"));
  // Another key (address instead of name) so that the request needs a connection of its own.
  Http2Request *late = NewRequest(Url("https", server->port(), "/echo", "127.0.0.1"));
  handler_.SetHook([&](const Http2TestHandler::Call &call) {
    if (call.request == trigger && call.kind == Kind::RESPONSE) {
      late->Submit();
      late->SendData(Bytes("early"));
    }
  });
  EXPECT_EQ(Open(trigger), "1");
  ASSERT_TRUE(handler_.WaitFor(late, Kind::RESPONSE));
  handler_.SetHook(nullptr);
  late->SendData(Bytes("late"));
  ASSERT_TRUE(WaitForData(late, 4));
  Finish(late);
  Finish(trigger);
  EXPECT_EQ(handler_.DataOf(late), "late");
  Server::State st = server->Snapshot();
  const Server::Request *seen = st.FindByPath("/echo");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->body, "late");
  EXPECT_EQ(seen->Header(":authority"), "127.0.0.1:" + std::to_string(server->port()));
}

// With a tiny flow-control window most pieces wait in the stream's buffer behind an open DATA item; they
// must still all go out, whole and in order.
TEST_F(Http2ConnectionTest, PiecesQueuedBehindFlowControlGoOutInOrder) {
  Server::Options options = TlsOptions();
  options.initial_window_size = 16;
  auto server = NewServer(options);
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/echo"));
  Open(request);
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string piece = "<" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 5, '.') + ">";
    expected += piece;
    request->SendData(Bytes(piece));
  }
  ASSERT_TRUE(WaitForData(request, expected.size()));
  EXPECT_EQ(handler_.DataOf(request), expected);
  Finish(request);
}

// Runs fn on the loop thread, between two events (never inside a libevent or nghttp2 callback).
template <typename F>
void OnLoop(OrvHttp2Client::Http2Client *client, F fn) {
  struct Run : OrvHttp2Client::Http2Client::Event {
    explicit Run(F body) : fn(std::move(body)) {}
    void Process() override {
      fn();
      done.set_value();
    }
    F fn;
    std::promise<void> done;
  };
  auto run = std::make_unique<Run>(std::move(fn));
  std::future<void> done = run->done.get_future();
  ASSERT_TRUE(client->PostEvent(std::move(run)));
  done.wait();
}

// A stream whose HEADERS nghttp2 still holds (as it does behind the server's stream limit) is unknown to
// nghttp2, which refuses DATA for it: the bytes wait for the HEADERS and then go out with no further post.
TEST_F(Http2ConnectionTest, BodyBytesPostedBeforeTheHeadersAreOutFollowThem) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *first = NewRequest(Url("https", server->port(), "/hold"), "", "first");
  Open(first);
  // Validated through a client that never runs, so that only the test hands it to the connection.
  OrvHttp2Client::Http2Client idle("H2C-IDLE", log_.source(), false);
  requests_.emplace_back(new Http2Request("queued", &handler_, &idle));
  Http2Request *queued = requests_.back().get();
  queued->SetUri(Url("https", server->port(), "/echo"));
  ASSERT_TRUE(queued->Submit());
  OrvHttp2Client::Http2Connection *connection = nullptr;
  OnLoop(client_.get(), [&] {
    connection = first->GetConnection();
    queued->SetConnection(connection);
    ASSERT_TRUE(connection->DoSubmit(queued));
    EXPECT_TRUE(connection->Send(queued, Bytes("early")));
  });
  ASSERT_TRUE(WaitForData(queued, 5));
  EXPECT_EQ(handler_.DataOf(queued), "early");
  OnLoop(client_.get(), [&] { connection->Complete(queued, 0); });
  EXPECT_EQ(Summary(queued), "R D E2 C1");
  Finish(first);
}

TEST_F(Http2ConnectionTest, GoawayMovesNewRequestsToANewConnection) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *leaving = NewRequest(Url("https", server->port(), "/goaway"));
  EXPECT_EQ(Open(leaving), "1");
  Http2Request *next = NewRequest(Url("https", server->port(), "/echo"));
  EXPECT_EQ(Open(next), "2");
  next->SendData(Bytes("ok"));
  ASSERT_TRUE(WaitForData(next, 2));
  Finish(leaving);
  EXPECT_EQ(Summary(leaving), "R E2 C1");
  // Once the old session has nothing left it is dropped; requests keep flowing on the new connection.
  Http2Request *third = NewRequest(Url("https", server->port(), "/hold"));
  std::string connection = Open(third);
  EXPECT_TRUE(connection == "2" || connection == "3") << connection;
  Finish(third);
  Finish(next);
  EXPECT_EQ(Summary(next), "R D E2 C1");
}

// TLS is verified against the trusted authorities and the host name, and "h2" must be negotiated. The
// request hears why it was refused: the certificate's verification result, or the protocol the server chose;
// OpenSSL's error queue gives no line without a library ("error:00000001:lib(0)::reason(1)").
TEST_F(Http2ConnectionTest, TlsPeersThatCannotBeTrustedOrSpeakNoH2AreRefused) {
  struct Case {
    const char *name;
    std::string cert, key;
    bool offer_h2;
    const char *host;
    bool ok;
    std::string reason;  // the start of the request's error reason ("" when it succeeds)
  } cases[] = {
      {"trusted name", pki_->server_cert, pki_->server_key, true, "localhost", true, ""},
      {"trusted address", pki_->server_cert, pki_->server_key, true, "127.0.0.1", true, ""},
      {"wrong host name", pki_->wrong_host_cert, pki_->wrong_host_key, true, "localhost", false,
       "TLS certificate of [localhost] port [%PORT%] not accepted: hostname mismatch"},
      {"wrong address", pki_->wrong_host_cert, pki_->wrong_host_key, true, "127.0.0.1", false,
       "TLS certificate of [127.0.0.1] port [%PORT%] not accepted: IP address mismatch"},
      {"untrusted CA", pki_->untrusted_cert, pki_->untrusted_key, true, "localhost", false,
       "TLS certificate of [localhost] port [%PORT%] not accepted: unable to get local issuer certificate"},
      {"expired", pki_->expired_cert, pki_->expired_key, true, "localhost", false,
       "TLS certificate of [localhost] port [%PORT%] not accepted: certificate has expired"},
      {"self-signed", pki_->self_signed_cert, pki_->self_signed_key, true, "localhost", false,
       "TLS certificate of [localhost] port [%PORT%] not accepted: self-signed certificate"},
      {"no h2", pki_->server_cert, pki_->server_key, false, "localhost", false,
       "[localhost] port [%PORT%] did not negotiate h2 (ALPN: "},
  };
  StartClient();
  for (const auto &c : cases) {
    Server::Options options = TlsOptions();
    options.cert_file = c.cert;
    options.key_file = c.key;
    options.offer_h2 = c.offer_h2;
    auto server = NewServer(options);
    Http2Request *request = NewRequest(Url("https", server->port(), "/hold", c.host), "", c.name);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(handler_.WaitUntil([&](const std::vector<Http2TestHandler::Call> &calls) {
      for (const auto &call : calls) {
        if (call.request == request && (call.kind == Kind::RESPONSE || call.kind == Kind::ERROR)) return true;
      }
      return false;
    })) << c.name;
    Finish(request);
    EXPECT_EQ(Summary(request), c.ok ? "R E2 C1" : "E4 C3") << c.name;
    if (!c.ok) {
      std::string expected = c.reason;
      expected.replace(expected.find("%PORT%"), 6, std::to_string(server->port()));
      const std::vector<Http2TestHandler::Call> calls = handler_.CallsOf(request);
      ASSERT_FALSE(calls.empty()) << c.name;
      EXPECT_EQ(calls[0].reason.substr(0, expected.size()), expected) << c.name << ": " << calls[0].reason;
    }
    EXPECT_FALSE(log_.Contains("lib(0)")) << c.name;
    EXPECT_EQ(server->Snapshot().requests.size(), c.ok ? 1u : 0u) << c.name;
  }
  // Nothing listens here any more.
  int closed_port;
  {
    auto server = NewServer(TlsOptions());
    closed_port = server->port();
  }
  Http2Request *refused = NewRequest(Url("https", closed_port, "/hold"), "", "refused");
  ASSERT_TRUE(refused->Submit());
  ASSERT_TRUE(handler_.WaitFor(refused, Kind::ERROR));
  Finish(refused);
  EXPECT_EQ(Summary(refused), "E4 C3");
  // Each address the name has, with the socket's reason.
  const std::string reason = handler_.CallsOf(refused)[0].reason;
  EXPECT_EQ(reason.rfind("connect to [localhost] port [" + std::to_string(closed_port) + "] failed: ", 0), 0u)
      << reason;
  EXPECT_NE(reason.find("[127.0.0.1] Connection refused"), std::string::npos) << reason;
}

// The trusted authorities come from OpenSSL's default locations, so SSL_CERT_DIR works as well.
TEST_F(Http2ConnectionTest, TrustedAuthoritiesMayComeFromSslCertDir) {
  setenv("SSL_CERT_FILE", (pki_->dir + "/absent.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", pki_->ca_dir.c_str(), 1);
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/hold"));
  EXPECT_EQ(Open(request), "1");
  Finish(request);
}

TEST_F(Http2ConnectionTest, PlainHttpUsesHttp2WithPriorKnowledge) {
  Server::Options options;
  options.tls = false;
  auto server = NewServer(options);
  StartClient();
  Http2Request *request = NewRequest(Url("http", server->port(), "/echo"));
  EXPECT_EQ(Open(request), "1");
  request->SendData(Bytes("plain"));
  ASSERT_TRUE(WaitForData(request, 5));
  EXPECT_EQ(handler_.DataOf(request), "plain");
  Finish(request);
  EXPECT_EQ(server->Snapshot().requests[0].Header(":scheme"), "http");
}

class Http2ProxyTest : public Http2ConnectionTest {};

// Tunnels that work: TLS and plain HTTP/2, with and without credentials, an answer that trickles in with
// extra fields, an answer that takes a while (within its time-out), and tunnel bytes right behind the
// answer's header block.
TEST_F(Http2ProxyTest, RequestsGoThroughTheTunnel) {
  struct Case {
    const char *name;
    bool tls;
    Http2TestProxy::Mode mode;
    const char *userinfo;     // in the proxy URI, or ""
    const char *required;     // Proxy-Authorization the proxy insists on, or ""
    int answer_delay_ms = 0;  // the proxy's pause before it answers
  } cases[] = {
      {"tls", true, Http2TestProxy::Mode::TUNNEL, "", ""},
      {"tls with credentials", true, Http2TestProxy::Mode::TUNNEL, "us%40er:p%3As%20s@",
       "Basic dXNAZXI6cDpzIHM="},  // "us@er:p:s s"
      {"tls slow answer", true, Http2TestProxy::Mode::TUNNEL_SLOW_ANSWER, "", ""},
      {"plain", false, Http2TestProxy::Mode::TUNNEL, "", ""},
      {"plain early bytes", false, Http2TestProxy::Mode::TUNNEL_WITH_EARLY_BYTES, "", ""},
      {"tls late answer", true, Http2TestProxy::Mode::TUNNEL, "", "", 50},
  };
  settings_.proxy_answer_timeout_ms = 950;  // under a second: the sub-second part of the timer counts
  StartClient();
  for (const auto &c : cases) {
    Server::Options options = TlsOptions();
    options.tls = c.tls;
    auto server = NewServer(options);
    Http2TestProxy::Options proxy_options;
    proxy_options.mode = c.mode;
    proxy_options.required_authorization = c.required;
    proxy_options.answer_delay_ms = c.answer_delay_ms;
    Http2TestProxy proxy(proxy_options);
    ASSERT_TRUE(proxy.Start());
    std::string proxy_uri = std::string("http://") + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    Http2Request *request =
        NewRequest(Url(c.tls ? "https" : "http", server->port(), "/echo"), proxy_uri, c.name);
    EXPECT_EQ(Open(request), "1") << c.name;
    request->SendData(Bytes(c.name));
    ASSERT_TRUE(WaitForData(request, strlen(c.name))) << c.name;
    EXPECT_EQ(handler_.DataOf(request), c.name);
    Finish(request);
    EXPECT_EQ(Summary(request), "R D E2 C1") << c.name;

    auto heads = proxy.Requests();
    ASSERT_EQ(heads.size(), 1u) << c.name;
    std::string port = std::to_string(server->port());
    std::string expected = "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port;
    if (*c.required) expected += std::string("\r\nProxy-Authorization: ") + c.required;
    EXPECT_EQ(heads[0], expected) << c.name;
  }
  // The credentials never reach the log, in any form.
  for (const char *secret : {"p%3As", "p:s s", "dXNAZXI6cDpzIHM="})
    EXPECT_FALSE(log_.Contains(secret)) << secret;
}

// A proxy that refuses, asks for credentials we do not have, hangs up or cannot be reached fails the
// request at once.
TEST_F(Http2ProxyTest, AFailedTunnelFailsThePendingRequestsAtOnce) {
  struct Case {
    const char *name;
    Http2TestProxy::Mode mode;
    const char *required;
    bool reachable;
    int cause;
    bool default_port;  // the request URI names no port
  } cases[] = {
      {"refused", Http2TestProxy::Mode::REFUSE, "", true, Http2Request::NETWORK_ERROR, false},
      {"refused, default port", Http2TestProxy::Mode::REFUSE, "", true, Http2Request::NETWORK_ERROR, true},
      // The refusal alone must fail it: the proxy does not hang up to make the point.
      {"refused, kept open", Http2TestProxy::Mode::REFUSE_KEEP_OPEN, "", true, Http2Request::NETWORK_ERROR,
       false},
      {"needs credentials", Http2TestProxy::Mode::TUNNEL, "Basic dTpw", true, Http2Request::NETWORK_ERROR,
       false},
      {"hangs up", Http2TestProxy::Mode::HANG_UP, "", true, Http2Request::DISCONNECTED, false},
      {"unreachable", Http2TestProxy::Mode::TUNNEL, "", false, Http2Request::NETWORK_ERROR, false},
  };
  auto server = NewServer(TlsOptions());
  StartClient();
  auto refusals = [this] {
    auto lines = log_.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
      return l.find("with status [403]") != std::string::npos;
    });
  };
  for (const auto &c : cases) {
    const auto refusals_before = refusals();
    Http2TestProxy::Options proxy_options;
    proxy_options.mode = c.mode;
    proxy_options.required_authorization = c.required;
    Http2TestProxy proxy(proxy_options);
    ASSERT_TRUE(proxy.Start());
    int port = proxy.port();
    if (!c.reachable) proxy.Stop();
    std::string proxy_uri = "http://127.0.0.1:" + std::to_string(port);
    std::string uri = c.default_port ? "https://localhost/hold" : Url("https", server->port(), "/hold");
    Http2Request *one = NewRequest(uri, proxy_uri, c.name);
    Http2Request *two = NewRequest(uri, proxy_uri, c.name);
    ASSERT_TRUE(one->Submit());
    ASSERT_TRUE(two->Submit());
    ASSERT_TRUE(handler_.WaitFor(one, Kind::ERROR)) << c.name;
    ASSERT_TRUE(handler_.WaitFor(two, Kind::ERROR)) << c.name;
    Finish(one);
    Finish(two);
    std::string expected = "E" + std::to_string(c.cause) + " C3";
    EXPECT_EQ(Summary(one), expected) << c.name;
    EXPECT_EQ(Summary(two), expected) << c.name;
    if (c.reachable) {
      auto heads = proxy.Requests();
      ASSERT_EQ(heads.size(), 1u) << c.name;
      std::string target = c.default_port ? "localhost:443" : "localhost:" + std::to_string(server->port());
      EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n", heads[0].find("\r\n") + 2)),
                "CONNECT " + target + " HTTP/1.1\r\nHost: " + target)
          << c.name;
    }
    if (c.mode == Http2TestProxy::Mode::REFUSE || c.mode == Http2TestProxy::Mode::REFUSE_KEEP_OPEN) {
      EXPECT_EQ(refusals(), refusals_before + 1) << c.name;
    }
  }
  EXPECT_EQ(server->Snapshot().connections_accepted, 0);
}

// A proxy URI without a port: the proxy is reached on the target scheme's port.
TEST_F(Http2ProxyTest, AProxyWithoutAPortIsReachedOnTheTargetSchemesPort) {
  StartClient();
  const struct {
    const char *scheme;
    const char *port;
  } cases[] = {{"https", "443"}, {"http", "80"}};
  for (const auto &c : cases) {
    const std::string name = std::string("no-port-") + c.scheme;
    Http2Request *request =
        NewRequest(std::string(c.scheme) + "://localhost:1/hold", "http://127.0.0.1", name);
    ASSERT_TRUE(request->Submit());
    const std::string line = std::string("Connect to [127.0.0.1] port [") + c.port + "] <" + name + ">";
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = log_.Contains(line);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen) << line;
    Finish(request);
  }
}

}  // namespace
}  // namespace orv_test

namespace orv_test {
namespace {

// Ending the body: the bytes sent, then END_STREAM (never a reset), and the completion once the server has
// ended its side as well. A server that keeps its side open is reset on the owner's word.
TEST_F(Http2ConnectionTest, EndingTheBodySendsEndStreamAndCompletesOnceBothSidesHaveEnded) {
  auto server = NewServer(TlsOptions());
  StartClient();
  struct Case {
    const char *path;
    bool server_ends;  // the server's response ends its side
  };
  for (const Case &c : {Case{"/body", true}, Case{"/hold", false}}) {
    SCOPED_TRACE(c.path);
    Http2Request *request = NewRequest(Url("https", server->port(), c.path));
    Open(request);
    ASSERT_TRUE(request->SendData(std::vector<uint8_t>{'a', 'b', 'c'}));
    ASSERT_TRUE(request->Complete(Http2Request::kEndStream));
    auto ended = [&](const Server::State &st) {
      const Server::Request *r = st.FindByPath(c.path);
      return r && r->ended_by_client;
    };
    ASSERT_TRUE(server->WaitUntil(ended)) << Summary(request);
    if (!c.server_ends) {
      SyncLoop();
      EXPECT_EQ(Summary(request).find('C'), std::string::npos) << Summary(request);
      ASSERT_TRUE(request->Complete(Http2Request::kReset));
    }
    EXPECT_TRUE(handler_.WaitFor(request, Kind::COMPLETE,
                                 c.server_ends ? Http2Request::STREAM_ENDED : Http2Request::STREAM_RESET))
        << Summary(request);
    // Closed on the server's side too: by both ends, or by the reset.
    ASSERT_TRUE(server->WaitUntil([&](const Server::State &st) {
      const Server::Request *r = st.FindByPath(c.path);
      return r && r->closed && (c.server_ends || r->reset_by_client);
    }));
    const Server::State state = server->Snapshot();
    const Server::Request *r = state.FindByPath(c.path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(r->reset_by_client, !c.server_ends);
    // One completion, the request's last call: the owner may delete it then.
    SyncLoop();
    const std::string summary = Summary(request);
    EXPECT_EQ(std::count(summary.begin(), summary.end(), 'C'), 1) << summary;
    EXPECT_EQ(summary.back(), c.server_ends ? '2' : '1') << summary;
  }
}

}  // namespace
}  // namespace orv_test
