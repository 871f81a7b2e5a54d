/*
 * A real HTTP/2 server on the loopback (127.0.0.1, or ::1) for the client's tests: TLS (certificate and key
 * from files, ALPN "h2" or no ALPN at all) or plain HTTP/2 with prior knowledge, on its own thread with its
 * own libevent loop and an nghttp2 server session per connection.
 *
 * What a stream gets depends on its ":path" (without its query):
 *   /echo          200, then every DATA byte received on the stream is sent back as it arrives
 *   /hold          200 and nothing more (the stream stays open)
 *   /body          200, body "hello, world" in two DATA frames, END_STREAM
 *   /flood         200, then DATA without end, as fast as the client's flow-control windows let it through
 *   /trailers      200, body "abc", trailer "x-trailer: done", END_STREAM
 *   /rst           200, then RST_STREAM INTERNAL_ERROR
 *   /end-rst       200 with END_STREAM, then RST_STREAM INTERNAL_ERROR
 *   /goaway        200, then GOAWAY (last stream = this one); the connection stays open
 *   /goaway-refuse GOAWAY naming the stream before this one as the last: this one is refused, unanswered
 *   /close         200, then the connection is shut down (FIN) once the output is written
 *   /settings200   SETTINGS_MAX_CONCURRENT_STREAMS 200, then 200
 *   /dup           200 with "x-dup" twice ("first", then "second")
 *   /status/<n>    status <n>
 * Options may script what every stream gets besides (echo_fields and the answer_ options).
 * Every response carries "x-connection" (1-based connection number). Everything the server saw is kept
 * in State, readable under its lock; WaitUntil waits on a predicate over it.
 */
#ifndef ORV_TESTS_SUPPORT_HTTP2TESTSERVER_H
#define ORV_TESTS_SUPPORT_HTTP2TESTSERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv_test {

class Http2TestServer {
 public:
  struct Options {
    bool tls = true;
    std::string cert_file;
    std::string key_file;
    bool offer_h2 = true;                    // false: the handshake selects no application protocol
    uint32_t max_concurrent_streams = 0;     // announced when non-zero
    int32_t initial_window_size = -1;        // announced when >= 0
    bool ack_pings = true;                   // false: PINGs are counted but never answered
    bool ping_back = false;                  // true: each PING is met with a PING of the server's own
    std::string bind_address = "127.0.0.1";  // or "::1"
    // Non-zero (e.g. TLS1_1_VERSION): the newest TLS version spoken, at security level 0 so that OpenSSL
    // lets the server use the old version at all.
    int max_tls_version = 0;
    // A scripted front end, for every stream: the request's header fields named in echo_fields sent back as
    // they came, then answer_fields; answer_status instead of 200 (not on /status/); answer_body, when set,
    // as the body of a path without one of its own, with END_STREAM.
    std::vector<std::string> echo_fields;
    std::vector<std::pair<std::string, std::string>> answer_fields;
    std::string answer_status;
    std::string answer_body;
  };

  struct Request {
    int connection = 0;
    int32_t stream_id = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    bool closed = false;
    bool ended_by_client = false;  // a DATA frame with END_STREAM came
    bool reset_by_client = false;
    uint32_t reset_code = 0;
    // What the client let the server send when its HEADERS arrived: the connection's and the stream's window.
    int32_t window_connection = 0;
    int32_t window_stream = 0;
    uint64_t bytes_sent = 0;  // response DATA bytes handed to the session (/flood)
    std::string Header(const std::string &name) const;
  };

  struct State {
    int connections_accepted = 0;
    int connections_closed = 0;
    int connections_shut_down = 0;  // by the server (FIN sent)
    int pings_received = 0;
    std::vector<uint32_t> client_max_concurrent_streams;  // from each client SETTINGS frame with the entry
    std::vector<Request> requests;                        // in order of arrival of their HEADERS
    const Request *Find(int connection, int32_t stream_id) const;
    const Request *FindByPath(const std::string &path, size_t nth = 0) const;
  };

  explicit Http2TestServer(Options options);
  ~Http2TestServer();
  Http2TestServer(const Http2TestServer &) = delete;
  Http2TestServer &operator=(const Http2TestServer &) = delete;

  /** Listens on the bind address (ephemeral port) and starts the thread; false on failure. */
  bool Start();
  void Stop();
  int port() const { return port_; }

  State Snapshot();
  /** Waits until pred(state) holds; false after timeout. */
  bool WaitUntil(const std::function<bool(const State &)> &pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /** Ends every open connection with FIN (runs on the server's thread; returns when done). */
  void CloseAllConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace orv_test

#endif
