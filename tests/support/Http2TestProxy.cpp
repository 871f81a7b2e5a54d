/*
 * Accepts loopback connections on one thread and hands each to a worker thread that plays the
 * proxy's part with blocking sockets. A worker collects the request head, records it under mu_,
 * wakes WaitForRequests, and then either ends the exchange or connects to the target and copies
 * bytes both ways. Threads waiting for input also poll the read end of the stop pipe; its single
 * byte is never read, so it wakes them all. Start must succeed before port() means anything, and
 * Stop joins the threads before it closes the descriptors they use.
 */
#include "Http2TestProxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orv_test {

namespace {

// send may take only part of the data, so this loops until all of it is handed over. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
// process.
bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for fd (or the stop pipe); false when stopping or on error.
bool WaitReadable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is checked first, so stopping wins even when fd has data too.
    if (r < 0 || (fds[1].revents & POLLIN)) return false;
    // Any event counts, including hang-up and error; the caller's next recv or accept then reports
    // what happened.
    if (fds[0].revents) return true;
  }
}

// Looks only behind line breaks, which skips the request line, and ignores case in the name. Serve
// has cut off the final line break, so for the last field end is npos and substr simply runs to
// the end of head.
std::string FieldValue(const std::string &head, const std::string &name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 && head[pos + name.size()] == ':') {
      size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
      size_t end = head.find("\r\n", start);
      return head.substr(start, end - start);
    }
  }
  return std::string();
}

}  // namespace

Http2TestProxy::Http2TestProxy(Options options) : options_(std::move(options)) {}

Http2TestProxy::~Http2TestProxy() {
  Stop();
}

bool Http2TestProxy::Start() {
  if (pipe(stop_pipe_) != 0) return false;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one and parallel tests don't collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "proxy listen failed";
    return false;
  }
  socklen_t len = sizeof(addr);
  // Reads back the port the kernel chose; port_ is set before the accept thread starts.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The accept thread is joined first, so no worker can be added after the swap. Workers are joined
// without holding mu_, because Serve needs that lock to record its request. A second call finds
// nothing left to stop, which lets the destructor call this again.
void Http2TestProxy::Stop() {
  if (stop_pipe_[1] >= 0) {
    char c = 'x';
    ssize_t ignored = write(stop_pipe_[1], &c, 1);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto &t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  for (int &fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void Http2TestProxy::AcceptLoop() {
  while (WaitReadable(listen_fd_, stop_pipe_[0])) {
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

std::vector<std::string> Http2TestProxy::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool Http2TestProxy::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before waiting, so requests that arrived earlier count. The result is
  // false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Owns client and closes it on every way out. The mode checks run in a fixed order, which decides
// which option wins when several apply.
void Http2TestProxy::Serve(int client) {
  int stop_fd = stop_pipe_[0];
  std::string head;
  char buf[16384];
  size_t end;
  // The head may arrive in pieces, so it is searched again after each read until the empty line
  // shows up.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(client, stop_fd)) {
      close(client);
      return;
    }
    ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes a client sent right behind the empty line already belong to the tunnel. They are kept
  // here and forwarded once the answer is out.
  std::string early = head.substr(end + 4);
  head.resize(end);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any answer is sent, so a test that has seen the answer will also find the
    // request.
    requests_.push_back(head);
  }
  cv_.notify_all();

  auto answer_and_close = [&](const char *answer) {
    WriteAll(client, answer, strlen(answer));
    close(client);
  };
  // This mode and REFUSE come before the authorization check, so they act the same whatever
  // credentials are sent.
  if (options_.mode == Mode::HANG_UP) {
    close(client);
    return;
  }
  if (options_.mode == Mode::REFUSE) {
    answer_and_close("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The whole field value must match exactly, scheme included.
  if (!options_.required_authorization.empty() &&
      FieldValue(head, "Proxy-Authorization") != options_.required_authorization) {
    answer_and_close(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
        "Content-Length: 0\r\n\r\n");
    return;
  }
  if (options_.mode == Mode::REFUSE_KEEP_OPEN) {
    const char *answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    WriteAll(client, answer, strlen(answer));
  }
  if (options_.mode == Mode::SILENT || options_.mode == Mode::REFUSE_KEEP_OPEN) {
    // Holds the connection open without a word until the client gives up or the proxy stops.
    while (WaitReadable(client, stop_fd) && recv(client, buf, sizeof(buf), 0) > 0) {
    }
    close(client);
    return;
  }
  // "CONNECT host:port HTTP/1.1", the host an IPv6 literal in brackets or one of the loopback names.
  std::string authority;
  {
    // For "CONNECT localhost:8443 HTTP/1.1", space is 7 and second is 22, so authority is the 14
    // characters from index 8.
    size_t space = head.find(' ');
    size_t second = head.find(' ', space + 1);
    if (head.compare(0, 8, "CONNECT ") == 0 && second != std::string::npos)
      authority = head.substr(space + 1, second - space - 1);
  }
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and 443. Without a colon
  // the port stays 0 and the request gets the 400 below.
  size_t colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : authority.substr(0, colon);
  int port = colon == std::string::npos ? 0 : atoi(authority.c_str() + colon + 1);
  bool v6 = host == "[::1]";
  if (port <= 0 || (host != "localhost" && host != "127.0.0.1" && !v6)) {
    answer_and_close("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Applied after the check above, so the CONNECT must still name an allowed host and a positive
  // port.
  if (options_.target_port) port = options_.target_port;
  int upstream = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int connected;
  if (v6) {
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    connected = connect(upstream, reinterpret_cast<sockaddr *>(&addr6), sizeof(addr6));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected = connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  }
  if (connected != 0) {
    close(upstream);
    answer_and_close("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Turns off Nagle's delay on both sides, so small frames and single-byte writes go out promptly.
  int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool ok = true;
  if (options_.answer_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.answer_delay_ms));
  if (options_.mode == Mode::TUNNEL_WITH_EARLY_BYTES) {
    // The target speaks first (a plain HTTP/2 server sends its SETTINGS at once); pass that on together
    // with the answer so the client finds tunnel bytes right behind the header block.
    if (WaitReadable(upstream, stop_fd)) {
      ssize_t n = recv(upstream, buf, sizeof(buf), 0);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ok = WriteAll(client, answer.data(), answer.size());
  } else if (options_.mode == Mode::TUNNEL_SLOW_ANSWER) {
    std::string slow = "HTTP/1.1 200 OK\r\nVia: 1.1 orv-test-proxy\r\nProxy-Agent: orv-test\r\n\r\n";
    for (size_t i = 0; ok && i < slow.size(); ++i) ok = WriteAll(client, &slow[i], 1);
  } else {
    ok = WriteAll(client, answer.data(), answer.size());
  }
  // Sent before the relay starts, so these bytes reach the target ahead of anything the client
  // sends later.
  if (ok && !early.empty()) ok = WriteAll(upstream, early.data(), early.size());

  // The client is index 0 and the target index 1, so 1 - i in the loop is always the opposite
  // side.
  pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (ok) {
    int r = poll(fds, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[2].revents & POLLIN)) break;
    for (int i = 0; i < 2 && ok; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      // An end or error on either side ends the whole tunnel; there is no half-closed state.
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  close(upstream);
  close(client);
}

}  // namespace orv_test
