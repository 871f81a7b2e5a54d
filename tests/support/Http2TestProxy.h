/*
 * A small HTTP CONNECT proxy on 127.0.0.1 for the HTTP/2 client's tests. It reads each client's request up to
 * the end of its header block, records it, and then (by mode) tunnels to the named port on the loopback
 * (only "localhost", "127.0.0.1" and "[::1]" targets are served), refuses, hangs up or says nothing. Threads:
 * one accept thread plus one per client connection; Stop (or the destructor) closes everything and joins
 * them.
 */
#ifndef ORV_TESTS_SUPPORT_HTTP2TESTPROXY_H
#define ORV_TESTS_SUPPORT_HTTP2TESTPROXY_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv_test {

class Http2TestProxy {
 public:
  enum class Mode {
    TUNNEL,                   // "200 Connection established", then relay
    TUNNEL_WITH_EARLY_BYTES,  // wait for the target's first bytes and send them in the same write as the
                              // answer
    TUNNEL_SLOW_ANSWER,       // the answer one byte per write, with extra header fields, then relay
    REFUSE,                   // "403 Forbidden" and close
    REFUSE_KEEP_OPEN,         // "403 Forbidden", then keep the connection and ignore what comes
    HANG_UP,                  // close without answering
    SILENT                    // keep the connection, never answer
  };
  struct Options {
    Mode mode = Mode::TUNNEL;
    std::string required_authorization;  // e.g. "Basic dXNlcjpwYXNz"; empty: none required (else 407)
    int target_port = 0;                 // tunnel to this port whatever the CONNECT names (0: as named)
    int answer_delay_ms = 0;             // waited before answering the CONNECT
  };

  explicit Http2TestProxy(Options options);
  ~Http2TestProxy();
  Http2TestProxy(const Http2TestProxy &) = delete;
  Http2TestProxy &operator=(const Http2TestProxy &) = delete;

  bool Start();
  void Stop();
  int port() const { return port_; }

  /** Header blocks received so far (request line and fields, up to and without the empty line). */
  std::vector<std::string> Requests();
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void AcceptLoop();
  void Serve(int client);

  Options options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace orv_test

#endif
