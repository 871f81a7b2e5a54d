/*
 * One streaming HTTP/2 POST and the header fields of its response.
 *
 * The owner fills in the URI, the optional proxy URI and extra headers, calls Submit (once), streams body
 * bytes with SendData and finishes with Complete. Those only validate and post events, so they may be
 * called from any thread; the owner must not change the URIs or headers after Submit. Every Handler call
 * runs on the client's loop thread, and OnComplete is the last one: the request must stay alive until
 * then. Every submitted request gets its OnComplete, also when the client shuts down first. Complete either
 * ends the body (END_STREAM after the bytes sent so far, and OnComplete once the server has ended its side
 * too) or resets the stream at once.
 *
 * An owner that goes away while its request may still be in flight calls Abandon instead of waiting for
 * OnComplete: the request is reset and deleted by the client, and no handler call starts after the loop
 * thread has taken the abandon in.
 */
#ifndef ORVHTTP2CLIENT_OrvHttp2ClientRequest_H
#define ORVHTTP2CLIENT_OrvHttp2ClientRequest_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"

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
    TIMED_OUT = 5,      // connect, TLS handshake or proxy answer too slow, or no PING ACK in time
    // The server did not process the stream (GOAWAY naming a lower last stream, or RST_STREAM
    // REFUSED_STREAM): nothing of it was acted on, so it may be sent again on a new connection.
    REFUSED = 6,
    // More body bytes were waiting than the client's send buffer bound allows (the server reads too
    // slowly or not at all); the stream was reset.
    SEND_BUFFER_FULL = 7
  };

  enum CompletionCause {
    STREAM_RESET = 1,  // the request had a stream; it was reset
    STREAM_ENDED = 2,  // both sides ended the stream (Complete with kEndStream)
    NO_STREAM = 3      // pending, never started or already closed
  };

  /** The cause's name for log lines ("NETWORK_ERROR"); "UNKNOWN" for a value without one. */
  static const char *ErrorCauseName(ErrorCause cause);
  static const char *CompletionCauseName(CompletionCause cause);

  /** How Complete ends the request. */
  using CompletionType = int;
  /** The stream is reset (NO_ERROR) at once. */
  static constexpr CompletionType kReset = 0;
  /**
   * The body ends: the bytes sent so far, then END_STREAM (never a reset), and OnComplete once the server
   * has ended its side as well, with STREAM_ENDED. Response bytes still reach OnData meanwhile; the server's
   * own end is not reported as an error. A later Complete(kReset) resets a stream the server keeps open.
   */
  static constexpr CompletionType kEndStream = 1;

  /** Receives everything about the request, always on the client's loop thread. Implementations copy what
   * they need, hand it to their own thread and return; they must not call into the client synchronously. */
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnResponse(Http2Request *request, const Http2Response &response) = 0;
    virtual void OnData(Http2Request *request, const std::vector<uint8_t> &data) = 0;
    virtual void OnError(Http2Request *request, ErrorCause cause) = 0;
    virtual void OnComplete(Http2Request *request, CompletionCause cause) = 0;
    /** The bytes of a SendData that asked to hear of it have been handed to the connection. */
    virtual void OnDataSent(Http2Request *request) {}
  };

  using HeaderMap = std::map<std::string, std::string>;

  Http2Request(const std::string &name, Handler *handler, Http2Client *client);
  ~Http2Request();

  Http2Request(const Http2Request &) = delete;
  Http2Request &operator=(const Http2Request &) = delete;

  /** Validates the URIs, computes the connection key and posts the request; false (nothing posted, no
   * handler call will come) when a URI is unusable, the request was submitted already, or the client is
   * shutting down. */
  bool Submit();
  /** Posts a copy of the bytes; bytes sent before the stream exists are dropped by the connection. */
  bool SendData(const std::vector<uint8_t> &data);
  bool SendData(const uint8_t *data, size_t size);
  /** Posts the bytes themselves, without a copy; with notify, OnDataSent follows once the connection
   * has taken them. */
  bool SendData(std::vector<uint8_t> &&data, bool notify = false);
  /**
   * With the receive window held (SetHoldReceiveWindow before Submit), the server may send only as many
   * response bytes as the stream's window allows beyond those the owner has reported here as used: a
   * server that streams faster than the owner reads waits instead of piling data up in queues. Any thread;
   * a few calls are gathered into one window update. Without the hold, the window reopens as soon as the
   * handler has had the bytes, and this does nothing.
   */
  void Consumed(size_t bytes);
  /** Owner, before Submit: OnData bytes count against the stream's window until Consumed reports them. */
  void SetHoldReceiveWindow(bool hold) { hold_receive_window_ = hold; }
  bool HoldsReceiveWindow() const { return hold_receive_window_; }
  /** Posts the completion; OnComplete follows on the loop thread. False (nothing posted) before Submit. */
  bool Complete(CompletionType type);
  /**
   * The owner gave up on the request for a reason the connection cannot see (no answer in time): the
   * connection carrying it takes no new stream and is closed once its streams are gone, so the next request
   * opens a fresh one. Any thread; post it before Complete. False (nothing posted) before Submit.
   */
  bool Distrust();
  /**
   * Hands the request over to the client for good, from any thread; the caller never touches it again.
   * Not submitted yet, or OnComplete already returned: deleted here and now. Otherwise the loop thread
   * resets its stream, makes no handler call after it has taken the abandon in (one already running may
   * finish: keep_alive, which the client holds until then, keeps whatever the handler needs alive), and
   * deletes the request and drops keep_alive afterwards. The request must have been made with new.
   */
  void Abandon(std::shared_ptr<void> keep_alive);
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
  /** The bytes reported by Consumed since the last call; the next Consumed posts a new update. */
  size_t TakeConsumed();
  /**
   * Why the connection failed the request, in words the cause alone does not give (the address and the
   * socket's reason, the certificate's verification result, how the server ended the stream); set just
   * before OnError, empty when there is nothing to add.
   */
  const std::string &GetErrorReason() const { return error_reason_; }
  void SetErrorReason(const std::string &reason) { error_reason_ = reason; }
  Http2Connection *GetConnection() const { return connection_; }
  void SetConnection(Http2Connection *connection) { connection_ = connection; }
  int32_t GetStreamId() const { return stream_id_; }
  void SetStreamId(int32_t stream_id) { stream_id_ = stream_id; }
  /** Names the request in events, so that an event for a request that has ended finds nothing. */
  uint64_t GetSerial() const { return serial_; }

 private:
  friend class Http2Client;
  bool Validate(apt_log_source_t *source);
  enum Phase { PHASE_NEW = 0, PHASE_SUBMITTED = 1, PHASE_COMPLETING = 2, PHASE_COMPLETED = 3 };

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
  std::string error_reason_;  // loop thread
  const uint64_t serial_;
  bool hold_receive_window_ = false;
  std::atomic<size_t> consumed_{0};
  std::atomic<bool> consume_posted_{false};
  // Shared with the loop thread, which marks the end after OnComplete has returned, when the owner may
  // already have deleted the request.
  std::shared_ptr<std::atomic<int>> phase_;
};

/** The proxy URI as it may be logged: the password of its user information masked ("user:****@"). */
std::string RedactProxyUri(const std::string &proxy_uri);

}  // namespace OrvHttp2Client

#endif
