/*
 * One connection (TLS with ALPN "h2", or plain HTTP/2 with prior knowledge for "http" URIs), optionally
 * tunnelled through an HTTP proxy with CONNECT, carrying one nghttp2 client session.
 *
 * Loop thread only; no lock. The connection connects lazily on its first request and reconnects on the
 * next request after any failure. Connecting resolves the host (IPv4 and IPv6) and tries each address in
 * turn; each phase has its own limit from the client's settings (resolution plus TCP connect per address,
 * proxy answer, TLS handshake), and a stall fails the waiting requests with TIMED_OUT. While streams are
 * open, a server silent for too long is PINGed, and a missing ACK ends the connection (TIMED_OUT). A
 * connection without streams that has been quiet for a while is PINGed before it takes the next request,
 * which waits for the ACK and, without one, goes to a fresh connection instead of failing. A connection
 * its owner distrusts (Distrust) takes no new stream and closes once its streams are gone. It
 * never keeps a request waiting for a connection that failed: a failed connect, a refused or lost proxy,
 * a missing "h2" or a lost session fail the pending and active requests at once through their handlers.
 * Handlers are called from inside libevent and nghttp2 callbacks and must not call back into the
 * connection synchronously.
 *
 * The connection does not own its requests; it forgets each one when its handler receives OnError for a
 * lost connection, SUBMIT_FAILED, REFUSED, SEND_BUFFER_FULL, or OnComplete, and when it is abandoned.
 */
#ifndef ORVHTTP2CLIENT_OrvHttp2ClientConnection_H
#define ORVHTTP2CLIENT_OrvHttp2ClientConnection_H

#include <netdb.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "orvhttp2client/OrvHttp2ClientRequest.h"

struct bufferevent;
struct evhttp_uri;
struct event;
struct evdns_getaddrinfo_request;

namespace OrvHttp2Client {

class Http2Client;

/** Body bytes not yet taken by nghttp2, as the pieces the owner posted: appending and taking cost O(1)
 * per byte, whatever is queued. */
class SendBuffer {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  /** Keeps the bytes themselves (moved from data). */
  void Append(std::vector<uint8_t> &&data);
  /** Copies count (<= Size()) bytes from the front into out and drops them. */
  void Take(uint8_t *out, size_t count);

 private:
  std::deque<std::vector<uint8_t>> pieces_;
  size_t front_offset_ = 0;  // bytes of the first piece already taken
  size_t size_ = 0;
};

struct Http2Stream {
  int32_t stream_id = -1;
  Http2Request *request = nullptr;
  Http2Response response;
  SendBuffer send_buffer;
  bool headers_sent = false;   // nghttp2 has opened the stream
  bool data_waiting = false;   // a DATA item is due once the HEADERS are out
  bool end_reported = false;   // the handler has heard that the server ended the stream
  bool ending = false;         // the owner ended the body: END_STREAM follows the bytes buffered
  bool end_submitted = false;  // the item that carries END_STREAM is with nghttp2
  // Received bytes the owner has not reported as used yet (a request that holds its receive window).
  size_t unconsumed = 0;
};

class Http2Connection {
 public:
  enum State { STATE_IDLE = 0, STATE_CONNECTING = 1, STATE_CONNECTED = 2 };

  /** Why a connection attempt ended without a session. */
  enum ConnectCause {
    CONNECT_H2_NOT_NEGOTIATED = 3,
    CONNECT_CLOSED = 4,
    CONNECT_PROXY_DISCONNECTED = 5,
    CONNECT_PROXY_REFUSED = 6,
    CONNECT_FAILED = 7,    // no address could be reached
    CONNECT_TIMED_OUT = 8  // resolution, connect, TLS handshake or proxy answer took too long
  };

  static constexpr uint64_t kDefaultMaxStreams = 100;

  Http2Connection(const std::string &name, Http2Client *client);
  virtual ~Http2Connection();

  Http2Connection(const Http2Connection &) = delete;
  Http2Connection &operator=(const Http2Connection &) = delete;

  /** True when this connection can take one more request. */
  bool Check(const Http2Request *request) const;
  bool Submit(Http2Request *request);
  bool Connect(const std::string &key, const evhttp_uri *uri, const evhttp_uri *proxy_uri);
  bool DoSubmit(Http2Request *request);
  /** False (nothing sent) when the request has no stream. */
  bool Send(Http2Request *request, std::vector<uint8_t> &&data);
  bool Complete(Http2Request *request, int type);
  /** The owner has used this many received bytes: the stream's and the connection's windows reopen. */
  void Consume(Http2Request *request, size_t bytes);
  /** Forgets the request without any handler call; an active stream is reset (CANCEL). */
  void Abandon(Http2Request *request);
  /** A request on this connection got no answer in time: it takes no new stream from now on. */
  void Distrust();
  /** A distrusted connection without streams drops its session: the next request connects afresh. */
  void RetireIfDistrusted();
  /** False while connecting: the close is only recorded then. */
  bool Close();
  /** The client is ending: the session goes, and every pending and active request gets
   * OnError(DISCONNECTED). */
  void Shutdown();

  const std::string &GetName() const { return name_; }
  const std::string &GetKey() const { return key_; }
  int GetState() const { return state_; }
  uint64_t GetMaxStreams() const { return max_streams_; }
  size_t GetPendingCount() const { return pending_.size(); }
  size_t GetActiveCount() const { return streams_.size(); }

  // libevent and nghttp2 callbacks (through the free functions of the source file).
  void Upgrade(bufferevent *bev);
  void ProcessEvents(bufferevent *bev, short events);
  void ProcessProxyEvents(bufferevent *bev, short events);
  void OnProxyRead(bufferevent *bev);
  void ProcessTcpEvents(bufferevent *bev, short events);
  void OnResolved(int result, struct addrinfo *addresses);
  void OnTimer();
  void OnRead(bufferevent *bev);
  void OnWrite(bufferevent *bev);
  void OnConnectComplete(ConnectCause cause);
  void OnConnectComplete(ConnectCause cause, Http2Request::ErrorCause error);
  void SendFrame(const uint8_t *data, size_t length);
  ssize_t OnSend(int32_t stream_id, uint8_t *buffer, size_t length, uint32_t *data_flags,
                 nghttp2_data_source *source);
  void OnFrame(const nghttp2_frame *frame);
  void OnHeaderSection(const nghttp2_frame *frame);
  void OnHeaderField(const nghttp2_frame *frame, const std::string &name, const std::string &value,
                     uint8_t flags);
  void OnDataChunk(uint8_t flags, int32_t stream_id, const uint8_t *data, size_t length);
  void OnCloseStream(int32_t stream_id, uint32_t error_code);
  void OnFrameSent(const nghttp2_frame *frame);
  void OnFrameNotSent(const nghttp2_frame *frame, int error);

 private:
  /** Submits a DATA item for the stream's buffer (or defers it until its HEADERS are out); on failure the
   * stream is failed and false returned. */
  bool SubmitData(Http2Stream *stream);
  /**
   * END_STREAM for each ending stream whose body items are all out, each in an item of its own (an item
   * submitted without the flag cannot carry it). True when one was submitted.
   */
  bool SubmitEnds();
  /** An ending stream is over (closed, failed or reset): its owner hears OnComplete, not an error. */
  void FinishEnding(Http2Request *request, Http2Request::CompletionCause cause);
  /** Forgets the stream, resets it with h2_error and tells its handler cause. */
  void FailStream(int32_t stream_id, Http2Request::ErrorCause cause, uint32_t h2_error);
  void CloseConnection();
  void DeleteSession();
  /** Ends the session (if any) and fails every pending and active request with cause. */
  void FailConnection(Http2Request::ErrorCause cause);
  /** After the session's last exchange: when it wants nothing more, drop it so the next request reconnects.
   */
  void CheckSessionDone();
  bool SendSession();
  /** TCP is up (to the server, or through the proxy's tunnel): TLS handshake, or HTTP/2 at once. */
  void StartTransport();
  void TryNextAddress();
  /** The address being tried failed for |reason|: kept for the failure reason of the whole attempt. */
  void NoteAddressFailure(const std::string &reason);
  /** What a TLS or socket error on the connection's bufferevent came from, in one line. */
  std::string DescribeTransportError(bufferevent *bev) const;
  void FreeBufferevent();
  enum TimerKind {
    TIMER_NONE,
    TIMER_CONNECT,
    TIMER_TLS,
    TIMER_PROXY,
    TIMER_PING_IDLE,
    TIMER_PING_ACK,
    TIMER_REUSE_PING_ACK
  };
  /** One timer serves each phase in turn; 0 ms leaves it off. */
  void ArmTimer(TimerKind kind, uint32_t milliseconds);
  void DisarmTimer();
  /** Idle and quiet for longer than the setting: the next request waits for a PING ACK first. */
  bool NeedsReusePing() const;
  /** PINGs the idle session; the pending requests go out on its ACK. False when the PING could not go. */
  bool StartReusePing();
  /** The ACK came: the requests held for it are submitted. */
  void FinishReusePing();
  /** The idle session did not prove alive: dropped, and the requests held for it go to a fresh connection. */
  void Reconnect(const char *why);
  /** With streams open on a live session, watches for silence from the server. */
  void EnsureKeepalive();
  Http2Stream *FindStream(int32_t stream_id);
  /** Tells nghttp2 that |bytes| received on the stream have been used, so its windows may reopen. */
  void ReturnWindow(int32_t stream_id, size_t bytes);
  /** A stream that is going: whatever its owner still holds of the window goes back to the connection. */
  void ReleaseWindow(Http2Stream &stream);

  std::string name_;
  Http2Client *client_;
  std::string key_;
  std::string host_;
  int32_t port_ = -1;
  std::list<Http2Request *> pending_;
  std::map<int32_t, Http2Stream> streams_;
  bool ends_pending_ = false;  // an ending stream still waits for its END_STREAM item
  // The socket bufferevent while connecting (and talking to a proxy), then the TLS layer over it.
  bufferevent *bev_ = nullptr;
  // The frames of one nghttp2_session_send, written to the bufferevent as one piece: one TLS record and
  // one write for them all, where each frame written alone took its own.
  std::vector<uint8_t> frames_out_;
  // The TLS layer is put on the socket once TCP (or the proxy's tunnel) is up; the handle waits here.
  SSL *pending_ssl_ = nullptr;
  bool tls_ = false;
  bool proxy_ = false;
  std::string connect_host_;  // bare name or address actually connected to: the server's or the proxy's
  int connect_port_ = -1;
  struct Address {
    sockaddr_storage storage;
    socklen_t length;
  };
  std::vector<Address> addresses_;  // resolved, tried in order
  size_t next_address_ = 0;
  std::string address_text_;      // the address being tried, for the log
  std::string address_failures_;  // each address tried in this attempt and why it failed
  // Why the connection (or its attempt) failed, for the requests FailConnection fails; then cleared.
  std::string failure_reason_;
  Http2Request::ErrorCause connect_error_ = Http2Request::NETWORK_ERROR;  // of the last address tried
  bool resolving_ = false;
  evdns_getaddrinfo_request *dns_request_ = nullptr;
  event *timer_ = nullptr;
  TimerKind timer_kind_ = TIMER_NONE;
  uint64_t last_frame_ms_ = 0;  // monotonic time of the last bytes from the server
  nghttp2_session *session_ = nullptr;
  bool close_requested_ = false;
  bool proving_ = false;     // a PING proves the idle session before the pending requests go out
  bool distrusted_ = false;  // the owner saw a request fail on it: no new stream
  int state_ = STATE_IDLE;
  uint64_t max_streams_ = kDefaultMaxStreams;
  std::string proxy_authorization_;  // never logged
};

}  // namespace OrvHttp2Client

#endif
