/*
 * Runs an HTTP/2 server on one background thread, with libevent moving the bytes and nghttp2
 * handling the frames. Start binds the socket and launches the loop; each accepted connection gets
 * a session whose callbacks collect a request, record it and pick the answer from its path.
 * Connections and sessions are touched only on the loop thread, so other threads hand it closures
 * through Post. What the tests look at is kept in State under a mutex, and each change wakes
 * WaitUntil. Stop closes the connections on the loop, joins the thread and then frees the libevent
 * objects.
 */
#include "Http2TestServer.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <future>
#include <set>

namespace orv_test {

// Returns the first match by exact comparison, and HTTP/2 field names travel in lower case. An
// absent field and an empty one both give an empty string.
std::string Http2TestServer::Request::Header(const std::string &name) const {
  for (const auto &h : headers) {
    if (h.first == name) return h.second;
  }
  return std::string();
}

// Stream ids start again on each connection, so both numbers are needed to name a request. The
// result points into this State and lives no longer than it does.
const Http2TestServer::Request *Http2TestServer::State::Find(int connection, int32_t stream_id) const {
  for (const auto &r : requests) {
    if (r.connection == connection && r.stream_id == stream_id) return &r;
  }
  return nullptr;
}

// Compares the full ":path", query included, and counts nth from zero. The && lowers nth only on a
// path match: for /a, /b, /a and nth 1, the first /a brings it to 0, /b leaves it, and the third
// request is returned.
const Http2TestServer::Request *Http2TestServer::State::FindByPath(const std::string &path,
                                                                   size_t nth) const {
  for (const auto &r : requests) {
    if (r.Header(":path") == path && nth-- == 0) return &r;
  }
  return nullptr;
}

namespace {

struct Conn;

// One request and the answer being sent for it. BeginHeadersCb creates it and StreamCloseCb erases
// it; path stays empty until the request has been recorded.
struct StreamCtx {
  int32_t id = 0;
  size_t record = 0;  // index into State::requests
  std::vector<std::pair<std::string, std::string>> headers;
  std::string path;
  std::deque<std::string> out;  // chunks still to send
  bool echo = false;
  bool finish = false;  // end the body once out is empty
  bool with_trailer = false;
  // Set when ReadBodyCb had nothing to give. nghttp2 then stops asking for this stream until
  // DataChunkCb resumes it.
  bool deferred = false;
  bool flood = false;  // DATA without end, as fast as the client's windows allow
};

}  // namespace

// Two locks with separate jobs: mu guards state, command_mu guards commands. The connection set
// has no lock because only the loop thread uses it.
struct Http2TestServer::Impl {
  Options options;
  std::mutex mu;
  std::condition_variable cv;
  State state;

  event_base *base = nullptr;
  evconnlistener *listener = nullptr;
  SSL_CTX *ctx = nullptr;
  event *command_event = nullptr;
  std::mutex command_mu;
  std::vector<std::function<void()>> commands;
  std::thread thread;
  std::set<Conn *> conns;
  int next_connection = 1;

  // Queues fn and wakes the loop from whichever thread calls. Posts made before the loop gets
  // round to them share one wake-up, and CommandCb runs them in order.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(command_mu);
      commands.push_back(std::move(fn));
    }
    event_active(command_event, EV_READ, 0);
  }
  // Runs fn with mu held, so fn must not call Update again: the mutex is not recursive. Waiters
  // are notified after the lock is released.
  template <typename F>
  void Update(F &&fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      fn(state);
    }
    cv.notify_all();
  }
  void CloseConn(Conn *conn);
  void ShutDownConn(Conn *conn);
};

namespace {

// Created by AcceptCb and deleted by CloseConn, with Impl::conns holding the live ones. The
// session is null until StartSession, which over TLS means until the handshake is done.
struct Conn {
  Http2TestServer::Impl *impl = nullptr;
  int id = 0;
  bufferevent *bev = nullptr;
  nghttp2_session *session = nullptr;
  std::map<int32_t, StreamCtx> streams;
  bool close_after_write = false;
  bool closing = false;                   // our side is shut down; waiting for the peer's end
  std::vector<int32_t> reset_after_send;  // streams to reset once their HEADERS are out
};

// The bufferevent copies and queues all the bytes, so the full length is reported each time and
// nghttp2 does not see a blocked socket.
ssize_t SendCb(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  bufferevent_write(conn->bev, data, length);
  return static_cast<ssize_t>(length);
}

// nghttp2 calls this to pull the next piece of an answer body, at most length bytes, which already
// respects the client's flow-control windows.
ssize_t ReadBodyCb(nghttp2_session *session, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *flags,
                   nghttp2_data_source *, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it == conn->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  StreamCtx &s = it->second;
  if (s.flood) {
    memset(buf, 'f', length);
    const size_t record = s.record;
    // Counts bytes as they are handed to nghttp2, which may be before the socket has taken them.
    conn->impl->Update([&](Http2TestServer::State &st) { st.requests[record].bytes_sent += length; });
    return static_cast<ssize_t>(length);
  }
  // Nothing is queued: either the body is complete or more may come later. "/trailers" ends here,
  // as its first call gives "abc" without EOF and the second sets EOF but leaves END_STREAM to the
  // trailer's HEADERS.
  if (s.out.empty()) {
    if (s.finish) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (s.with_trailer) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // nghttp2 copies the name and value; its fields are mutable only for the no-copy flags.
        nghttp2_nv trailer = {const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("x-trailer")),
                              const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("done")), 9, 4,
                              NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_trailer(session, stream_id, &trailer, 1);
      }
      return 0;
    }
    // Only an echo stream gets here, since finish is not set for it. Its answer stays open and
    // waits for more request data.
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::string &front = s.out.front();
  // A chunk larger than the buffer is sent in pieces: with room for 4 bytes, "hello, " goes out as
  // "hell" and then "o, ".
  size_t n = std::min(length, front.size());
  memcpy(buf, front.data(), n);  // NOLINT(bugprone-not-null-terminated-result): DATA frame bytes
  front.erase(0, n);
  if (front.empty()) s.out.pop_front();
  // Puts EOF on the last bytes, which saves an empty DATA frame. With a trailer due it must wait,
  // or END_STREAM would go out before the trailer.
  if (s.out.empty() && s.finish && !s.with_trailer) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Opens the entry that the later callbacks look up. Trailers sent by the client have another
// category and do not create one.
int BeginHeadersCb(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    conn->streams[frame->hd.stream_id].id = frame->hd.stream_id;
  }
  return 0;
}

// Called once per field, so the list keeps the order received and holds repeated names as separate
// pairs.
int HeaderCb(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
             const uint8_t *value, size_t valuelen, uint8_t, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it == conn->streams.end() || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  it->second.headers.emplace_back(std::string((const char *)name, namelen),
                                  std::string((const char *)value, valuelen));
  return 0;
}

// Submits the answer for a recorded request. Frames are only queued here; they go out when
// ConnReadCb flushes the session after parsing the input.
void Respond(Conn *conn, StreamCtx &s) {
  const Http2TestServer::Options &options = conn->impl->options;
  std::string connection = std::to_string(conn->id);
  std::string status = options.answer_status.empty() ? "200" : options.answer_status;
  std::vector<std::pair<std::string, std::string>> fields;
  bool end_stream = false;
  bool body = false;
  const std::string &path = s.path;
  // The prefix is 8 characters long, so "/status/404" gives status "404". The stream ends with the
  // HEADERS unless answer_body is set, in which case the body is sent and ends it.
  if (path.compare(0, 8, "/status/") == 0) {
    status = path.substr(8);
    end_stream = true;
  }
  if (path == "/end-rst") end_stream = true;
  // Client stream ids are odd and go up in twos, so s.id - 2 is the one before: a request on
  // stream 5 gets a GOAWAY naming 3.
  if (path == "/goaway-refuse") {
    // This stream is beyond the last one the server says it will process: no answer comes for it.
    nghttp2_submit_goaway(conn->session, NGHTTP2_FLAG_NONE, s.id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
    return;
  }
  // Sent ahead of the answer, so the client knows of it by the time it sees the response.
  if (path == "/goaway")
    nghttp2_submit_goaway(conn->session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR, nullptr, 0);
  // Pseudo-header fields have to come before the regular ones in HTTP/2, so this stays first.
  fields.emplace_back(":status", status);
  fields.emplace_back("x-connection", connection);
  // Copies each matching request field, so a name the client sent twice comes back twice.
  for (const auto &name : options.echo_fields) {
    for (const auto &h : s.headers) {
      if (h.first == name) fields.emplace_back(h);
    }
  }
  fields.insert(fields.end(), options.answer_fields.begin(), options.answer_fields.end());
  if (path == "/dup") {
    fields.emplace_back("x-dup", "first");
    fields.emplace_back("x-dup", "second");
  }
  if (path == "/settings200") {
    nghttp2_settings_entry entry = {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200};
    nghttp2_submit_settings(conn->session, NGHTTP2_FLAG_NONE, &entry, 1);
  }
  if (path == "/echo") {
    s.echo = true;
    body = true;
  } else if (path == "/flood") {
    s.flood = true;
    body = true;
  } else if (path == "/body") {
    s.out = {"hello, ", "world"};
    s.finish = true;
    body = true;
  } else if (path == "/trailers") {
    s.out = {"abc"};
    s.finish = true;
    s.with_trailer = true;
    body = true;
  } else if (!options.answer_body.empty()) {
    s.out = {options.answer_body};
    s.finish = true;
    body = true;
  }
  // These entries point into the strings in fields, so fields must not change from here on.
  // nghttp2 copies them at submission, which lets both vectors be locals.
  std::vector<nghttp2_nv> nva;
  for (auto &f : fields) {
    nva.push_back({(uint8_t *)f.first.data(), (uint8_t *)f.second.data(), f.first.size(), f.second.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  if (body) {
    nghttp2_data_provider provider;
    provider.source.ptr = nullptr;
    provider.read_callback = ReadBodyCb;
    nghttp2_submit_response(conn->session, s.id, nva.data(), nva.size(), &provider);
  } else {
    // Without END_STREAM the stream stays open after the HEADERS: a plain path with no answer_body
    // gets a response that does not finish.
    nghttp2_submit_headers(conn->session, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, s.id,
                           nullptr, nva.data(), nva.size(), nullptr);
  }
  // A reset submitted with the HEADERS still queued would cancel them; it follows once they are written.
  if (path == "/rst" || path == "/end-rst") conn->reset_after_send.push_back(s.id);
  // Only a mark at this point, because the answer is still queued. FlushOrClose or ConnWriteCb
  // shuts the connection down once the output is empty.
  if (path == "/close") conn->close_after_write = true;
}

// Called for each complete frame. For a request's HEADERS that is after HeaderCb has seen all its
// fields, so the request can be recorded and answered in one go.
int FrameRecvCb(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  Http2TestServer::Impl *impl = conn->impl;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
            uint32_t value = frame->settings.iv[i].value;
            impl->Update(
                [&](Http2TestServer::State &st) { st.client_max_concurrent_streams.push_back(value); });
          }
        }
      }
      break;
    case NGHTTP2_HEADERS: {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) break;
      auto it = conn->streams.find(frame->hd.stream_id);
      if (it == conn->streams.end()) break;
      StreamCtx &s = it->second;
      // Dispatched on the path alone; the query only travels (and is recorded in the headers).
      for (auto &h : s.headers) {
        // "/body?x=1" becomes "/body". Without a '?', find returns npos and substr keeps the whole
        // path.
        if (h.first == ":path") s.path = h.second.substr(0, h.second.find('?'));
      }
      // These are the client's receive windows, meaning how much the server may still send. They
      // are read before this answer uses any of them.
      int32_t window_connection = nghttp2_session_get_remote_window_size(conn->session);
      int32_t window_stream = nghttp2_session_get_stream_remote_window_size(conn->session, s.id);
      impl->Update([&](Http2TestServer::State &st) {
        Http2TestServer::Request r;
        r.connection = conn->id;
        r.stream_id = s.id;
        r.headers = s.headers;
        r.window_connection = window_connection;
        r.window_stream = window_stream;
        // The index is taken under the same lock as the push, and before Respond, because the body
        // callbacks use it to find their request.
        s.record = st.requests.size();
        st.requests.push_back(std::move(r));
      });
      Respond(conn, s);
      break;
    }
    case NGHTTP2_PING:
      // An ACK answers a ping of our own, so it is neither counted nor answered.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        impl->Update([](Http2TestServer::State &st) { st.pings_received++; });
        if (impl->options.ping_back) nghttp2_submit_ping(conn->session, NGHTTP2_FLAG_NONE, nullptr);
      }
      break;
    case NGHTTP2_DATA: {
      auto it = conn->streams.find(frame->hd.stream_id);
      // Marks only requests that end with a DATA frame; one that ends with its HEADERS leaves
      // ended_by_client as it was.
      if (it == conn->streams.end() || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) break;
      size_t record = it->second.record;
      impl->Update([&](Http2TestServer::State &st) { st.requests[record].ended_by_client = true; });
      break;
    }
    case NGHTTP2_RST_STREAM: {
      // The entry is still present here, as nghttp2 reports the frame before it closes the stream.
      auto it = conn->streams.find(frame->hd.stream_id);
      if (it == conn->streams.end()) break;
      size_t record = it->second.record;
      uint32_t code = frame->rst_stream.error_code;
      impl->Update([&](Http2TestServer::State &st) {
        st.requests[record].reset_by_client = true;
        st.requests[record].reset_code = code;
      });
      break;
    }
    default:
      break;
  }
  return 0;
}

// Records request body bytes as they arrive, without waiting for the end of the body, so a test
// can watch a stream that is still open.
int DataChunkCb(nghttp2_session *session, uint8_t, int32_t stream_id, const uint8_t *data, size_t len,
                void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it == conn->streams.end()) return 0;
  StreamCtx &s = it->second;
  std::string chunk((const char *)data, len);
  size_t record = s.record;
  conn->impl->Update([&](Http2TestServer::State &st) { st.requests[record].body += chunk; });
  if (s.echo && len > 0) {
    s.out.push_back(chunk);
    // Without the resume nghttp2 would not call ReadBodyCb again and the echoed bytes would stay
    // queued. A stream that is not deferred gets asked again anyway.
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session, stream_id);
    }
  }
  return 0;
}

int StreamCloseCb(nghttp2_session *, int32_t stream_id, uint32_t, void *user_data) {
  Conn *conn = static_cast<Conn *>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it == conn->streams.end()) return 0;
  size_t record = it->second.record;
  // An unrecorded stream still has record 0, which would mark some other request as closed. Both
  // values are read before the erase invalidates the iterator.
  bool recorded = !it->second.path.empty();
  conn->streams.erase(it);
  if (recorded) conn->impl->Update([&](Http2TestServer::State &st) { st.requests[record].closed = true; });
  return 0;
}

// Sends what is queued, then ends the connection if nghttp2 failed or has nothing left to read or
// write, as after a GOAWAY with no streams left. The Conn may be deleted on return, so callers
// must not touch it afterwards.
void FlushOrClose(Conn *conn) {
  if (conn->session &&
      (nghttp2_session_send(conn->session) != 0 ||
       (!nghttp2_session_want_read(conn->session) && !nghttp2_session_want_write(conn->session) &&
        evbuffer_get_length(bufferevent_get_output(conn->bev)) == 0))) {
    conn->impl->CloseConn(conn);
    return;
  }
  if (conn->close_after_write && evbuffer_get_length(bufferevent_get_output(conn->bev)) == 0) {
    conn->impl->ShutDownConn(conn);
  }
}

void ConnReadCb(bufferevent *bev, void *arg) {
  Conn *conn = static_cast<Conn *>(arg);
  evbuffer *in = bufferevent_get_input(bev);
  size_t len = evbuffer_get_length(in);
  // After our FIN the input is read and dropped until the peer closes, which arrives through
  // ConnEventCb.
  if (!conn->session || conn->closing) {
    evbuffer_drain(in, len);
    return;
  }
  // nghttp2 needs one contiguous block, hence the pullup of the whole buffer. The frame and data
  // callbacks run inside this call.
  ssize_t rv = nghttp2_session_mem_recv(conn->session, evbuffer_pullup(in, -1), len);
  if (rv < 0) {
    conn->impl->CloseConn(conn);
    return;
  }
  evbuffer_drain(in, static_cast<size_t>(rv));
  FlushOrClose(conn);
}

// libevent calls this when the output buffer has drained, which is what the resets and "/close"
// wait for.
void ConnWriteCb(bufferevent *, void *arg) {
  Conn *conn = static_cast<Conn *>(arg);
  if (conn->session && !conn->closing && !conn->reset_after_send.empty()) {
    // The HEADERS are on the wire by now.
    for (int32_t id : conn->reset_after_send) {
      nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    // Cleared before the flush, because the flush may delete conn and the next write callback must
    // not send the resets again.
    conn->reset_after_send.clear();
    FlushOrClose(conn);
    return;
  }
  if (conn->close_after_write && evbuffer_get_length(bufferevent_get_output(conn->bev)) == 0) {
    conn->impl->ShutDownConn(conn);
  }
}

void StartSession(Conn *conn) {
  nghttp2_session_callbacks *cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, SendCb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, BeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, HeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, FrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, DataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, StreamCloseCb);
  nghttp2_option *option = nullptr;
  nghttp2_option_new(&option);
  // The client's pings are still counted in FrameRecvCb but get no reply.
  if (!conn->impl->options.ack_pings) nghttp2_option_set_no_auto_ping_ack(option, 1);
  nghttp2_session_server_new2(&conn->session, cbs, conn, option);
  // The session keeps its own copy of the options and callbacks, so both can be freed here.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> settings;
  const auto &options = conn->impl->options;
  if (options.max_concurrent_streams) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams});
  }
  // Zero is a real setting that stops the client from sending body bytes on new streams; a
  // negative value leaves the protocol default.
  if (options.initial_window_size >= 0) {
    settings.push_back(
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.initial_window_size)});
  }
  // The server's first frame has to be SETTINGS, so it is sent even when the list is empty.
  nghttp2_submit_settings(conn->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  FlushOrClose(conn);
}

void ConnEventCb(bufferevent *, short events, void *arg) {
  Conn *conn = static_cast<Conn *>(arg);
  // Reports the end of the TLS handshake. Other events, such as the peer's end or an error, free
  // the connection.
  if (events & BEV_EVENT_CONNECTED) {
    StartSession(conn);
    return;
  }
  conn->impl->CloseConn(conn);
}

void AcceptCb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *arg) {
  Http2TestServer::Impl *impl = static_cast<Http2TestServer::Impl *>(arg);
  Conn *conn = new Conn;
  conn->impl = impl;
  conn->id = impl->next_connection++;
  // Freeing the bufferevent also closes the socket. Deferred callbacks run from the loop, so a
  // write inside an nghttp2 callback does not re-enter this code.
  const int options = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;
  if (impl->options.tls) {
    SSL *ssl = SSL_new(impl->ctx);
    conn->bev = bufferevent_openssl_socket_new(impl->base, fd, ssl, BUFFEREVENT_SSL_ACCEPTING, options);
  } else {
    conn->bev = bufferevent_socket_new(impl->base, fd, options);
  }
  impl->conns.insert(conn);
  impl->Update([](Http2TestServer::State &st) { st.connections_accepted++; });
  bufferevent_setcb(conn->bev, ConnReadCb, ConnWriteCb, ConnEventCb, conn);
  bufferevent_enable(conn->bev, EV_READ | EV_WRITE);
  // An accepted plain socket gets no connected event, so its session starts here.
  if (!impl->options.tls) StartSession(conn);
}

int AlpnSelectCb(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                 unsigned int inlen, void *) {
  unsigned char *o = nullptr;
  // Only a result of 1 means h2 was chosen. Otherwise the handshake goes on without an agreed
  // protocol.
  if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

void CommandCb(evutil_socket_t, short, void *arg) {
  Http2TestServer::Impl *impl = static_cast<Http2TestServer::Impl *>(arg);
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard<std::mutex> lock(impl->command_mu);
    // Takes the whole list under the lock and runs it after release, so a command may itself call
    // Post.
    commands.swap(impl->commands);
  }
  for (auto &fn : commands) fn();
}

}  // namespace

void Http2TestServer::Impl::ShutDownConn(Conn *conn) {
  // An orderly end (FIN) rather than a reset: the client may have bytes in flight that we never read,
  // and closing the socket over unread bytes would make the kernel send RST.
  if (conn->closing) return;
  conn->closing = true;
  shutdown(bufferevent_getfd(conn->bev), SHUT_WR);
  Update([](State &st) { st.connections_shut_down++; });
}

void Http2TestServer::Impl::CloseConn(Conn *conn) {
  // Only the first call for a connection gets past the erase, so it is freed and counted once.
  if (!conns.erase(conn)) return;
  if (conn->session) nghttp2_session_del(conn->session);
  bufferevent_free(conn->bev);
  delete conn;
  Update([](State &st) { st.connections_closed++; });
}

Http2TestServer::Http2TestServer(Options options) : impl_(new Impl) {
  impl_->options = std::move(options);
}

Http2TestServer::~Http2TestServer() {
  Stop();
}

// Returns false with a gtest failure on a bad certificate, key or address; Stop frees what was
// made by then. Threading support is switched on before the base is created, since a base made
// earlier would have no locks for Post to rely on.
bool Http2TestServer::Start() {
  Impl *impl = impl_.get();
  evthread_use_pthreads();
  if (impl->options.tls) {
    impl->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl->ctx || SSL_CTX_use_certificate_chain_file(impl->ctx, impl->options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->ctx, impl->options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server TLS set-up failed";
      return false;
    }
    if (impl->options.offer_h2) SSL_CTX_set_alpn_select_cb(impl->ctx, AlpnSelectCb, nullptr);
    if (impl->options.max_tls_version != 0) {
      // A version cap is meant for old protocols, which OpenSSL's default security level may
      // refuse. A minimum of 0 means the lowest version it supports.
      SSL_CTX_set_security_level(impl->ctx, 0);
      SSL_CTX_set_min_proto_version(impl->ctx, 0);
      SSL_CTX_set_max_proto_version(impl->ctx, impl->options.max_tls_version);
    }
  }
  impl->base = event_base_new();
  impl->command_event = event_new(impl->base, -1, EV_PERSIST, CommandCb, impl);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (impl->options.bind_address.find(':') != std::string::npos) {
    sockaddr_in6 *addr6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    addr6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, impl->options.bind_address.c_str(), &addr6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    sockaddr_in *addr4 = reinterpret_cast<sockaddr_in *>(&addr);
    addr4->sin_family = AF_INET;
    inet_pton(AF_INET, impl->options.bind_address.c_str(), &addr4->sin_addr);
    len = sizeof(sockaddr_in);
  }
  impl->listener =
      evconnlistener_new_bind(impl->base, AcceptCb, impl, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 64,
                              reinterpret_cast<sockaddr *>(&addr), static_cast<int>(len));
  if (!impl->listener) {
    ADD_FAILURE() << "server listen failed on " << impl->options.bind_address;
    return false;
  }
  // The port in addr was left at zero, so the kernel picked a free one; this reads it back.
  getsockname(evconnlistener_get_fd(impl->listener), reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
  // Keeps the loop alive between commands.
  struct timeval hour = {3600, 0};
  event_add(impl->command_event, &hour);
  impl->thread = std::thread([impl] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // With SIGPIPE blocked on this thread, writing to a socket the client has closed gives an
    // error instead of ending the test process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    event_base_dispatch(impl->base);
  });
  return true;
}

// Can be called again, as the destructor does: the thread is no longer joinable and the freed
// pointers are null. The recorded State stays readable.
void Http2TestServer::Stop() {
  Impl *impl = impl_.get();
  if (impl->thread.joinable()) {
    impl->Post([impl] {
      // Works on a copy, because CloseConn erases from conns.
      std::vector<Conn *> open(impl->conns.begin(), impl->conns.end());
      for (Conn *c : open) impl->CloseConn(c);
      // Not a break: the callbacks the frees left deferred must still run to release the bufferevents.
      event_base_loopexit(impl->base, nullptr);
    });
    impl->thread.join();
    // Whatever the frees left deferred after the loop's last pass.
    for (int pass = 0; pass < 8; ++pass) {
      // The loop thread has been joined, so this thread may run the base itself. The pass limit
      // keeps Stop from hanging.
      event_base_loop(impl->base, EVLOOP_NONBLOCK);
      if (event_base_get_num_events(impl->base, EVENT_BASE_COUNT_ACTIVE) == 0) break;
    }
  }
  if (impl->listener) evconnlistener_free(impl->listener);
  impl->listener = nullptr;
  // Events and the listener belong to the base, so they are freed before it.
  if (impl->command_event) event_free(impl->command_event);
  impl->command_event = nullptr;
  if (impl->base) event_base_free(impl->base);
  impl->base = nullptr;
  if (impl->ctx) SSL_CTX_free(impl->ctx);
  impl->ctx = nullptr;
}

// Returns a copy, so keep it in a variable while using pointers that Find returned from it.
Http2TestServer::State Http2TestServer::Snapshot() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state;
}

// Checks pred at once and again after each Update, and returns its last result on timeout. pred
// runs with mu held, so it must not call Snapshot.
bool Http2TestServer::WaitUntil(const std::function<bool(const State &)> &pred,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->state); });
}

// Needs the loop thread running, as only that thread sets done. On return the sending sides are
// shut down, but each Conn lives on until its client closes too.
void Http2TestServer::CloseAllConnections() {
  Impl *impl = impl_.get();
  std::promise<void> done;
  impl->Post([impl, &done] {
    std::vector<Conn *> open(impl->conns.begin(), impl->conns.end());
    for (Conn *c : open) impl->ShutDownConn(c);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace orv_test
