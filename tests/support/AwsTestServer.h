/*
 * A small HTTP/1.1 server on 127.0.0.1 for the credential tests: TLS (certificate and key from files, e.g.
 * from Http2TestPki) or plain HTTP, on its own thread, one connection at a time, every answer with
 * "Connection: close". Each request goes to the handler, whose answer is sent back; every request is kept
 * for the test to read under the lock.
 *
 * The canned handlers speak what the AWS endpoints speak: STS in the query protocol (answers, error
 * documents, throttling), IMDSv2 (a session token required on every metadata read) and the container
 * credentials endpoint (an Authorization token required).
 */
#ifndef ORV_TESTS_SUPPORT_AWSTESTSERVER_H
#define ORV_TESTS_SUPPORT_AWSTESTSERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv_test {

class AwsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** First value of the header (any case), or empty. */
    std::string Header(const std::string &name) const;
    bool HasHeader(const std::string &name) const;
    /** The form body (application/x-www-form-urlencoded) decoded. */
    std::map<std::string, std::string> Form() const;
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Response(const Request &)>;

  /** TLS when cert_file is given. */
  explicit AwsTestServer(Handler handler, std::string cert_file = "", std::string key_file = "");
  ~AwsTestServer();
  AwsTestServer(const AwsTestServer &) = delete;
  AwsTestServer &operator=(const AwsTestServer &) = delete;

  bool Start();
  void Stop();
  int port() const { return port_; }
  /** https://localhost:<port> with TLS (the test certificate's name), http://127.0.0.1:<port> without. */
  std::string Url() const;
  void SetHandler(Handler handler);
  std::vector<Request> Requests() const;
  void ClearRequests();

  // ---- canned answers ----
  static std::string Iso8601(int64_t epoch_ms);
  /** An AssumeRole / AssumeRoleWithWebIdentity answer with these credentials. */
  static Response StsCredentials(const std::string &action, const std::string &access_key_id,
                                 const std::string &secret, const std::string &token, int64_t expiration_ms,
                                 const std::string &role_arn = "arn:aws:iam::123456789012:role/test");
  static Response StsError(int status, const std::string &code, const std::string &message);
  /**
   * IMDSv2: PUT /latest/api/token with a TTL header gives |session_token|; metadata reads without that token
   * as x-aws-ec2-metadata-token get 401; the role list gives |role|, the role gives the credentials JSON.
   */
  static Handler Imds(const std::string &session_token, const std::string &role,
                      const std::string &access_key_id, const std::string &secret, const std::string &token,
                      int64_t expiration_ms);
  /** Container endpoint at |path| that answers only with Authorization equal to |auth_token|. */
  static Handler Container(const std::string &path, const std::string &auth_token,
                           const std::string &access_key_id, const std::string &secret,
                           const std::string &token, int64_t expiration_ms);

 private:
  void Run();
  void Serve(int fd);

  Handler handler_;
  std::string cert_file_;
  std::string key_file_;
  void *ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace orv_test

#endif
