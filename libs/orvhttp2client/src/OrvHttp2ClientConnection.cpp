/*
 * Runs one HTTP/2 client connection on libevent: it resolves the host, tries the addresses in
 * turn, opens a CONNECT tunnel and a TLS layer where needed, and then drives an nghttp2 session.
 * Requests wait in pending_ until Upgrade has built the session; DoSubmit then opens a stream for
 * each and lists it in streams_ by its id. Outgoing work is submitted to nghttp2 first and reaches
 * the socket through SendSession, while OnRead feeds received bytes to the session, whose
 * callbacks reach the handlers. One timer with a kind serves the connect, proxy, handshake and
 * PING deadlines. A lost connection ends in FailConnection, which tears it down before telling the
 * requests, because a handler may post new work at once.
 */
#include "OrvHttp2ClientConnection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "orvaws/OrvAwsRedact.h"
#include "orvhttp2client/OrvHttp2Client.h"

namespace OrvHttp2Client {

namespace {

const char kLogFile[] = "libs/orvhttp2client/src/OrvHttp2ClientConnection.cpp";

// Every frame logs at DEBUG; a line its source would drop is not even formatted.
#define H2C_LOG(prio, ...)                                        \
  do {                                                            \
    apt_log_source_t *h2c_source = client_->GetLogSource();       \
    if (!h2c_source || (prio) <= h2c_source->priority) {          \
      apt_log(h2c_source, kLogFile, __LINE__, prio, __VA_ARGS__); \
    }                                                             \
  } while (0)

// The functions below are plain C entry points; arg is the connection itself, so whatever holds
// such a pointer (bufferevent, resolver request, timer) has to be released before the connection
// goes. The destructor sees to that.
void ReadCallback(bufferevent *bev, void *arg) {
  static_cast<Http2Connection *>(arg)->OnRead(bev);
}
void WriteCallback(bufferevent *bev, void *arg) {
  static_cast<Http2Connection *>(arg)->OnWrite(bev);
}
void EventCallback(bufferevent *bev, short events, void *arg) {
  static_cast<Http2Connection *>(arg)->ProcessEvents(bev, events);
}
// Serves a socket only until it is connected; ProcessTcpEvents then passes it to the proxy
// callbacks or to StartTransport.
void TcpEventCallback(bufferevent *bev, short events, void *arg) {
  static_cast<Http2Connection *>(arg)->ProcessTcpEvents(bev, events);
}
// May run inside evdns_getaddrinfo itself, before Connect has stored the request handle.
void ResolveCallback(int result, evutil_addrinfo *addresses, void *arg) {
  static_cast<Http2Connection *>(arg)->OnResolved(result, addresses);
}
// There is a single timer event; timer_kind_ tells OnTimer which deadline has passed.
void TimerCallback(evutil_socket_t, short, void *arg) {
  static_cast<Http2Connection *>(arg)->OnTimer();
}
void ProxyReadCallback(bufferevent *bev, void *arg) {
  static_cast<Http2Connection *>(arg)->OnProxyRead(bev);
}
void ProxyEventCallback(bufferevent *bev, short events, void *arg) {
  static_cast<Http2Connection *>(arg)->ProcessProxyEvents(bev, events);
}

// Reports the full length as sent each time: SendFrame merely appends to frames_out_, so nghttp2
// is not left with a partly written frame.
ssize_t Nghttp2SendCallback(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data) {
  static_cast<Http2Connection *>(user_data)->SendFrame(data, length);
  return static_cast<ssize_t>(length);
}
// Returning 0 lets nghttp2 go on. Most other values would abort the send or receive call that is
// running, so failures are handled within the connection and not reported from these callbacks.
int Nghttp2FrameRecvCallback(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnFrame(frame);
  return 0;
}
int Nghttp2BeginHeadersCallback(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnHeaderSection(frame);
  return 0;
}
// The name and value buffers belong to nghttp2 and are promised only for this call, so they are
// copied by their explicit lengths.
int Nghttp2HeaderCallback(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                          const uint8_t *value, size_t valuelen, uint8_t flags, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnHeaderField(
      frame, std::string(reinterpret_cast<const char *>(name), namelen),
      std::string(reinterpret_cast<const char *>(value), valuelen), flags);
  return 0;
}
// nghttp2 may call this several times for one DATA frame, so a chunk need not be a whole frame.
int Nghttp2DataChunkRecvCallback(nghttp2_session *, uint8_t flags, int32_t stream_id, const uint8_t *data,
                                 size_t len, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnDataChunk(flags, stream_id, data, len);
  return 0;
}
int Nghttp2StreamCloseCallback(nghttp2_session *, int32_t stream_id, uint32_t error_code, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnCloseStream(stream_id, error_code);
  return 0;
}
int Nghttp2FrameSendCallback(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnFrameSent(frame);
  return 0;
}
int Nghttp2FrameNotSendCallback(nghttp2_session *, const nghttp2_frame *frame, int error, void *user_data) {
  static_cast<Http2Connection *>(user_data)->OnFrameNotSent(frame, error);
  return 0;
}
// source->ptr is the connection set in SubmitData and SubmitEnds. The stream is looked up by id at
// each call, so nghttp2 holds no pointer into streams_ that an erase could leave dangling.
ssize_t DataProviderCallback(nghttp2_session *, int32_t stream_id, uint8_t *buf, size_t length,
                             uint32_t *data_flags, nghttp2_data_source *source, void *) {
  return static_cast<Http2Connection *>(source->ptr)->OnSend(stream_id, buf, length, data_flags, source);
}

// Largest flow-control window HTTP/2 allows.
constexpr uint32_t kMaxWindow = 0x7fffffff;

// Steady time, so a change of the wall clock neither triggers nor delays the PING decisions, which
// subtract two of these values.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// "[::1]" (as a URI writes an IPv6 literal) to "::1"; anything else as it is.
// A protocol name the server chose, fit for a log line: bytes outside printable ASCII become '?'.
std::string EscapedProtocol(const unsigned char *proto, unsigned int length) {
  // Goes by length because the name has no terminator. The bytes 68 32 0a come out as "h2?".
  std::string out;
  for (unsigned int i = 0; i < length; ++i)
    out += proto[i] >= 0x20 && proto[i] < 0x7f ? static_cast<char>(proto[i]) : '?';
  return out;
}

// Sockets and certificate checks want an IPv6 literal bare, while the CONNECT line needs the
// brackets, so Connect keeps both forms. The size test comes first because front() and back() are
// undefined on an empty string.
std::string Unbracket(const std::string &host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// inet_pton accepts a bare numeric address and nothing around it, so the host must have been
// through Unbracket: "::1" passes, "[::1]" and a server name do not.
bool IsIpLiteral(const std::string &host) {
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The 0 leaves a plus sign as it is. The size is used rather than strlen because %00 may put a NUL
// inside the text. The decoded copy can be a password, so it is wiped before it is freed; when
// decoding fails the result is empty.
std::string UriDecode(const std::string &text) {
  size_t size = 0;
  char *decoded = evhttp_uridecode(text.c_str(), 0, &size);
  if (!decoded) return std::string();
  std::string result(decoded, size);
  OPENSSL_cleanse(decoded, size);
  free(decoded);
  return result;
}

// "user:password" (percent-encoded, as in a URI) to the value of a Basic authorization field.
std::string BasicCredentials(const char *userinfo) {
  std::string raw(userinfo);
  // The split comes before the decoding, so a colon written as %3A does not separate the two
  // parts. Without a literal colon the password is empty: "user" becomes "user:".
  size_t colon = raw.find(':');
  std::string plain = colon == std::string::npos
                          ? UriDecode(raw) + ":"
                          : UriDecode(raw.substr(0, colon)) + ":" + UriDecode(raw.substr(colon + 1));
  // Base64 gives four characters for every three bytes begun, and EVP_EncodeBlock adds a NUL. For
  // the 5 bytes of "user:" that is 4 * ((5 + 2) / 3) + 1 = 9 with integer division; the resize
  // below then keeps the 8 characters reported.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]),
                      reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Both strings hold the credentials in the clear. Neither is empty, so taking the first element
  // is valid: plain has at least the colon, and Connect passes only non-empty userinfo.
  OPENSSL_cleanse(&plain[0], plain.size());
  OPENSSL_cleanse(&raw[0], raw.size());
  return "Basic " + encoded;
}

// clear() alone would leave the bytes in the string's buffer, and unlike a plain memset,
// OPENSSL_cleanse is not optimised away.
void WipeString(std::string &secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

// Status code of an HTTP/1.x status line, or -1.
int ParseStatusLine(const std::string &head) {
  if (head.compare(0, 5, "HTTP/") != 0) return -1;
  size_t space = head.find(' ');
  // Three digits have to follow the first space. In "HTTP/1.1 200 OK" the space is at 8, so
  // positions 9 to 11 are read and give 200.
  if (space == std::string::npos || space + 4 > head.size()) return -1;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace

// Takes the vector over without copying its bytes. Empty ones are dropped, so each queued piece
// holds at least one byte.
void SendBuffer::Append(std::vector<uint8_t> &&data) {
  if (data.empty()) return;
  size_ += data.size();
  pieces_.push_back(std::move(data));
}

// The caller must not ask for more than Size(), since front() on an empty queue is undefined;
// OnSend keeps to that. With pieces of 3 and 5 bytes, Take(4) copies the first piece whole and
// drops it, then copies one byte of the second, leaving front_offset_ at 1 and Size() at 4.
void SendBuffer::Take(uint8_t *out, size_t count) {
  size_ -= count;
  while (count > 0) {
    std::vector<uint8_t> &front = pieces_.front();
    size_t n = std::min(count, front.size() - front_offset_);
    memcpy(out, front.data() + front_offset_, n);
    out += n;
    count -= n;
    front_offset_ += n;
    if (front_offset_ == front.size()) {
      pieces_.pop_front();
      front_offset_ = 0;
    }
  }
}

// The client must outlive the connection: the log macro and the settings go through it, in the
// destructor too.
Http2Connection::Http2Connection(const std::string &name, Http2Client *client)
    : name_(name), client_(client) {}

// Frees whatever could still call back into this object. Requests still listed are not told from
// here, so Shutdown has to come first when they are to hear of the end.
Http2Connection::~Http2Connection() {
  DeleteSession();
  if (timer_) event_free(timer_);
  WipeString(proxy_authorization_);
}

// The pointer holds until that stream is erased; adding other streams does not disturb it, as
// streams_ is a std::map. Sending and calling a handler can both erase streams, so after either
// one the stream has to be looked up again.
Http2Stream *Http2Connection::FindStream(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Tells whether one more request may be placed here. Waiting requests count like open streams,
// since they will become streams: with max_streams_ at 100, 30 pending and 70 open already refuse.
bool Http2Connection::Check(const Http2Request *) const {
  H2C_LOG(APT_PRIO_DEBUG,
          "Check connection [%s] state [%d] pending streams [%d] active streams [%d] max streams [%d] <%s>",
          key_.c_str(), state_, static_cast<int>(pending_.size()), static_cast<int>(streams_.size()),
          static_cast<int>(max_streams_), name_.c_str());
  if (distrusted_) return false;
  // A session that has been told to go away takes no new stream; the request goes to another connection.
  if (state_ == STATE_CONNECTED && session_ && !nghttp2_session_check_request_allowed(session_)) return false;
  return pending_.size() + streams_.size() < max_streams_;
}

// Acts by state: an idle connection starts connecting, one that is connecting or being proved just
// queues, and a live session opens the stream at once. A request that already has a connection is
// turned down without a word to its handler, whereas a failed DoSubmit is reported through
// OnError.
bool Http2Connection::Submit(Http2Request *request) {
  if (request->GetConnection()) return false;
  request->SetConnection(this);
  if (state_ == STATE_IDLE) {
    // Queued first: the attempt may already fail (or fail over to its last address) inside Connect.
    pending_.push_back(request);
    if (!Connect(request->GetKey(), request->GetParsedUri(), request->GetParsedProxyUri())) {
      // Nothing would ever retry it: tell the owner now.
      OnConnectComplete(CONNECT_FAILED, Http2Request::NETWORK_ERROR);
    }
    return true;
  }
  // While proving_ is set, the fate of the PING decides: FinishReusePing submits the queue on this
  // session, Reconnect carries it over to a new one.
  if (state_ == STATE_CONNECTING || proving_) {
    pending_.push_back(request);
    return true;
  }
  if (NeedsReusePing()) {
    // Queued before the PING is sent, because a failed send goes straight to Reconnect, which
    // takes its target from the front of pending_.
    pending_.push_back(request);
    StartReusePing();
    return true;
  }
  if (!DoSubmit(request)) {
    request->GetHandler()->OnError(request, Http2Request::SUBMIT_FAILED);
    return false;
  }
  return SendSession();
}

// nghttp2 pulls whatever is ready through the callbacks (OnSend, SendFrame, OnFrameSent,
// OnFrameNotSent), and these may erase streams and call handlers, so stream pointers do not
// survive this call. The frames are gathered in frames_out_ and written as one block. False means
// that there is no session or that nghttp2 failed; the caller decides whether to fail the
// connection.
bool Http2Connection::SendSession() {
  if (!session_) return false;
  int rv = nghttp2_session_send(session_);
  // A drained body item is released only once its last frame is out: END_STREAM goes after that.
  if (rv == 0 && ends_pending_ && SubmitEnds()) rv = nghttp2_session_send(session_);
  // Frames handed over before a failure go out as they would have one by one.
  if (!frames_out_.empty()) {
    if (bev_) bufferevent_write(bev_, frames_out_.data(), frames_out_.size());
    frames_out_.clear();
    // Room for the usual few frames stays; a rare large send's does not.
    if (frames_out_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(frames_out_);
  }
  if (rv != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Could not send: %s <%s>", nghttp2_strerror(rv), name_.c_str());
    return false;
  }
  return true;
}

// Starts an attempt and normally returns before its outcome is known. False means that it could
// not begin, and the caller then has to call OnConnectComplete, which also frees a TLS handle
// already made. After true the outcome arrives through Upgrade or OnConnectComplete, possibly
// already inside this call when the resolver answers at once.
bool Http2Connection::Connect(const std::string &key, const evhttp_uri *uri, const evhttp_uri *proxy_uri) {
  key_ = key;
  H2C_LOG(APT_PRIO_INFO, "Create HTTP/2 connection [%s] <%s>", key_.c_str(), name_.c_str());
  if (!uri) return false;
  const char *scheme = evhttp_uri_get_scheme(uri);
  const char *host = evhttp_uri_get_host(uri);
  if (!scheme || !host) return false;

  // Left set, the first flag would make Upgrade close the new connection, and the second would
  // make Check refuse requests for it.
  close_requested_ = false;
  distrusted_ = false;
  // As written in the URI (an IPv6 literal keeps its brackets) for CONNECT; bare for sockets and TLS.
  host_ = host;
  std::string bare_host = Unbracket(host_);
  proxy_ = proxy_uri != nullptr;
  if (strcasecmp(scheme, "https") == 0) {
    tls_ = true;
    // libevent reports -1 when the URI names no port.
    port_ = evhttp_uri_get_port(uri) < 0 ? 443 : evhttp_uri_get_port(uri);
    SSL_CTX *ctx = client_->GetSslContext();
    if (!ctx) {
      H2C_LOG(APT_PRIO_WARNING,
              "Failed to create HTTPS connection: OpenSSL context is not available for <%s>", name_.c_str());
      return false;
    }
    SSL *ssl = SSL_new(ctx);
    if (!ssl) {
      H2C_LOG(APT_PRIO_WARNING, "Failed to create new OpenSSL handle for <%s>", name_.c_str());
      ERR_clear_error();
      return false;
    }
    // Server names go into SNI and the host check; an address literal is matched against the
    // certificate's IP entries instead (SNI carries no addresses).
    if (IsIpLiteral(bare_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare_host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, bare_host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, bare_host.c_str());
    }
    // With peer verification on, a bad chain or a name that does not match stops the handshake,
    // and DescribeTransportError then finds the verification result on this handle.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // Frees a handle from an attempt that did not get as far as TLS. From here pending_ssl_ owns
    // the new one until StartTransport gives it to the bufferevent.
    if (pending_ssl_) SSL_free(pending_ssl_);
    pending_ssl_ = ssl;
  } else if (strcasecmp(scheme, "http") == 0) {
    tls_ = false;
    port_ = evhttp_uri_get_port(uri) < 0 ? 80 : evhttp_uri_get_port(uri);
  } else {
    return false;
  }

  // Where to dial is kept apart from host_ and port_: with a proxy these two name the proxy, while
  // CONNECT goes on naming the target.
  connect_host_ = bare_host;
  connect_port_ = port_;
  if (proxy_uri) {
    const char *proxy_host = evhttp_uri_get_host(proxy_uri);
    if (!proxy_host || !*proxy_host) {
      H2C_LOG(APT_PRIO_WARNING, "Failed to get host for <%s>", name_.c_str());
      return false;
    }
    connect_host_ = Unbracket(proxy_host);
    connect_port_ = evhttp_uri_get_port(proxy_uri);
    // A proxy URI without a port takes its default from the target's scheme: 443 for https, 80 for
    // http.
    if (connect_port_ < 0) connect_port_ = tls_ ? 443 : 80;
    // Old credentials go first, so that a proxy URI without userinfo does not send those of an
    // earlier attempt.
    WipeString(proxy_authorization_);
    const char *userinfo = evhttp_uri_get_userinfo(proxy_uri);
    if (userinfo && *userinfo) proxy_authorization_ = BasicCredentials(userinfo);
  }

  // Set before the resolver is asked, because OnResolved may be called inside that request and
  // drops an answer that comes in any other state.
  state_ = STATE_CONNECTING;
  failure_reason_.clear();
  address_failures_.clear();
  addresses_.clear();
  next_address_ = 0;
  // Holds the cause of the latest failed address; this start value is what gets reported when the
  // list has no usable address.
  connect_error_ = Http2Request::NETWORK_ERROR;
  // The connect timer covers the name resolution too.
  ArmTimer(TIMER_CONNECT, client_->GetSettings().connect_timeout_ms);
  evutil_addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Asks for IPv4 and IPv6 addresses alike; they are tried in the order the resolver returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  std::string service = std::to_string(connect_port_);
  if (client_->GetDnsBase()) {
    // Set before the call: OnResolved clears it, so the test below can tell an answer given inside
    // the call from a request still running.
    resolving_ = true;
    evdns_getaddrinfo_request *request = evdns_getaddrinfo(client_->GetDnsBase(), connect_host_.c_str(),
                                                           service.c_str(), &hints, ResolveCallback, this);
    // Literals and cached names are answered inside the call, which then returns no request.
    if (resolving_) dns_request_ = request;
  } else {
    evutil_addrinfo *result = nullptr;
    // This resolver blocks the loop thread until it has an answer. On failure result stays null,
    // which OnResolved accepts.
    int rv = evutil_getaddrinfo(connect_host_.c_str(), service.c_str(), &hints, &result);
    OnResolved(rv, result);
  }
  return true;
}

// Owns the address list and has to free it on each path. A cancelled request, or an answer that
// arrives when no connect is under way, is dropped without touching the waiting requests.
void Http2Connection::OnResolved(int result, evutil_addrinfo *addresses) {
  resolving_ = false;
  dns_request_ = nullptr;
  if (result == EVUTIL_EAI_CANCEL) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  if (state_ != STATE_CONNECTING) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  if (result != 0 || !addresses) {
    // The waiting requests carry the reason to their owners' own WARNING.
    failure_reason_ = "name resolution of [" + connect_host_ + "] failed: " + evutil_gai_strerror(result);
    H2C_LOG(APT_PRIO_INFO, "Name resolution of [%s] failed: %s <%s>", connect_host_.c_str(),
            evutil_gai_strerror(result), name_.c_str());
    if (addresses) evutil_freeaddrinfo(addresses);
    OnConnectComplete(CONNECT_FAILED, Http2Request::NETWORK_ERROR);
    return;
  }
  for (evutil_addrinfo *ai = addresses; ai; ai = ai->ai_next) {
    // An entry with no address, or one too large for the storage it is copied into, is skipped. If
    // none remains, TryNextAddress reports the failure.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<socklen_t>(ai->ai_addrlen);
    addresses_.push_back(address);
  }
  evutil_freeaddrinfo(addresses);
  TryNextAddress();
}

// Takes the next address, moving next_address_ past it so that it is not tried twice, and returns
// once a connect is under way. ProcessTcpEvents and OnTimer call again when that address fails. At
// the end of the list the attempt fails with the reasons of the addresses tried, but with the
// cause of the last: one refused and then one timed out gives TIMED_OUT.
void Http2Connection::TryNextAddress() {
  event_base *base = client_->GetEventBase();
  while (next_address_ < addresses_.size()) {
    const Address &address = addresses_[next_address_++];
    FreeBufferevent();
    char text[INET6_ADDRSTRLEN + 8] = "?";
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&address.storage);
    if (sa->sa_family == AF_INET6) {
      evutil_inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof(text));
    } else if (sa->sa_family == AF_INET) {
      evutil_inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof(text));
    }
    address_text_ = text;
    // Deferred callbacks run from the event loop and not inside the bufferevent call that causes
    // them, so a connect that fails at once does not re-enter this method. Close-on-free ties the
    // socket to bev_.
    bev_ = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!bev_) {
      H2C_LOG(APT_PRIO_WARNING, "Failed to create new bufferevent for <%s>", name_.c_str());
      break;
    }
    bufferevent_setcb(bev_, nullptr, nullptr, TcpEventCallback, this);
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
    H2C_LOG(APT_PRIO_DEBUG, "Connect to [%s] port [%d] <%s>", address_text_.c_str(), connect_port_,
            name_.c_str());
    // Each address gets the full time again. With a setting of 5000 ms, three silent addresses
    // take 15 s, on top of the name resolution.
    ArmTimer(TIMER_CONNECT, client_->GetSettings().connect_timeout_ms);
    if (bufferevent_socket_connect(bev_, const_cast<sockaddr *>(sa), static_cast<int>(address.length)) == 0) {
      return;
    }
    // Read at once, because logging or freeing may change the thread's last socket error.
    const int error = EVUTIL_SOCKET_ERROR();
    H2C_LOG(APT_PRIO_INFO, "Failed to connect to [%s] port [%d] <%s>", address_text_.c_str(), connect_port_,
            name_.c_str());
    NoteAddressFailure(evutil_socket_error_to_string(error));
    connect_error_ = Http2Request::NETWORK_ERROR;
  }
  FreeBufferevent();
  if (!address_failures_.empty()) {
    failure_reason_ = std::string(proxy_ ? "connect to proxy [" : "connect to [") + connect_host_ +
                      "] port [" + std::to_string(connect_port_) + "] failed: " + address_failures_;
  }
  OnConnectComplete(CONNECT_FAILED, connect_error_);
}

void Http2Connection::ProcessTcpEvents(bufferevent *bev, short events) {
  // Ignores an event from a bufferevent that has since been replaced by the next address's.
  if (bev != bev_ || state_ != STATE_CONNECTING) return;
  if (events & BEV_EVENT_CONNECTED) {
    // Ends the connect deadline; the proxy's answer and the TLS handshake each get their own.
    DisarmTimer();
    if (proxy_) {
      H2C_LOG(APT_PRIO_INFO, "Proxy connected <%s>", name_.c_str());
      bufferevent_setcb(bev, ProxyReadCallback, nullptr, ProxyEventCallback, this);
      evbuffer *out = bufferevent_get_output(bev);
      // host_ is as the URI wrote it, so an IPv6 literal keeps the brackets the authority form needs.
      evbuffer_add_printf(out, "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n", host_.c_str(), port_,
                          host_.c_str(), port_);
      if (!proxy_authorization_.empty()) {
        evbuffer_add_printf(out, "Proxy-Authorization: %s\r\n", proxy_authorization_.c_str());
      }
      evbuffer_add(out, "\r\n", 2);
      ArmTimer(TIMER_PROXY, client_->GetSettings().proxy_answer_timeout_ms);
      return;
    }
    StartTransport();
    return;
  }
  // Refused, unreachable or reset: the next address may do better.
  int error = EVUTIL_SOCKET_ERROR();
  H2C_LOG(APT_PRIO_INFO, "Connect to [%s] port [%d] failed: %s <%s>", address_text_.c_str(), connect_port_,
          evutil_socket_error_to_string(error), name_.c_str());
  NoteAddressFailure(evutil_socket_error_to_string(error));
  connect_error_ = Http2Request::NETWORK_ERROR;
  TryNextAddress();
}

// Needs bev_ connected to the target, directly or through the tunnel. Plain http has nothing more
// to negotiate and is upgraded here; with TLS the upgrade waits until the filter reports
// BEV_EVENT_CONNECTED to ProcessEvents.
void Http2Connection::StartTransport() {
  if (!tls_) {
    H2C_LOG(APT_PRIO_INFO, "Connected <%s>", name_.c_str());
    // HTTP/2 with prior knowledge straight on the socket; bytes a proxy passed on are read at once.
    bufferevent *bev = bev_;
    bufferevent_setcb(bev, ReadCallback, WriteCallback, EventCallback, this);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    Upgrade(bev);
    // Upgrade may have failed the connection and freed bev, hence the comparison before bev is
    // used. Bytes that came in along with the proxy's answer already sit in the input buffer and
    // would raise no read event of their own.
    if (bev_ == bev && session_ && evbuffer_get_length(bufferevent_get_input(bev)) > 0) OnRead(bev);
    return;
  }
  // The TLS layer reads through the socket bufferevent, so whatever a proxy passed on after its answer
  // reaches the handshake; freeing the layer frees the socket bufferevent and the handle.
  bufferevent *tls =
      bufferevent_openssl_filter_new(client_->GetEventBase(), bev_, pending_ssl_, BUFFEREVENT_SSL_CONNECTING,
                                     BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (!tls) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to create new OpenSSL bufferevent for <%s>", name_.c_str());
    OnConnectComplete(CONNECT_FAILED, Http2Request::NETWORK_ERROR);
    return;
  }
  // The filter owns the handle now; left set, it would be freed a second time by DeleteSession.
  pending_ssl_ = nullptr;
  bev_ = tls;
  // A peer that closes its socket without a TLS close_notify is then reported as end of file and
  // not as an error.
  bufferevent_openssl_set_allow_dirty_shutdown(tls, 1);
  bufferevent_setcb(tls, ReadCallback, WriteCallback, EventCallback, this);
  bufferevent_enable(tls, EV_READ | EV_WRITE);
  ArmTimer(TIMER_TLS, client_->GetSettings().tls_timeout_ms);
}

// Covers the time between sending CONNECT and the proxy's answer; StartTransport installs other
// callbacks once the tunnel stands.
void Http2Connection::ProcessProxyEvents(bufferevent *, short events) {
  H2C_LOG(APT_PRIO_INFO, "Proxy disconnected <%s>", name_.c_str());
  if (state_ != STATE_CONNECTING) return;
  failure_reason_ = "proxy [" + connect_host_ + "] port [" + std::to_string(connect_port_) +
                    "] closed the connection before answering CONNECT";
  // A proxy that hangs up on us is a lost proxy; a socket error is a network error.
  if (events & BEV_EVENT_EOF) {
    // The single-argument form turns this cause into DISCONNECTED, where the other branch states
    // NETWORK_ERROR.
    OnConnectComplete(CONNECT_PROXY_DISCONNECTED);
  } else {
    OnConnectComplete(CONNECT_PROXY_DISCONNECTED, Http2Request::NETWORK_ERROR);
  }
}

void Http2Connection::OnProxyRead(bufferevent *bev) {
  if (state_ != STATE_CONNECTING) return;
  evbuffer *in = bufferevent_get_input(bev);
  // The answer ends with its header block; anything after it is already the tunnel's.
  evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
  // The answer may come in pieces. What has arrived stays in the buffer and is searched again at
  // the next read, with TIMER_PROXY still limiting the wait.
  if (end.pos < 0) return;
  DisarmTimer();
  // Takes the head together with its empty line and nothing beyond: for "HTTP/1.1 200 OK" the
  // match is at 15, so 19 bytes are removed and the rest stays for StartTransport.
  size_t head_size = static_cast<size_t>(end.pos) + 4;
  std::string head(head_size, '\0');
  evbuffer_remove(in, &head[0], head_size);
  int status = ParseStatusLine(head);
  // A malformed status line gives -1, which fails this test too and so counts as a refusal.
  if (status < 200 || status > 299) {
    failure_reason_ = "proxy [" + connect_host_ + "] port [" + std::to_string(connect_port_) +
                      "] refused the tunnel to [" + host_ + ":" + std::to_string(port_) + "] with status [" +
                      std::to_string(status) + "]";
    H2C_LOG(APT_PRIO_INFO, "Proxy refused the tunnel to [%s:%d] with status [%d] <%s>", host_.c_str(), port_,
            status, name_.c_str());
    OnConnectComplete(CONNECT_PROXY_REFUSED);
    return;
  }
  H2C_LOG(APT_PRIO_INFO, "Proxy tunnel to [%s:%d] established <%s>", host_.c_str(), port_, name_.c_str());
  // The tunnel stands, so the credentials have done their work; a later Connect derives them again
  // from the proxy URI.
  WipeString(proxy_authorization_);
  StartTransport();
}

// Handles the events of the transport that carries HTTP/2. CONNECTED means that the TLS handshake
// is complete; a plain connection was upgraded in StartTransport already. For a failure, the cause
// and the reason text are worked out before the teardown, because that frees the bufferevent they
// are read from.
void Http2Connection::ProcessEvents(bufferevent *bev, short events) {
  if (events & BEV_EVENT_CONNECTED) {
    DisarmTimer();
    H2C_LOG(APT_PRIO_INFO, "Connected <%s>", name_.c_str());
    Upgrade(bev);
    return;
  }
  Http2Request::ErrorCause cause;
  if (events & BEV_EVENT_EOF) {
    H2C_LOG(APT_PRIO_INFO, "Disconnected <%s>", name_.c_str());
    // Before the connection is up (a refused connect surfaces as end of file through the TLS layer, as
    // does a peer that hangs up in the handshake) it is a failed connect.
    cause = state_ == STATE_CONNECTING ? Http2Request::NETWORK_ERROR : Http2Request::DISCONNECTED;
    failure_reason_ = state_ == STATE_CONNECTING
                          ? "[" + host_ + "] port [" + std::to_string(port_) +
                                "] closed the connection during the TLS handshake"
                          : "[" + host_ + "] port [" + std::to_string(port_) + "] closed the connection";
  } else if (events & BEV_EVENT_ERROR) {
    // One line for the owner's WARNING: the certificate's verification result when that is what failed,
    // else the TLS layer's own errors, else the socket's.
    failure_reason_ = DescribeTransportError(bev);
    H2C_LOG(APT_PRIO_WARNING, "Network error <%s>", name_.c_str());
    H2C_LOG(APT_PRIO_INFO, "%s <%s>", failure_reason_.c_str(), name_.c_str());
    cause = Http2Request::NETWORK_ERROR;
    int dns_error = bufferevent_socket_get_dns_error(bev);
    if (dns_error) {
      H2C_LOG(APT_PRIO_INFO, "Name resolution failed: %s <%s>", evutil_gai_strerror(dns_error),
              name_.c_str());
    }
  } else if (events & BEV_EVENT_TIMEOUT) {
    H2C_LOG(APT_PRIO_WARNING, "Timed out <%s>", name_.c_str());
    failure_reason_ = "[" + host_ + "] port [" + std::to_string(port_) + "] timed out";
    cause = Http2Request::TIMED_OUT;
  } else {
    return;
  }
  if (proving_ && streams_.empty()) {
    // The idle session died under the PING that was to prove it: the held requests are not its to fail.
    const std::string reason = failure_reason_;
    failure_reason_.clear();
    Reconnect(reason.c_str());
    return;
  }
  FailConnection(cause);
}

// Builds one comma-separated list for the final message, in the form "[first] Connection refused,
// [second] timed out after [5000 ms]".
void Http2Connection::NoteAddressFailure(const std::string &reason) {
  if (!address_failures_.empty()) address_failures_ += ", ";
  address_failures_ += "[" + address_text_ + "] " + reason;
}

// Takes the TLS errors off the bufferevent's queue one at a time until it yields 0, so a second
// call would not find them again. Has to run while the bufferevent still exists.
std::string Http2Connection::DescribeTransportError(bufferevent *bev) const {
  const std::string peer = "[" + host_ + "] port [" + std::to_string(port_) + "]";
  std::string tls_errors;
  unsigned long ssl_error;
  while ((ssl_error = bufferevent_get_openssl_error(bev)) != 0) {
    // libevent files SSL_get_error()'s own code among OpenSSL's: it has no library and says nothing.
    if (ERR_GET_LIB(ssl_error) == 0) continue;
    char text[256];
    ERR_error_string_n(ssl_error, text, sizeof(text));
    if (!tls_errors.empty()) tls_errors += "; ";
    tls_errors += text;
  }
  SSL *ssl = tls_ ? bufferevent_openssl_get_ssl(bev) : nullptr;
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    return "TLS certificate of " + peer + " not accepted: " + X509_verify_cert_error_string(verify);
  }
  if (!tls_errors.empty()) return "TLS with " + peer + " failed: " + tls_errors;
  // May be 0 when no socket call failed; the message then ends without a detail.
  const int error = EVUTIL_SOCKET_ERROR();
  return "connection to " + peer + " failed" +
         (error ? std::string(": ") + evutil_socket_error_to_string(error) : std::string());
}

// Takes the connection down, leaves it idle and tells the requests that are still owed an answer.
// With no request listed it simply closes, which is how RetireIfDistrusted uses it. The handlers
// may start a new Connect on this very object, so the loops below work on local lists and a local
// reason.
void Http2Connection::FailConnection(Http2Request::ErrorCause cause) {
  std::string reason;
  // Swapped out so that a Connect started by a handler cannot clear the text while it is in use,
  // and so that it does not linger for an unrelated failure.
  reason.swap(failure_reason_);
  DeleteSession();
  state_ = STATE_IDLE;
  close_requested_ = false;
  proving_ = false;
  distrusted_ = false;
  // Taken out first: the handlers may post new work, which must find the connection already idle.
  std::list<Http2Request *> pending;
  pending.swap(pending_);
  std::map<int32_t, Http2Stream> streams;
  streams.swap(streams_);
  for (Http2Request *request : pending) {
    request->SetErrorReason(reason);
    request->GetHandler()->OnError(request, cause);
  }
  for (auto &entry : streams) {
    Http2Request *request = entry.second.request;
    // Cleared before the owner is told, so that a Send made from there does not take the request
    // for one with a live stream.
    request->SetStreamId(-1);
    // This owner has ended its side and is waiting for a completion, so it gets one with
    // STREAM_RESET in place of an error.
    if (entry.second.ending) {
      client_->FinishRequest(request, Http2Request::STREAM_RESET);
      continue;
    }
    if (entry.second.end_reported) continue;  // told already
    request->SetErrorReason(reason);
    request->GetHandler()->OnError(request, cause);
  }
}

// Turns a connected transport into an HTTP/2 session: it checks the negotiated protocol, creates
// the session, queues SETTINGS, submits the waiting requests and then sends everything together.
// On failure the connection returns to idle and the requests are told.
void Http2Connection::Upgrade(bufferevent *bev) {
  if (state_ != STATE_CONNECTING) return;
  // Close was called during the connect and could only leave this mark; it takes effect here.
  if (close_requested_) {
    OnConnectComplete(CONNECT_CLOSED);
    return;
  }
  state_ = STATE_CONNECTED;
  H2C_LOG(APT_PRIO_DEBUG, "HTTP/2 upgrade <%s>", name_.c_str());

  if (tls_) {
    const unsigned char *proto = nullptr;
    unsigned int proto_len = 0;
    SSL *ssl = bufferevent_openssl_get_ssl(bev);
    if (ssl) {
      // NPN is asked first, ALPN only if that gave nothing. Both hand out a pointer into the
      // handle and a length without a terminator, hence the comparison by length and bytes.
      SSL_get0_next_proto_negotiated(ssl, &proto, &proto_len);
      if (!proto) SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    }
    if (!proto || proto_len != 2 || memcmp(proto, "h2", 2) != 0) {
      failure_reason_ = "[" + host_ + "] port [" + std::to_string(port_) + "] did not negotiate h2 (ALPN: " +
                        (proto ? EscapedProtocol(proto, proto_len) : std::string("none")) + ")";
      H2C_LOG(APT_PRIO_WARNING, "H2 not negotiated <%s>", name_.c_str());
      OnConnectComplete(CONNECT_H2_NOT_NEGOTIATED);
      DeleteSession();
      return;
    }
  }

  // A TLS filter has no socket of its own, so the descriptor comes from the bufferevent beneath
  // it. A plain one has nothing beneath it and is used itself.
  bufferevent *socket_bev = bufferevent_get_underlying(bev);
  evutil_socket_t fd = bufferevent_getfd(socket_bev ? socket_bev : bev);
  if (fd >= 0) {
    int on = 1;
    // Keeps Nagle's algorithm from holding a small frame back until earlier data is acknowledged;
    // SendSession already joins frames that are ready together.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }

  nghttp2_session_callbacks *callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, Nghttp2SendCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Nghttp2FrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Nghttp2DataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Nghttp2StreamCloseCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Nghttp2HeaderCallback);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Nghttp2BeginHeadersCallback);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Nghttp2FrameSendCallback);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, Nghttp2FrameNotSendCallback);
  // Receive windows reopen only for bytes the owner has taken (OnDataChunk, Consume): a server that sends
  // faster than the owner reads is held by flow control rather than filling queues.
  nghttp2_option *option = nullptr;
  int rv = nghttp2_option_new(&option);
  if (rv == 0) {
    nghttp2_option_set_no_auto_window_update(option, 1);
    // The connection passed here is the user_data that the nghttp2 callbacks cast back.
    rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
  }
  // The session has copied the callback table, so the object can go whether or not the creation
  // succeeded.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Could not create H2 session: %s <%s>", nghttp2_strerror(rv), name_.c_str());
    // Keeps DeleteSession, reached through FailConnection, from deleting a session that was not
    // created.
    session_ = nullptr;
    FailConnection(Http2Request::NETWORK_ERROR);
    return;
  }

  // Responses stream audio: each stream gets its own window, and the connection one that fits all of
  // them at once (nghttp2's default 65535 bytes is shared by the whole connection).
  const Http2ClientSettings &config = client_->GetSettings();
  // The window is capped because HTTP/2 makes a SETTINGS window above 2^31 - 1 a connection error.
  nghttp2_settings_entry settings[2] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(max_streams_)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(config.stream_window_size, kMaxWindow)}};
  for (const auto &entry : settings) {
    H2C_LOG(APT_PRIO_DEBUG, "Submit H2 SETTINGS id [%d] value [%d] <%s>", static_cast<int>(entry.settings_id),
            static_cast<int>(entry.value), name_.c_str());
  }
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  // SETTINGS changes only the stream windows; the connection window starts at 65535 and grows by
  // WINDOW_UPDATE, which this call queues. A setting of 1048576 raises it by 983041. Settings of
  // 65535 or less leave the default in place.
  if (rv == 0 && config.connection_window_size > 65535) {
    rv = nghttp2_session_set_local_window_size(
        session_, NGHTTP2_FLAG_NONE, 0,
        static_cast<int32_t>(std::min(config.connection_window_size, kMaxWindow)));
  }
  if (rv != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Could not submit H2 SETTINGS: %s <%s>", nghttp2_strerror(rv), name_.c_str());
    FailConnection(Http2Request::NETWORK_ERROR);
    return;
  }
  // Counts the quiet time from now. Otherwise the first PING decision could go back to the last
  // frame of an earlier connection.
  last_frame_ms_ = NowMs();

  std::list<Http2Request *> pending;
  // Taken out first, because OnError may lead to another submit, which must not change the list
  // being walked.
  pending.swap(pending_);
  for (Http2Request *request : pending) {
    if (!DoSubmit(request)) request->GetHandler()->OnError(request, Http2Request::SUBMIT_FAILED);
  }
  if (!SendSession()) FailConnection(Http2Request::NETWORK_ERROR);
}

// Picks the error for callers that give just the connect cause: a lost proxy or a requested close
// means DISCONNECTED, the others NETWORK_ERROR.
void Http2Connection::OnConnectComplete(ConnectCause cause) {
  OnConnectComplete(cause, cause == CONNECT_PROXY_DISCONNECTED || cause == CONNECT_CLOSED
                               ? Http2Request::DISCONNECTED
                               : Http2Request::NETWORK_ERROR);
}

// Ends an attempt that did not lead to a session. The connect cause stays unnamed because the
// requests are given only the error.
void Http2Connection::OnConnectComplete(ConnectCause, Http2Request::ErrorCause error) {
  close_requested_ = false;
  CloseConnection();
  state_ = STATE_IDLE;
  // No later attempt is due, so the waiting requests learn of the failure now.
  FailConnection(error);
}

// Builds the header block, has nghttp2 open a stream and lists it. No bytes leave until the caller
// runs SendSession. After false the request has no stream, and the caller tells its handler with
// SUBMIT_FAILED.
bool Http2Connection::DoSubmit(Http2Request *request) {
  const evhttp_uri *uri = request->GetParsedUri();
  if (!uri || !session_) return false;
  const char *scheme = evhttp_uri_get_scheme(uri);
  const char *uri_path = evhttp_uri_get_path(uri);
  const char *host = evhttp_uri_get_host(uri);
  if (!scheme || !uri_path || !host) return false;
  // "https://host" has an empty path, which HTTP/2 does not allow; it means "/". The query is part of what
  // the request was signed over, and so is the port whenever the URI names one.
  std::string path = *uri_path ? uri_path : "/";
  const char *query = evhttp_uri_get_query(uri);
  if (query) path += std::string("?") + query;
  std::string authority = host;
  if (evhttp_uri_get_port(uri) >= 0) authority += ":" + std::to_string(evhttp_uri_get_port(uri));

  std::vector<nghttp2_nv> nva;
  // Stores pointers, not copies: path, authority and the request's headers must stay unchanged
  // until nghttp2_submit_headers returns. The NO_COPY flags let nghttp2 keep the pointer beyond
  // that, so they are given only for string literals.
  auto add = [&nva](const char *name, size_t namelen, const char *value, size_t valuelen, uint8_t flags) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(name)),
                             reinterpret_cast<uint8_t *>(const_cast<char *>(value)), namelen, valuelen,
                             flags});
  };
  const uint8_t kStatic = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  // HTTP/2 wants the names that begin with a colon ahead of the ordinary fields, so the request's
  // own headers are added last.
  add(":method", 7, "POST", 4, kStatic);
  add(":path", 5, path.c_str(), path.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  add(":scheme", 7, scheme, strlen(scheme), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  add(":authority", 10, authority.c_str(), authority.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  add("accept", 6, "*/*", 3, kStatic);
  for (const auto &header : request->GetHeaders()) {
    // The host already travels as :authority.
    if (header.first == "host") continue;
    add(header.first.c_str(), header.first.size(), header.second.c_str(), header.second.size(),
        NGHTTP2_NV_FLAG_NONE);
  }
  // A presigned query holds a signature and maybe a session token.
  H2C_LOG(APT_PRIO_DEBUG, "Submit [%s] headers [%d] <%s>", OrvAws::HeaderValueForLog(":path", path).c_str(),
          static_cast<int>(nva.size()), name_.c_str());

  // HEADERS without END_STREAM: the body follows as DATA items for as long as the owner streams.
  int32_t stream_id =
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
  if (stream_id < 0) {
    H2C_LOG(APT_PRIO_WARNING, "Could not submit HTTP request: %s <%s>", nghttp2_strerror(stream_id),
            name_.c_str());
    return false;
  }
  H2C_LOG(APT_PRIO_DEBUG, "Store stream [%d] <%s>", stream_id, name_.c_str());
  Http2Stream stream;
  stream.stream_id = stream_id;
  stream.request = request;
  // nghttp2 gives out the id on submission, so the stream can be listed before its HEADERS are
  // sent and OnFrameSent or OnFrameNotSent will find it.
  if (!streams_.emplace(stream_id, std::move(stream)).second) {
    H2C_LOG(APT_PRIO_WARNING, "Could not insert stream [%d] <%s>", stream_id, name_.c_str());
    return false;
  }
  request->SetStreamId(stream_id);
  // Starts the idle PING timer for the first open stream; a timer that is already running is left
  // alone.
  EnsureKeepalive();
  return true;
}

// Appends body bytes to the stream's buffer, from which nghttp2 fetches them through OnSend as
// fast as flow control allows. False without any report means that the request has no stream or
// that sending failed; when the buffer limit is passed, the stream is failed here and its owner
// told.
bool Http2Connection::Send(Http2Request *request, std::vector<uint8_t> &&data) {
  if (request->GetStreamId() < 0) return false;
  Http2Stream *stream = FindStream(request->GetStreamId());
  if (!stream || !session_) return false;
  int32_t stream_id = stream->stream_id;
  H2C_LOG(APT_PRIO_DEBUG, "Submit data [%d bytes] stream [%d] <%s>", static_cast<int>(data.size()), stream_id,
          name_.c_str());
  size_t limit = client_->GetSettings().max_send_buffer;
  // Filling the buffer exactly is allowed: with a limit of 1000 and 900 bytes waiting, 100 more
  // fit and 101 fail the request.
  if (stream->send_buffer.Size() + data.size() > limit) {
    H2C_LOG(APT_PRIO_WARNING,
            "Send buffer of stream [%d] would exceed [%zu bytes] (server not reading): request failed <%s>",
            stream_id, limit, name_.c_str());
    FailStream(stream_id, Http2Request::SEND_BUFFER_FULL, NGHTTP2_CANCEL);
    return false;
  }
  stream->send_buffer.Append(std::move(data));
  if (!SubmitData(stream)) return false;
  // stream must not be used after this, since sending can close and erase it.
  if (!SendSession()) return false;
  CheckSessionDone();
  return true;
}

// Makes sure that a DATA item is or will be open for the buffered bytes, so true can also mean
// "later". One item drains the whole buffer: three Sends of 100 bytes against a closed window
// share one item that yields 300 bytes once the window opens.
bool Http2Connection::SubmitData(Http2Stream *stream) {
  int32_t stream_id = stream->stream_id;
  if (!stream->headers_sent) {
    // nghttp2 knows the stream only once its HEADERS are out; the item follows them (OnFrameSent).
    stream->data_waiting = true;
    return true;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = DataProviderCallback;
  int rv = nghttp2_submit_data(session_, NGHTTP2_FLAG_NONE, stream_id, &provider);
  // Refused with NGHTTP2_ERR_DATA_EXIST while an item of the stream is still open; that item then takes
  // the appended bytes.
  if (rv == 0 || rv == NGHTTP2_ERR_DATA_EXIST) return true;
  H2C_LOG(APT_PRIO_WARNING, "Could not submit data: %s stream [%d] <%s>", nghttp2_strerror(rv), stream_id,
          name_.c_str());
  FailStream(stream_id, Http2Request::SUBMIT_FAILED, NGHTTP2_INTERNAL_ERROR);
  return false;
}

// Submits END_STREAM for the streams whose owner has finished and whose buffer has drained. True
// makes SendSession send once more; ends_pending_ stays set while some ending stream has to wait,
// so later sends look again. The loop only submits and sends nothing, so no callback can change
// streams_ under it.
bool Http2Connection::SubmitEnds() {
  bool submitted = false;
  bool waiting = false;
  for (auto &entry : streams_) {
    Http2Stream &stream = entry.second;
    if (!stream.ending || stream.end_submitted) continue;
    if (!stream.headers_sent || !stream.send_buffer.Empty()) {
      waiting = true;
      continue;
    }
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = DataProviderCallback;
    const int rv = nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream.stream_id, &provider);
    if (rv == 0) {
      H2C_LOG(APT_PRIO_DEBUG, "Submit END_STREAM [%d] <%s>", stream.stream_id, name_.c_str());
      stream.end_submitted = true;
      submitted = true;
    } else {
      // NGHTTP2_ERR_DATA_EXIST: a body item is still held; the next send tries again.
      waiting = true;
      if (rv != NGHTTP2_ERR_DATA_EXIST) {
        H2C_LOG(APT_PRIO_WARNING, "Could not submit END_STREAM: %s stream [%d] <%s>", nghttp2_strerror(rv),
                stream.stream_id, name_.c_str());
      }
    }
  }
  ends_pending_ = waiting;
  return submitted;
}

// Gives the final word to an owner that has ended its side. The callers have already erased the
// stream, so clearing the id removes the last trace of it.
void Http2Connection::FinishEnding(Http2Request *request, Http2Request::CompletionCause cause) {
  request->SetStreamId(-1);
  client_->FinishRequest(request, cause);
}

// Resets one stream and leaves the connection up for the others. Whatever is needed afterwards is
// copied out of the entry before it is erased; an id that is no longer listed is ignored.
void Http2Connection::FailStream(int32_t stream_id, Http2Request::ErrorCause cause, uint32_t h2_error) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Http2Request *request = it->second.request;
  const bool ending = it->second.ending;
  // Has to precede the erase: bytes the owner has not consumed would otherwise stay charged to the
  // connection window, which the other streams share.
  ReleaseWindow(it->second);
  // Forgotten first, so that the close the reset causes reaches no handler.
  streams_.erase(it);
  request->SetStreamId(-1);
  if (session_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, h2_error);
    SendSession();
  }
  if (ending) {
    FinishEnding(request, Http2Request::STREAM_RESET);
  } else {
    request->GetHandler()->OnError(request, cause);
  }
  CheckSessionDone();
}

// Called by nghttp2 during a send, with length already limited by the frame size and the
// flow-control windows. With 20000 bytes waiting and a length of 16384, the first call returns
// 16384 and keeps the item open; the next returns the remaining 3616 and ends it.
ssize_t Http2Connection::OnSend(int32_t stream_id, uint8_t *buffer, size_t length, uint32_t *data_flags,
                                nghttp2_data_source *) {
  Http2Stream *stream = FindStream(stream_id);
  if (!stream) {
    H2C_LOG(APT_PRIO_WARNING, "No such stream [%d] to read <%s>", stream_id, name_.c_str());
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  SendBuffer &pending = stream->send_buffer;
  // The buffer is empty when SubmitEnds adds its item. The result is then 0 bytes with EOF, and
  // the frame carries just END_STREAM.
  size_t size = pending.Size();
  if (size > length) {
    H2C_LOG(APT_PRIO_DEBUG, "Read [%d bytes] out of [%d bytes] stream [%d] <%s>", static_cast<int>(length),
            static_cast<int>(size), stream_id, name_.c_str());
    pending.Take(buffer, length);
    return static_cast<ssize_t>(length);
  }
  H2C_LOG(APT_PRIO_DEBUG, "Read [%d bytes] stream [%d] <%s>", static_cast<int>(size), stream_id,
          name_.c_str());
  pending.Take(buffer, size);
  // Ends this DATA item only: it was submitted without END_STREAM.
  *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

// Runs inside nghttp2_session_send, so body bytes that were waiting for the HEADERS go out in the
// same send.
void Http2Connection::OnFrameSent(const nghttp2_frame *frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  Http2Stream *stream = FindStream(frame->hd.stream_id);
  if (!stream) return;
  stream->headers_sent = true;
  if (stream->data_waiting) {
    stream->data_waiting = false;
    SubmitData(stream);
  }
}

void Http2Connection::OnFrameNotSent(const nghttp2_frame *frame, int error) {
  // Only the HEADERS of a listed stream matter here, since without them the request cannot start;
  // other unsent frames leave the requests as they are.
  if (frame->hd.type != NGHTTP2_HEADERS || !FindStream(frame->hd.stream_id)) return;
  H2C_LOG(APT_PRIO_WARNING, "Could not send HEADERS of stream [%d]: %s <%s>", frame->hd.stream_id,
          nghttp2_strerror(error), name_.c_str());
  // After a GOAWAY no new stream may start: the server never saw this one.
  FailStream(
      frame->hd.stream_id,
      error == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED ? Http2Request::REFUSED : Http2Request::SUBMIT_FAILED,
      NGHTTP2_CANCEL);
}

// Drops a request silently: neither its handler nor FinishRequest is called. The stream is erased
// before the reset is sent, so OnCloseStream finds nothing to report. A request without a stream
// can only be waiting in pending_.
void Http2Connection::Abandon(Http2Request *request) {
  int32_t stream_id = request->GetStreamId();
  if (Http2Stream *stream = stream_id >= 0 ? FindStream(stream_id) : nullptr) {
    ReleaseWindow(*stream);
    streams_.erase(stream_id);
    request->SetStreamId(-1);
    H2C_LOG(APT_PRIO_DEBUG, "Submit RST [%d] (abandoned) <%s>", stream_id, name_.c_str());
    if (session_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      SendSession();
    }
    CheckSessionDone();
    return;
  }
  pending_.remove(request);
}

// Unlike Close, this does not wait for a connect under way, and the requests are told.
void Http2Connection::Shutdown() {
  FailConnection(Http2Request::DISCONNECTED);
}

// Ends a request in one of three ways. kEndStream on an open stream marks it as ending, and the
// completion follows when the stream closes. Any other type resets the stream and completes the
// request with STREAM_RESET. A request without a stream is taken off the waiting list and
// completed with NO_STREAM. The result is true in each case.
bool Http2Connection::Complete(Http2Request *request, int type) {
  Http2Stream *open = request->GetStreamId() >= 0 ? FindStream(request->GetStreamId()) : nullptr;
  if (type == Http2Request::kEndStream && open && session_) {
    // A second kEndStream for the same stream changes nothing.
    if (!open->ending) {
      H2C_LOG(APT_PRIO_DEBUG, "End stream [%d] <%s>", open->stream_id, name_.c_str());
      open->ending = true;
      // Makes each SendSession look for streams to end, so END_STREAM follows as soon as the
      // buffered body has gone.
      ends_pending_ = true;
      if (!SendSession()) {
        FailConnection(Http2Request::NETWORK_ERROR);
        return true;
      }
      CheckSessionDone();
    }
    return true;
  }
  if (request->GetStreamId() >= 0) {
    int32_t stream_id = request->GetStreamId();
    H2C_LOG(APT_PRIO_DEBUG, "Submit RST [%d] <%s>", stream_id, name_.c_str());
    if (session_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
    if (open) {
      ReleaseWindow(*open);
      // The close that sending the reset reports at once would complete an ending stream a second time.
      if (open->ending) {
        streams_.erase(stream_id);
        request->SetStreamId(-1);
      }
    }
    if (session_) SendSession();
    // Erasing by key does nothing when the stream has already been removed.
    streams_.erase(stream_id);
    request->SetStreamId(-1);
    client_->FinishRequest(request, Http2Request::STREAM_RESET);
    CheckSessionDone();
    return true;
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == request) {
      H2C_LOG(APT_PRIO_DEBUG, "Cancel pending request <%s>", name_.c_str());
      pending_.erase(it);
      break;
    }
  }
  client_->FinishRequest(request, Http2Request::NO_STREAM);
  return true;
}

// False means that a connect is under way and the close is only noted, for Upgrade to carry out.
// In neither case are the requests told.
bool Http2Connection::Close() {
  if (state_ == STATE_CONNECTING) {
    close_requested_ = true;
    return false;
  }
  CloseConnection();
  state_ = STATE_IDLE;
  return true;
}

void Http2Connection::CloseConnection() {
  DeleteSession();
}

// Releases whatever an attempt or a session holds, in whatever state it is. It may be called
// again, since each pointer is cleared once released. It touches neither state_ nor the request
// lists; those are the caller's to settle.
void Http2Connection::DeleteSession() {
  if (bev_ || session_ || pending_ssl_ || resolving_) {
    H2C_LOG(APT_PRIO_INFO, "Delete H2 session <%s>", name_.c_str());
  }
  DisarmTimer();
  if (resolving_) {
    // The resolver answers a cancel through the callback, which sees EVUTIL_EAI_CANCEL and stops there.
    evdns_getaddrinfo_request *request = dns_request_;
    dns_request_ = nullptr;
    if (request) evdns_getaddrinfo_cancel(request);
    resolving_ = false;
  }
  FreeBufferevent();
  // Still set only when no TLS bufferevent took the handle over; one that did frees it itself.
  if (pending_ssl_) {
    SSL_free(pending_ssl_);
    pending_ssl_ = nullptr;
  }
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

void Http2Connection::FreeBufferevent() {
  if (!bev_) return;
  SSL *ssl = bufferevent_openssl_get_ssl(bev_);
  // SSL_shutdown is an error while a handshake is still running, hence the test. It is called once
  // and the peer's close_notify is not awaited. Clearing the error queue afterwards keeps
  // leftovers from being read as another connection's failure, because the queue belongs to the
  // thread.
  if (ssl && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  ERR_clear_error();
  bufferevent_free(bev_);
  bev_ = nullptr;
}

// Replaces whatever deadline was running, as one timer serves all kinds; 0 leaves it off. The
// event is created on first use and kept until the destructor. 2500 ms becomes 2 s and 500000
// microseconds.
void Http2Connection::ArmTimer(TimerKind kind, uint32_t milliseconds) {
  if (timer_) evtimer_del(timer_);
  timer_kind_ = TIMER_NONE;
  if (milliseconds == 0) return;
  if (!timer_) timer_ = evtimer_new(client_->GetEventBase(), TimerCallback, this);
  if (!timer_) return;
  timeval tv = {static_cast<time_t>(milliseconds / 1000),
                static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  timer_kind_ = kind;
  evtimer_add(timer_, &tv);
}

void Http2Connection::DisarmTimer() {
  if (timer_) evtimer_del(timer_);
  timer_kind_ = TIMER_NONE;
}

// The kind is taken and cleared first, because several branches arm the timer anew and that
// setting must not be lost afterwards.
void Http2Connection::OnTimer() {
  TimerKind kind = timer_kind_;
  timer_kind_ = TIMER_NONE;
  const Http2ClientSettings &settings = client_->GetSettings();
  switch (kind) {
    case TIMER_CONNECT:
      // Two waits share this kind. A stalled name resolution ends the attempt; a stalled address
      // only moves on to the next.
      if (resolving_) {
        failure_reason_ = "name resolution of [" + connect_host_ + "] timed out after [" +
                          std::to_string(settings.connect_timeout_ms) + " ms]";
        H2C_LOG(APT_PRIO_INFO, "Name resolution of [%s] timed out after [%u ms] <%s>", connect_host_.c_str(),
                settings.connect_timeout_ms, name_.c_str());
        OnConnectComplete(CONNECT_TIMED_OUT, Http2Request::TIMED_OUT);
        return;
      }
      H2C_LOG(APT_PRIO_INFO, "Connect to [%s] port [%d] timed out after [%u ms] <%s>", address_text_.c_str(),
              connect_port_, settings.connect_timeout_ms, name_.c_str());
      NoteAddressFailure("timed out after [" + std::to_string(settings.connect_timeout_ms) + " ms]");
      connect_error_ = Http2Request::TIMED_OUT;
      TryNextAddress();
      return;
    case TIMER_TLS:
      failure_reason_ = "TLS handshake with [" + host_ + "] port [" + std::to_string(port_) +
                        "] timed out after [" + std::to_string(settings.tls_timeout_ms) + " ms]";
      H2C_LOG(APT_PRIO_INFO, "TLS handshake timed out after [%u ms] <%s>", settings.tls_timeout_ms,
              name_.c_str());
      OnConnectComplete(CONNECT_TIMED_OUT, Http2Request::TIMED_OUT);
      return;
    case TIMER_PROXY:
      failure_reason_ = "proxy [" + connect_host_ + "] port [" + std::to_string(connect_port_) +
                        "] did not answer CONNECT within [" +
                        std::to_string(settings.proxy_answer_timeout_ms) + " ms]";
      H2C_LOG(APT_PRIO_INFO, "Proxy answer timed out after [%u ms] <%s>", settings.proxy_answer_timeout_ms,
              name_.c_str());
      OnConnectComplete(CONNECT_TIMED_OUT, Http2Request::TIMED_OUT);
      return;
    case TIMER_PING_IDLE: {
      // No PINGs are sent for a session without streams; DoSubmit starts the timer again with the
      // next one.
      if (!session_ || streams_.empty()) return;
      uint64_t quiet = NowMs() - last_frame_ms_;
      // OnRead notes the time but does not move the timer, so the rest of the quiet period is
      // waited for here: with ping_after_ms at 30000 and the last bytes 12000 ms ago, it is armed
      // for another 18000.
      if (quiet < settings.ping_after_ms) {
        ArmTimer(TIMER_PING_IDLE, static_cast<uint32_t>(settings.ping_after_ms - quiet));
        return;
      }
      H2C_LOG(APT_PRIO_DEBUG, "Send PING after [%u ms] without a frame <%s>", static_cast<unsigned>(quiet),
              name_.c_str());
      int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      if (rv != 0 || !SendSession()) {
        H2C_LOG(APT_PRIO_WARNING, "Could not send PING: %s <%s>", nghttp2_strerror(rv), name_.c_str());
        FailConnection(Http2Request::NETWORK_ERROR);
        return;
      }
      // Of the frames that may arrive, only a PING ACK stops this deadline; other traffic does not
      // count as the answer.
      ArmTimer(TIMER_PING_ACK, settings.ping_timeout_ms);
      return;
    }
    case TIMER_PING_ACK:
      failure_reason_ = "[" + host_ + "] port [" + std::to_string(port_) +
                        "] did not answer a PING within [" + std::to_string(settings.ping_timeout_ms) +
                        " ms]: connection lost";
      H2C_LOG(APT_PRIO_INFO, "No PING ACK within [%u ms]: connection lost <%s>", settings.ping_timeout_ms,
              name_.c_str());
      FailConnection(Http2Request::TIMED_OUT);
      return;
    // The held requests have not been sent yet, so they can move to a new connection instead of
    // failing.
    case TIMER_REUSE_PING_ACK: {
      const std::string why =
          "No PING ACK within [" + std::to_string(settings.reuse_ping_timeout_ms) + " ms] before reuse";
      Reconnect(why.c_str());
      return;
    }
    case TIMER_NONE:
      return;
  }
}

// Says whether a session that has been quiet must prove itself before it gets a request. With
// streams open or requests waiting it does not apply, and 0 in either setting turns it off. With
// reuse_ping_after_ms at 10000, a last frame 15000 ms ago calls for a PING and one 4000 ms ago
// does not.
bool Http2Connection::NeedsReusePing() const {
  const Http2ClientSettings &settings = client_->GetSettings();
  if (state_ != STATE_CONNECTED || !session_ || !streams_.empty() || !pending_.empty()) return false;
  if (settings.reuse_ping_after_ms == 0 || settings.reuse_ping_timeout_ms == 0) return false;
  return NowMs() - last_frame_ms_ >= settings.reuse_ping_after_ms;
}

bool Http2Connection::StartReusePing() {
  // Set before the send, so that a request submitted from now on is held in pending_ rather than
  // given to an unproved session.
  proving_ = true;
  H2C_LOG(APT_PRIO_DEBUG, "Send PING before reuse after [%u ms] without a frame <%s>",
          static_cast<unsigned>(NowMs() - last_frame_ms_), name_.c_str());
  const int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  if (rv != 0 || !SendSession()) {
    Reconnect("The PING before reuse could not be sent");
    return false;
  }
  // Replaces an idle timer that may still run from the last stream. OnFrame takes the ACK as proof
  // only while this kind is set.
  ArmTimer(TIMER_REUSE_PING_ACK, client_->GetSettings().reuse_ping_timeout_ms);
  return true;
}

void Http2Connection::FinishReusePing() {
  // Inside nghttp2's receive: the frames submitted here go out with OnRead's send.
  proving_ = false;
  // Has to come before the submits: EnsureKeepalive, called from DoSubmit, arms its timer only
  // when none is set.
  DisarmTimer();
  H2C_LOG(APT_PRIO_DEBUG, "PING ACK received: connection reused <%s>", name_.c_str());
  std::list<Http2Request *> pending;
  pending.swap(pending_);
  for (Http2Request *request : pending) {
    if (!DoSubmit(request)) request->GetHandler()->OnError(request, Http2Request::SUBMIT_FAILED);
  }
}

// Replaces the transport beneath the waiting requests without failing them. It fits only when no
// stream is open, because an open stream would be lost with the session; requests are held while
// proving_ is set, which keeps it so.
void Http2Connection::Reconnect(const char *why) {
  proving_ = false;
  H2C_LOG(APT_PRIO_INFO, "%s: reconnecting for [%d] requests <%s>", why, static_cast<int>(pending_.size()),
          name_.c_str());
  DeleteSession();
  state_ = STATE_IDLE;
  if (pending_.empty()) return;
  // The first waiting request supplies the target and the proxy for the whole queue.
  Http2Request *first = pending_.front();
  if (!Connect(first->GetKey(), first->GetParsedUri(), first->GetParsedProxyUri())) {
    OnConnectComplete(CONNECT_FAILED, Http2Request::NETWORK_ERROR);
  }
}

// Open streams run on, but Check refuses new requests, and RetireIfDistrusted closes the
// connection once it is empty. The mark goes with the connection: FailConnection and Connect clear
// it.
void Http2Connection::Distrust() {
  if (distrusted_ || state_ != STATE_CONNECTED) return;
  H2C_LOG(APT_PRIO_INFO, "Connection distrusted: no new stream on it <%s>", name_.c_str());
  distrusted_ = true;
}

void Http2Connection::RetireIfDistrusted() {
  if (!distrusted_ || !streams_.empty() || !pending_.empty()) return;
  H2C_LOG(APT_PRIO_INFO, "Close the distrusted connection [%s] <%s>", key_.c_str(), name_.c_str());
  // Nothing is left on it to fail.
  FailConnection(Http2Request::DISCONNECTED);
}

// May be called at any moment. A deadline already set is left alone, so new traffic cannot push
// back the wait for a PING ACK. A ping_after_ms of 0 turns the keepalive off.
void Http2Connection::EnsureKeepalive() {
  if (state_ != STATE_CONNECTED || !session_ || streams_.empty() || timer_kind_ != TIMER_NONE) return;
  uint32_t after = client_->GetSettings().ping_after_ms;
  if (after) ArmTimer(TIMER_PING_IDLE, after);
}

// Can end in FailConnection, so after it the session, the bufferevent and stream pointers may be
// gone; callers do little or nothing more once it returns.
void Http2Connection::CheckSessionDone() {
  if (!session_ || nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  // Nothing is left to do (after GOAWAY, or a fatal protocol error). Once the output is written the
  // connection goes idle; OnWrite does it when bytes are still queued.
  if (bev_ && evbuffer_get_length(bufferevent_get_output(bev_)) > 0) return;
  FailConnection(Http2Request::NETWORK_ERROR);
}

void Http2Connection::OnRead(bufferevent *bev) {
  evbuffer *in = bufferevent_get_input(bev);
  size_t length = evbuffer_get_length(in);
  // With no session there is nobody to parse the bytes, so they are discarded.
  if (!session_) {
    evbuffer_drain(in, length);
    return;
  }
  if (length == 0) return;
  // Received bytes of whatever kind count as a sign of life for the PING decisions.
  last_frame_ms_ = NowMs();
  // Makes the input one contiguous block, because nghttp2 takes a single pointer and length.
  unsigned char *data = evbuffer_pullup(in, -1);
  H2C_LOG(APT_PRIO_DEBUG, "Receive H2 data [%d bytes] <%s>", static_cast<int>(length), name_.c_str());
  // Runs the frame callbacks, and through them the request handlers, before it returns. Frames
  // submitted on the way are sent below.
  ssize_t consumed = nghttp2_session_mem_recv(session_, data, length);
  if (consumed < 0) {
    failure_reason_ = std::string("HTTP/2 protocol error from [") + host_ +
                      "]: " + nghttp2_strerror(static_cast<int>(consumed));
    H2C_LOG(APT_PRIO_WARNING, "Receive failed: %s <%s>", nghttp2_strerror(static_cast<int>(consumed)),
            name_.c_str());
    FailConnection(Http2Request::NETWORK_ERROR);
    return;
  }
  if (evbuffer_drain(in, static_cast<size_t>(consumed)) != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Drain failed <%s>", name_.c_str());
    FailConnection(Http2Request::NETWORK_ERROR);
    return;
  }
  // Sends what the input gave rise to: nghttp2's own SETTINGS and PING acknowledgements, window
  // updates, and frames submitted by handlers.
  if (!SendSession()) {
    FailConnection(Http2Request::NETWORK_ERROR);
    return;
  }
  CheckSessionDone();
  EnsureKeepalive();
}

// Called when the output has drained. It finishes what CheckSessionDone put off: a session with
// nothing left to read or write is closed only after its last bytes, such as a GOAWAY, have been
// passed on.
void Http2Connection::OnWrite(bufferevent *bev) {
  if (!session_) return;
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) FailConnection(Http2Request::NETWORK_ERROR);
}

// Collects nghttp2's output for the single write in SendSession; without a bufferevent the bytes
// are dropped.
void Http2Connection::SendFrame(const uint8_t *data, size_t length) {
  H2C_LOG(APT_PRIO_DEBUG, "Send H2 data [%d bytes] <%s>", static_cast<int>(length), name_.c_str());
  if (bev_) frames_out_.insert(frames_out_.end(), data, data + length);
}

void Http2Connection::OnHeaderSection(const nghttp2_frame *frame) {
  H2C_LOG(APT_PRIO_DEBUG, "On H2 header section [%d] <%s>", frame->hd.type, name_.c_str());
  // Trailers arrive under another category, so they cannot clear the response headers already
  // collected.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return;
  Http2Stream *stream = FindStream(frame->hd.stream_id);
  if (stream) stream->response.Clear();
}

void Http2Connection::OnHeaderField(const nghttp2_frame *frame, const std::string &name,
                                    const std::string &value, uint8_t) {
  // A front end may echo the request's credentials back, and values may hold any byte but CR, LF and NUL.
  H2C_LOG(APT_PRIO_DEBUG, "On H2 header field [%d] %s : %s <%s>", frame->hd.type,
          OrvAws::EscapeControlBytes(name).c_str(), OrvAws::HeaderValueForLog(name, value).c_str(),
          name_.c_str());
  // The same test as in OnHeaderSection: fields of other header blocks are logged but not stored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return;
  Http2Stream *stream = FindStream(frame->hd.stream_id);
  if (stream) stream->response.AddHeader(name, value);
}

// Called when a frame is complete. For HEADERS the fields have been collected by then, so
// OnResponse sees the full response. The end of the stream is handled after the switch, so an
// owner gets the response before it hears that the server has finished.
void Http2Connection::OnFrame(const nghttp2_frame *frame) {
  H2C_LOG(APT_PRIO_DEBUG, "Process H2 frame [%d] <%s>", frame->hd.type, name_.c_str());
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      for (size_t i = 0; i < frame->settings.niv; ++i) {
        const nghttp2_settings_entry &entry = frame->settings.iv[i];
        H2C_LOG(APT_PRIO_DEBUG, "H2 SETTINGS id [%d] value[%d] <%s>", static_cast<int>(entry.settings_id),
                static_cast<int>(entry.value), name_.c_str());
        // Only a lower limit is taken over: with max_streams_ at 100, a server value of 128
        // changes nothing, while 50 makes Check refuse once 50 requests are placed. Streams
        // already open beyond the new limit are left alone.
        if (entry.settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS && entry.value < max_streams_) {
          H2C_LOG(APT_PRIO_INFO, "Change max concurrent streams from [%d] to [%d] <%s>",
                  static_cast<int>(max_streams_), static_cast<int>(entry.value), name_.c_str());
          max_streams_ = entry.value;
        }
      }
      break;
    case NGHTTP2_PING:
      // The two kinds of PING carry no payload to tell them apart, so proving_ and the timer kind
      // decide which one the ACK answers.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && proving_ && timer_kind_ == TIMER_REUSE_PING_ACK) {
        FinishReusePing();
      } else if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && timer_kind_ == TIMER_PING_ACK) {
        H2C_LOG(APT_PRIO_DEBUG, "PING ACK received <%s>", name_.c_str());
        DisarmTimer();
        EnsureKeepalive();
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      H2C_LOG(APT_PRIO_INFO, "Window size increment [%d] <%s>", frame->window_update.window_size_increment,
              name_.c_str());
      break;
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        Http2Stream *stream = FindStream(frame->hd.stream_id);
        if (stream) stream->request->GetHandler()->OnResponse(stream->request, stream->response);
      }
      break;
    default:
      break;
  }
  // The server has ended its side (its last DATA or trailers): nothing more comes on the stream, though ours
  // is still open. A bidirectional stream is no use past that point, so the owner hears it as the end.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // Looked up anew, because OnResponse above may have led to the stream being erased.
    Http2Stream *stream = FindStream(frame->hd.stream_id);
    if (stream && !stream->end_reported) {
      // Set before the handler runs, so that OnCloseStream and FailConnection do not report the
      // end a second time.
      stream->end_reported = true;
      H2C_LOG(APT_PRIO_DEBUG, "Stream [%d] ended by the server <%s>", frame->hd.stream_id, name_.c_str());
      // An owner that ended its side waits for exactly this: it hears of it as the completion.
      if (!stream->ending) {
        stream->request->SetErrorReason("the server ended the stream");
        stream->request->GetHandler()->OnError(stream->request, Http2Request::STREAM_CLOSED);
      }
    }
  }
}

void Http2Connection::OnDataChunk(uint8_t, int32_t stream_id, const uint8_t *data, size_t length) {
  H2C_LOG(APT_PRIO_DEBUG, "Process H2 data [%d bytes] stream [%d] <%s>", static_cast<int>(length), stream_id,
          name_.c_str());
  Http2Stream *stream = FindStream(stream_id);
  if (!stream) {
    ReturnWindow(stream_id, length);  // nobody reads it
    return;
  }
  Http2Request *request = stream->request;
  // Asked once, before the handler runs, so that the same answer decides both whether the bytes
  // are counted here and whether they are returned below.
  const bool held = request->HoldsReceiveWindow();
  // Counted before OnData, because the owner may call Consume from inside it.
  if (held) stream->unconsumed += length;
  std::vector<uint8_t> bytes(data, data + length);
  request->GetHandler()->OnData(request, bytes);
  // Goes by id and not by stream, which the handler may have caused to be erased.
  if (!held) ReturnWindow(stream_id, length);
}

// Lets the owner reopen the window for bytes it has taken. The amount is capped at what is
// outstanding: with 1000 unconsumed, Consume of 1500 returns 1000. A stream that has gone needs
// nothing, as its bytes were released when it was erased.
void Http2Connection::Consume(Http2Request *request, size_t bytes) {
  Http2Stream *stream = request->GetStreamId() >= 0 ? FindStream(request->GetStreamId()) : nullptr;
  if (!stream || bytes == 0) return;
  bytes = std::min(bytes, stream->unconsumed);
  stream->unconsumed -= bytes;
  ReturnWindow(stream->stream_id, bytes);
  if (!SendSession()) FailConnection(Http2Request::NETWORK_ERROR);
}

// Has to run before a stream is forgotten: Consume no longer finds it afterwards, and the
// connection window would stay smaller by the unconsumed bytes. Zeroing the count prevents
// returning them twice.
void Http2Connection::ReleaseWindow(Http2Stream &stream) {
  ReturnWindow(stream.stream_id, stream.unconsumed);
  stream.unconsumed = 0;
}

void Http2Connection::ReturnWindow(int32_t stream_id, size_t bytes) {
  // The windows belong to the session and are gone with it.
  if (!session_ || bytes == 0) return;
  // Counts for the connection too, also once the stream has gone; the WINDOW_UPDATE goes with the next send.
  const int rv = nghttp2_session_consume(session_, stream_id, bytes);
  if (rv != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Could not reopen the receive window: %s stream [%d] <%s>",
            nghttp2_strerror(rv), stream_id, name_.c_str());
  }
}

// nghttp2 reports the end of a stream here, resets sent by this side included. Streams that
// FailStream or Abandon have already erased stop at the lookup, so their owners hear nothing
// twice.
void Http2Connection::OnCloseStream(int32_t stream_id, uint32_t error_code) {
  H2C_LOG(APT_PRIO_DEBUG, "Stream [%d] closed with status [%u] <%s>", stream_id, error_code, name_.c_str());
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Http2Request *request = it->second.request;
  const bool end_reported = it->second.end_reported;
  const bool ending = it->second.ending;
  // A proper end needs all four: the owner ended its side, END_STREAM was submitted, the server
  // ended its side, and the code is NO_ERROR. A server that resets with NO_ERROR before ending its
  // side therefore gives STREAM_RESET.
  const bool ended = ending && it->second.end_submitted && end_reported && error_code == NGHTTP2_NO_ERROR;
  ReleaseWindow(it->second);
  streams_.erase(it);
  request->SetStreamId(-1);
  if (ending) {
    FinishEnding(request, ended ? Http2Request::STREAM_ENDED : Http2Request::STREAM_RESET);
    return;
  }
  if (end_reported) return;  // told already, when the server ended it; a later reset changes nothing
  // Refused streams (beyond a GOAWAY's last stream, or reset with REFUSED_STREAM) were never processed.
  request->SetErrorReason(error_code == NGHTTP2_NO_ERROR ? std::string("the stream was closed")
                                                         : std::string("the server reset the stream: ") +
                                                               nghttp2_http2_strerror(error_code));
  request->GetHandler()->OnError(
      request, error_code == NGHTTP2_REFUSED_STREAM ? Http2Request::REFUSED : Http2Request::STREAM_CLOSED);
}

}  // namespace OrvHttp2Client
