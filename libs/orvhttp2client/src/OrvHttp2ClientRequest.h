/*
 * One streaming HTTP/2 POST and the header fields of its response.
 *
 * The owner fills in the URI, the optional proxy URI and extra headers, calls Submit, streams body bytes
 * with SendData and finishes with Complete. Those three only validate and post events, so they may be
 * called from any thread; the owner must not change the URIs or headers after Submit. Every Handler call
 * runs on the client's loop thread, and OnComplete is the last one: the request must stay alive until
 * then. The body is never ended from this side; Complete resets the stream.
 */
#ifndef ORVHTTP2CLIENT_OrvHttp2ClientRequest_H
#define ORVHTTP2CLIENT_OrvHttp2ClientRequest_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct evhttp_uri;

namespace OrvHttp2Client {

class Http2Client;
class Http2Connection;

/** Response header fields, pseudo-headers included; a repeated name keeps its first value. */
class Http2Response {
 public:
  using HeaderMap = std::map<std::string, std::string>;

  /** True exactly when ":status" reads as the decimal integer 200. */
  bool IsSucess() const;

  const HeaderMap &GetHeaders() const { return headers_; }
  /** Adds the field unless the name is present already. */
  void AddHeader(const std::string &name, const std::string &value) { headers_.emplace(name, value); }
  void Clear() { headers_.clear(); }

 private:
  HeaderMap headers_;
};

class Http2Request {
 public:
  enum ErrorCause {
    SUBMIT_FAILED = 1,  // submitting the HEADERS on a ready connection failed
    STREAM_CLOSED = 2,  // the stream closed, by either side, normal end included
    DISCONNECTED = 3,   // the connection (or the proxy) reached end of file
    NETWORK_ERROR = 4,  // connect, TLS, negotiation, proxy refusal or socket error
    TIMED_OUT = 5       // the connection reported a time-out
  };

  enum CompletionCause {
    STREAM_RESET = 1,  // the request had a stream; it was reset
    NO_STREAM = 3      // pending, never started or already closed
  };

  /** Travels with Complete; does not change what happens. Owners pass 0. */
  using CompletionType = int;

  /** Receives everything about the request, always on the client's loop thread. Implementations copy what
   * they need, hand it to their own thread and return; they must not call into the client synchronously. */
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnResponse(Http2Request *request, const Http2Response &response) = 0;
    virtual void OnData(Http2Request *request, const std::vector<uint8_t> &data) = 0;
    virtual void OnError(Http2Request *request, ErrorCause cause) = 0;
    virtual void OnComplete(Http2Request *request, CompletionCause cause) = 0;
  };

  using HeaderMap = std::map<std::string, std::string>;

  Http2Request(const std::string &name, Handler *handler, Http2Client *client);
  ~Http2Request();

  Http2Request(const Http2Request &) = delete;
  Http2Request &operator=(const Http2Request &) = delete;

  /** Validates the URIs, computes the connection key and posts the request; false (nothing posted, no
   * handler call will come) when a URI is unusable. */
  bool Submit();
  /** Posts a copy of the bytes; bytes sent before the stream exists are dropped by the connection. */
  bool SendData(const std::vector<uint8_t> &data);
  bool SendData(const uint8_t *data, size_t size);
  /** Posts the completion; OnComplete follows on the loop thread. */
  bool Complete(CompletionType type);
  /** Frees the parsed URIs. */
  void Cleanup();

  // Owner, before Submit.
  void SetUri(const std::string &uri) { uri_ = uri; }
  void SetProxyUri(const std::string &proxy_uri) { proxy_uri_ = proxy_uri; }
  /** Extra request header fields, sent in name order; one named "host" is never sent. */
  void SetHeader(const std::string &name, const std::string &value) { headers_[name] = value; }
  HeaderMap &GetHeaders() { return headers_; }

  const std::string &GetName() const { return name_; }
  const std::string &GetUri() const { return uri_; }
  const std::string &GetProxyUri() const { return proxy_uri_; }
  const std::string &GetKey() const { return key_; }
  const HeaderMap &GetHeaders() const { return headers_; }
  Handler *GetHandler() const { return handler_; }
  Http2Client *GetClient() const { return client_; }
  const evhttp_uri *GetParsedUri() const { return parsed_uri_; }
  const evhttp_uri *GetParsedProxyUri() const { return parsed_proxy_uri_; }

  // Loop thread only.
  Http2Connection *GetConnection() const { return connection_; }
  void SetConnection(Http2Connection *connection) { connection_ = connection; }
  int32_t GetStreamId() const { return stream_id_; }
  void SetStreamId(int32_t stream_id) { stream_id_ = stream_id; }

 private:
  std::string name_;
  std::string uri_;
  std::string key_;
  std::string proxy_uri_;
  evhttp_uri *parsed_uri_ = nullptr;
  evhttp_uri *parsed_proxy_uri_ = nullptr;
  HeaderMap headers_;
  Handler *handler_;
  Http2Client *client_;
  Http2Connection *connection_ = nullptr;
  int32_t stream_id_ = -1;
};

/** The proxy URI as it may be logged: the password of its user information left out. */
std::string RedactProxyUri(const std::string &proxy_uri);

}  // namespace OrvHttp2Client

#endif
