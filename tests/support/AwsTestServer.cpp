/*
 * Runs a small HTTP/1.1 server on the loopback interface, plain or over TLS, so that tests can
 * stand in for AWS credential endpoints. Start opens the socket and launches a thread; Run accepts
 * connections there one at a time, and Serve reads a request, records it, asks the handler for a
 * response and writes it back. The handler and the recorded requests are shared with the test
 * thread under mutex_. The static functions at the end build STS replies and ready-made handlers
 * for the instance metadata and container endpoints. Stop joins the thread before it releases what
 * the thread uses.
 */
#include "AwsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace orv_test {

namespace {

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". An escape cut off by the end of the string,
// such as a final "%4", is copied unchanged.
std::string FormDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Moves to the second hex digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One connection, plain or TLS.
struct Conn {
  int fd = -1;
  // Null means a plain connection, and both methods choose their calls by it. Conn releases
  // neither handle: Serve frees ssl and Run closes fd.
  SSL *ssl = nullptr;
  // Zero or less covers a closed connection, an error and the receive timeout; callers treat them
  // alike and stop reading.
  long Read(char *buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Loops because one call may take only part of the data: if 4096 of 10000 bytes go out, the next
  // call starts at offset 4096.
  bool Write(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
      long w = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                   : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

const char *Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Names compare without regard to case, as HTTP requires, and the first match wins. A missing
// header and an empty one both give an empty string; HasHeader tells them apart.
std::string AwsTestServer::Request::Header(const std::string &name) const {
  for (const auto &h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return std::string();
}

bool AwsTestServer::Request::HasHeader(const std::string &name) const {
  for (const auto &h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// A repeated key keeps its last value and a key without '=' gets an empty one: "a=1&b&a=2" yields
// a="2" and b="".
std::map<std::string, std::string> AwsTestServer::Request::Form() const {
  std::map<std::string, std::string> form;
  size_t start = 0;
  // The bound includes body.size() so that a body ending in '&' gets a last, empty pair, which is
  // then skipped.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      // Decoding comes after the split, so an encoded "%26" or "%3D" inside a value isn't taken
      // for a separator.
      form[FormDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return form;
}

// An empty cert_file selects plain HTTP, and key_file is then not read.
AwsTestServer::AwsTestServer(Handler handler, std::string cert_file, std::string key_file)
    : handler_(std::move(handler)), cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

// Destroying a std::thread that is still joinable ends the process, so the thread has to be joined
// here.
AwsTestServer::~AwsTestServer() {
  Stop();
}

// Returns false if the certificate, key or socket can't be set up. Whatever was stored by then is
// released by Stop, which the destructor also calls.
bool AwsTestServer::Start() {
  // TLS writes go through write(2): a client that hung up (e.g. after refusing our certificate) must not kill
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!cert_file_.empty()) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return false;
    }
    // Stored only after both files have loaded, since Url and Serve take a non-null context to
    // mean TLS.
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so test runs side by side don't collide; getsockname
  // below reads back the choice.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    return false;
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread sees the socket, port and TLS context already set. Clients may
  // connect as soon as Start returns, because the socket is already listening and queues them.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The join must come before the close and the free, as the thread still uses both. It waits for a
// request in progress, or up to about 50 ms for an idle poll. A second call finds nothing left to
// release.
void AwsTestServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

// Valid only after Start has set the port. The TLS form uses the name localhost, so the
// certificate must cover that name for clients that check it.
std::string AwsTestServer::Url() const {
  return (ssl_ctx_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Applies from the next request on; one already being answered keeps the handler Serve copied.
void AwsTestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, so the caller can walk through it while the server thread adds more.
std::vector<AwsTestServer::Request> AwsTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void AwsTestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// The poll timeout lets the loop notice stop_; a bare accept could block forever. As connections
// are served in turn, a handler that sends a request to this same server would wait on itself.
void AwsTestServer::Run() {
  while (!stop_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void AwsTestServer::Serve(int fd) {
  // Bounds each wait for data to five seconds. A silent client would otherwise hold the thread,
  // and with it the join in Stop.
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Conn conn;
  conn.fd = fd;
  if (ssl_ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {  // e.g. a client that refused our certificate
      SSL_free(conn.ssl);
      // OpenSSL keeps its error queue per thread, so entries left here would carry over to the
      // next connection.
      ERR_clear_error();
      return;
    }
  }
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  // Searches all the data so far, because the blank line may be split between two reads. If the
  // client stops before it, nothing is recorded or answered.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.Read(buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (header_end != std::string::npos) {
    Request req;
    std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // The target lies between the first and last space: in "POST /a HTTP/1.1" these are at 4 and
    // 7, giving two characters from position 5.
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Cuts at the first colon only, so a value such as "localhost:8080" stays whole.
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(' ');
        req.headers.emplace_back(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b));
      }
      pos = e + 2;
    }
    size_t length = 0;
    std::string cl = req.Header("content-length");
    if (!cl.empty()) length = std::stoul(cl);
    // The reads above may already have taken in part of the body. With a Content-Length of 10 and
    // 4 bytes here, the loop reads on for the other 6; if the client stops early, the shorter body
    // is kept.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      long n = conn.Read(buf, sizeof(buf));
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    // The handler is copied and run outside the lock, so it may itself call Requests or SetHandler
    // without deadlock. Recording comes first, so a client that has its reply can count on the
    // request being listed.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
    }
    Response resp = handler ? handler(req) : Response{404, {}, ""};
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    for (const auto &h : resp.headers) out += h.first + ": " + h.second + "\r\n";
    // The length and the close header are added here, so handlers should leave them out of their
    // own headers.
    out +=
        "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
    conn.Write(out);
  }
  if (conn.ssl) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
}

// Whole seconds in UTC, as the Z suffix demands; milliseconds are dropped, so 1999 gives
// 1970-01-01T00:00:01Z.
std::string AwsTestServer::Iso8601(int64_t epoch_ms) {
  time_t secs = static_cast<time_t>(epoch_ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The action names the outer elements: "AssumeRole" gives AssumeRoleResponse around
// AssumeRoleResult. Arguments are inserted as they are, so they must not contain XML markup
// characters.
AwsTestServer::Response AwsTestServer::StsCredentials(const std::string &action,
                                                      const std::string &access_key_id,
                                                      const std::string &secret, const std::string &token,
                                                      int64_t expiration_ms, const std::string &role_arn) {
  Response r;
  r.headers.emplace_back("Content-Type", "text/xml");
  r.body = "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <" + action +
           "Result>\n    <Credentials>\n      <AccessKeyId>" + access_key_id +
           "</AccessKeyId>\n      <SecretAccessKey>" + secret + "</SecretAccessKey>\n      <SessionToken>" +
           token + "</SessionToken>\n      <Expiration>" + Iso8601(expiration_ms) +
           "</Expiration>\n    </Credentials>\n    <AssumedRoleUser><Arn>" + role_arn +
           "/session</Arn><AssumedRoleId>AROATEST:session</AssumedRoleId></AssumedRoleUser>\n  </" + action +
           "Result>\n  <ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>\n</" + action +
           "Response>\n";
  return r;
}

// The error type follows the status: 503 is reported as Receiver, a fault of the service, and 403
// as Sender.
AwsTestServer::Response AwsTestServer::StsError(int status, const std::string &code,
                                                const std::string &message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/xml");
  r.body = "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>" +
           std::string(status >= 500 ? "Receiver" : "Sender") + "</Type><Code>" + code + "</Code><Message>" +
           message + "</Message></Error><RequestId>r-err</RequestId></ErrorResponse>";
  return r;
}

// Shared by the Imds and Container handlers. The session token is called Token here, unlike
// SessionToken in the STS XML.
static std::string CredentialsJson(const std::string &access_key_id, const std::string &secret,
                                   const std::string &token, int64_t expiration_ms) {
  return "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"" + access_key_id +
         "\",\"SecretAccessKey\":\"" + secret + "\",\"Token\":\"" + token + "\",\"Expiration\":\"" +
         AwsTestServer::Iso8601(expiration_ms) + "\"}";
}

// Plays the token-based metadata exchange: a PUT obtains the session token, then requests carrying
// it fetch the role name and that role's credentials. The lambda captures by value, as it outlives
// the arguments.
AwsTestServer::Handler AwsTestServer::Imds(const std::string &session_token, const std::string &role,
                                           const std::string &access_key_id, const std::string &secret,
                                           const std::string &token, int64_t expiration_ms) {
  return [=](const Request &req) -> Response {
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    if (req.target == "/latest/api/token") {
      if (req.method != "PUT" || req.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
        return Response{400, {}, ""};
      }
      return Response{200, {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}}, session_token};
    }
    // The path is checked before the token, so an unknown path gives 404 even when the token is
    // missing.
    if (req.target.compare(0, base.size(), base) != 0) return Response{404, {}, ""};
    if (req.Header("x-aws-ec2-metadata-token") != session_token) return Response{401, {}, ""};
    // The role name ends in a newline, so a client must trim it before building the next path, or
    // it won't match the target below.
    if (req.target == base) return Response{200, {}, role + "\n"};
    if (req.target == base + role)
      return Response{200, {}, CredentialsJson(access_key_id, secret, token, expiration_ms)};
    return Response{404, {}, ""};
  };
}

// A wrong path gives 404 before the authorization is looked at. The header must equal auth_token
// in full, including any scheme prefix.
AwsTestServer::Handler AwsTestServer::Container(const std::string &path, const std::string &auth_token,
                                                const std::string &access_key_id, const std::string &secret,
                                                const std::string &token, int64_t expiration_ms) {
  return [=](const Request &req) -> Response {
    if (req.target != path) return Response{404, {}, ""};
    if (req.Header("authorization") != auth_token) return Response{403, {}, "{\"message\":\"denied\"}"};
    return Response{200,
                    {{"Content-Type", "application/json"}},
                    CredentialsJson(access_key_id, secret, token, expiration_ms)};
  };
}

}  // namespace orv_test
