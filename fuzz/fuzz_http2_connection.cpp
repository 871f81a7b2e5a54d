// Arbitrary server bytes into the HTTP/2 client: a loopback server answers each connection with
// the input and hangs up, so every request reaches its end through the client's own paths (frames,
// headers, data, resets, GOAWAY, a lost connection). With the first byte's low bit the request goes
// through an HTTP proxy: the input is then the proxy's answer to CONNECT followed by the tunnel's bytes.
// Each request must end with exactly one OnError and then OnComplete.
#include <apr_general.h>
#include <apr_pools.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_target.h"
#include "orvaneserver/apt_log.h"
#include "orvhttp2client/OrvHttp2Client.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace {

// One connection at a time: the server writes what the current input says, then closes its side
// and reads what the client still sends until it hangs up, so no reset cuts the answer short.
class Server {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Run(); }).detach();
    return true;
  }
  int port() const { return port_; }
  void SetAnswer(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_.assign(data, data + size);
  }
  size_t Served() {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }
  // Until |count| connections have ended: the client has hung up (or the server gave up on it).
  void WaitServed(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ >= count; });
  }

 private:
  void Run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::vector<uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      char sink[4096];
      pollfd p{c, POLLIN, 0};
      while (poll(&p, 1, 2000) > 0 && recv(c, sink, sizeof(sink), 0) > 0) {
      }
      close(c);
      std::lock_guard<std::mutex> lock(mu_);
      ++served_;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> answer_;
  size_t served_ = 0;
};

class Handler : public OrvHttp2Client::Http2Request::Handler {
 public:
  void OnResponse(OrvHttp2Client::Http2Request *, const OrvHttp2Client::Http2Response &r) override {
    std::lock_guard<std::mutex> lock(mu);
    if (errors || completes) abort();
    r.IsSucess();
  }
  void OnData(OrvHttp2Client::Http2Request *, const std::vector<uint8_t> &) override {
    std::lock_guard<std::mutex> lock(mu);
    if (errors || completes) abort();
  }
  void OnError(OrvHttp2Client::Http2Request *, OrvHttp2Client::Http2Request::ErrorCause) override {
    std::lock_guard<std::mutex> lock(mu);
    if (completes) abort();
    ++errors;
    cv.notify_all();
  }
  void OnComplete(OrvHttp2Client::Http2Request *, OrvHttp2Client::Http2Request::CompletionCause) override {
    std::lock_guard<std::mutex> lock(mu);
    ++completes;
    cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  int errors = 0;
  int completes = 0;
};

Server *g_server = nullptr;
OrvHttp2Client::Http2Client *g_client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  g_server = new Server();
  if (!g_server->Start()) abort();
  g_client = new OrvHttp2Client::Http2Client("fuzz", nullptr, false);
  OrvHttp2Client::Http2ClientSettings settings;
  settings.connect_timeout_ms = 5000;
  settings.proxy_answer_timeout_ms = 5000;
  settings.ping_after_ms = 0;
  g_client->SetSettings(settings);
  if (!g_client->Start(pool)) abort();
  g_client->WaitForReady();
  // The loop thread is joined before the process's statics go.
  atexit([] { g_client->Shutdown(true); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool proxy = data[0] & 1;
  const size_t served = g_server->Served();
  g_server->SetAnswer(data + 1, size - 1);
  const std::string local = "127.0.0.1:" + std::to_string(g_server->port());
  Handler handler;
  auto *request = new OrvHttp2Client::Http2Request("fuzz", &handler, g_client);
  if (proxy) {
    request->SetUri("http://runtime-v2-lex.test:8443/bot/x/conversation?a=b");
    request->SetProxyUri("http://user:p%40ss@" + local);
  } else {
    request->SetUri("http://" + local + "/bot/x/conversation");
  }
  request->SetHeader("content-type", "application/vnd.amazon.eventstream");
  if (!request->Submit()) abort();
  if (data[0] & 2) request->SendData(data, size < 64 ? size : 64);
  // The server hangs up after its answer, so the request always fails or ends; a hang is a finding.
  if (!handler.Wait([&handler] { return handler.errors > 0; })) abort();
  // Everything the connection's end tells the handler comes before the client hangs up.
  g_server->WaitServed(served + 1);
  request->Complete(0);
  if (!handler.Wait([&handler] { return handler.completes > 0; })) abort();
  if (handler.errors != 1 || handler.completes != 1) abort();
  delete request;
  return 0;
}
