#include "orvhttp2client/OrvHttp2Client.h"

#include <apr_time.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <iterator>

#include "OrvHttp2ClientConnection.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace OrvHttp2Client {

namespace {

const char kLogFile[] = "libs/orvhttp2client/src/OrvHttp2Client.cpp";

#define H2C_LOG(prio, ...) apt_log(log_source_, kLogFile, __LINE__, prio, __VA_ARGS__)

void LibeventLogCallback(int severity, const char *msg) {
  apt_log_priority_e priority = APT_PRIO_DEBUG;
  switch (severity) {
    case EVENT_LOG_MSG:
      priority = APT_PRIO_INFO;
      break;
    case EVENT_LOG_WARN:
      priority = APT_PRIO_WARNING;
      break;
    case EVENT_LOG_ERR:
      priority = APT_PRIO_ERROR;
      break;
    default:
      break;
  }
  apt_log(def_log_source, kLogFile, __LINE__, priority, "%s", msg ? msg : "");
}

// The idle timer only has to exist; its period bounds nothing.
const struct timeval kIdlePeriod = {3600, 0};

}  // namespace

void Http2Client::SubmitEvent::Process() {
  client_->ProcessSubmit(request_);
}

Http2Client::SendDataEvent::SendDataEvent(Http2Client *client, Http2Request *request,
                                          std::vector<uint8_t> data, bool notify)
    : client_(client), serial_(request ? request->GetSerial() : 0), data_(std::move(data)), notify_(notify) {}

void Http2Client::SendDataEvent::Process() {
  Http2Request *request = client_->FindRequest(serial_);
  if (!request || !request->GetConnection()) return;
  // A failed send may have completed the request: look it up again before telling its handler.
  if (request->GetConnection()->Send(request, std::move(data_)) && notify_ &&
      client_->FindRequest(serial_) == request)
    request->GetHandler()->OnDataSent(request);
}

Http2Client::ConsumeEvent::ConsumeEvent(Http2Client *client, Http2Request *request)
    : client_(client), serial_(request ? request->GetSerial() : 0) {}

void Http2Client::ConsumeEvent::Process() {
  Http2Request *request = client_->FindRequest(serial_);
  if (!request) return;
  const size_t bytes = request->TakeConsumed();
  if (request->GetConnection()) request->GetConnection()->Consume(request, bytes);
}

Http2Client::CompleteEvent::CompleteEvent(Http2Client *client, Http2Request *request, int type)
    : client_(client), serial_(request ? request->GetSerial() : 0), type_(type) {}

void Http2Client::CompleteEvent::Process() {
  Http2Request *request = client_->FindRequest(serial_);
  if (!request) return;
  if (request->GetConnection()) {
    request->GetConnection()->Complete(request, type_);
  } else {
    client_->FinishRequest(request, Http2Request::NO_STREAM);
  }
}

Http2Client::DistrustEvent::DistrustEvent(Http2Client *client, Http2Request *request)
    : client_(client), serial_(request ? request->GetSerial() : 0) {}

void Http2Client::DistrustEvent::Process() {
  Http2Request *request = client_->FindRequest(serial_);
  if (request && request->GetConnection()) request->GetConnection()->Distrust();
}

Http2Client::AbandonEvent::~AbandonEvent() {
  // Not processed: the loop has ended and holds nothing of the request.
  delete request_;
}

void Http2Client::AbandonEvent::Process() {
  Http2Request *request = request_;
  request_ = nullptr;
  client_->ProcessAbandon(request);
}

void Http2Client::ShutdownEvent::Process() {
  client_->ProcessShutdown();
}

Http2Client::Http2Client(const std::string &name, apt_log_source_t *log_source, bool debug)
    : name_(name), log_source_(log_source) {
  event_set_log_callback(LibeventLogCallback);
  if (debug) event_enable_debug_logging(EVENT_DBG_ALL);
  if (evthread_use_pthreads() != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to initialize libevent to use threads");
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

Http2Client::~Http2Client() {
  // Normally emptied by the loop; left over only when the loop never ran them.
  for (auto &entry : connections_) delete entry.second;
  connections_.clear();
  queue_.clear();
}

bool Http2Client::Start(apr_pool_t *pool) {
  H2C_LOG(APT_PRIO_DEBUG, "Start HTTP/2 client <%s>", name_.c_str());
  if (thread_) return false;
  if (!mutex_ && apr_thread_mutex_create(&mutex_, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS) {
    mutex_ = nullptr;
    DeleteQueuedEvents();
    return false;
  }
  if (apr_thread_create(&thread_, nullptr, ProviderFunc, this, pool) != APR_SUCCESS) {
    thread_ = nullptr;
    mutex_ = nullptr;
    DeleteQueuedEvents();
    return false;
  }
  return true;
}

bool Http2Client::Shutdown(bool wait) {
  if (!thread_) return false;
  if (!running_.load()) WaitForReady();
  H2C_LOG(APT_PRIO_DEBUG, "Shut down HTTP/2 client <%s>", name_.c_str());
  // Posted even when the loop never came up: a slow start still sees it, and WaitForShutdown deletes it
  // when the thread has already ended.
  std::unique_ptr<Event> event = std::make_unique<ShutdownEvent>(this);
  apr_thread_mutex_lock(mutex_);
  bool first = !closed_;
  if (first) {
    EnqueueLocked(std::move(event));
    closed_ = true;
  }
  apr_thread_mutex_unlock(mutex_);
  event.reset();  // a second shutdown's, outside the lock
  if (wait) WaitForShutdown();
  return true;
}

void Http2Client::WaitForReady() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    H2C_LOG(APT_PRIO_WARNING, "Wait for event loop to start, attempt #%d <%s>", attempt, name_.c_str());
    apr_sleep(apr_time_from_msec(500));
    if (running_.load()) break;
  }
}

void Http2Client::WaitForShutdown() {
  if (!thread_) return;
  apr_status_t status = APR_SUCCESS;
  apr_thread_join(&status, thread_);
  thread_ = nullptr;
  DeleteQueuedEvents();
}

void Http2Client::DeleteQueuedEvents() {
  std::deque<std::unique_ptr<Event>> dropped;
  if (mutex_) apr_thread_mutex_lock(mutex_);
  dropped.swap(queue_);
  if (mutex_) apr_thread_mutex_unlock(mutex_);
  dropped.clear();  // deleted outside the lock
}

void Http2Client::EnqueueLocked(std::unique_ptr<Event> event) {
  queue_.push_back(std::move(event));
  // One activation per batch: the loop takes everything queued when it runs the wake callback, and
  // posts until then find it pending already.
  if (!wake_pending_ && wake_event_) {
    wake_pending_ = true;
    event_active(wake_event_, EV_READ, 0);
  }
}

bool Http2Client::PostEvent(std::unique_ptr<Event> event) {
  // Without a mutex no thread runs yet; the event waits for Start.
  if (mutex_) apr_thread_mutex_lock(mutex_);
  bool taken = !closed_ && !ended_;
  if (taken) EnqueueLocked(std::move(event));
  if (mutex_) apr_thread_mutex_unlock(mutex_);
  event.reset();  // not taken: deleted unprocessed, outside the lock
  return taken;
}

void Http2Client::PostAbandon(std::unique_ptr<AbandonEvent> event) {
  if (mutex_) apr_thread_mutex_lock(mutex_);
  bool taken = !ended_;
  if (taken) EnqueueLocked(std::move(event));
  if (mutex_) apr_thread_mutex_unlock(mutex_);
  // Not taken: the loop has let go of every request, so the event (and its request) can go here.
  event.reset();
}

Http2Request *Http2Client::FindRequest(uint64_t serial) const {
  auto it = requests_.find(serial);
  return it == requests_.end() ? nullptr : it->second;
}

void Http2Client::FinishRequest(Http2Request *request, int cause) {
  requests_.erase(request->GetSerial());
  // The owner may delete the request as soon as OnComplete has been posted on; only the shared phase is
  // touched afterwards.
  std::shared_ptr<std::atomic<int>> phase = request->phase_;
  phase->store(Http2Request::PHASE_COMPLETING, std::memory_order_release);
  request->GetHandler()->OnComplete(request, static_cast<Http2Request::CompletionCause>(cause));
  phase->store(Http2Request::PHASE_COMPLETED, std::memory_order_release);
}

void Http2Client::ProcessAbandon(Http2Request *request) {
  auto it = requests_.find(request->GetSerial());
  if (it != requests_.end()) {
    requests_.erase(it);
    H2C_LOG(APT_PRIO_DEBUG, "Abandon request <%s>", request->GetName().c_str());
    if (request->GetConnection()) request->GetConnection()->Abandon(request);
  }
  delete request;
}

void Http2Client::ProcessSubmit(Http2Request *request) {
  if (!request) return;
  requests_[request->GetSerial()] = request;
  const std::string &key = request->GetKey();
  auto range = connections_.equal_range(key);
  // A live connection before an idle one, which would have to connect again.
  Http2Connection *idle = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    // A suspect connection whose streams are gone closes here, and may then reconnect like any idle one.
    it->second->RetireIfDistrusted();
    if (!it->second->Check(request)) continue;
    if (it->second->GetState() != Http2Connection::STATE_IDLE) {
      it->second->Submit(request);
      return;
    }
    if (!idle) idle = it->second;
  }
  if (idle) {
    idle->Submit(request);
    return;
  }
  Http2Connection *connection = new Http2Connection(request->GetName(), this);
  connections_.emplace(key, connection);
  connection->Submit(request);
}

void Http2Client::ClearConnections() {
  // Every request still open learns that the client is going, and then gets its last call.
  for (auto &entry : connections_) {
    Http2Connection *connection = entry.second;
    H2C_LOG(APT_PRIO_DEBUG, "Destroy connection <%s> state [%d]", connection->GetName().c_str(),
            connection->GetState());
    connection->Shutdown();
  }
  std::vector<uint64_t> open;
  for (const auto &entry : requests_) open.push_back(entry.first);
  for (uint64_t serial : open) {
    Http2Request *request = FindRequest(serial);
    if (request) FinishRequest(request, Http2Request::NO_STREAM);
  }
  for (auto &entry : connections_) delete entry.second;
  connections_.clear();
}

void Http2Client::DrainAtEnd(bool last) {
  std::deque<std::unique_ptr<Event>> left;
  apr_thread_mutex_lock(mutex_);
  left.swap(queue_);
  if (last) ended_ = true;
  apr_thread_mutex_unlock(mutex_);
  for (std::unique_ptr<Event> &event : left) {
    // Only abandons can be queued behind the shutdown; the requests they name must not hear of it.
    if (dynamic_cast<AbandonEvent *>(event.get())) event->Process();
    event.reset();
  }
}

void Http2Client::ProcessShutdown() {
  running_.store(false);
}

void *APR_THREAD_FUNC Http2Client::ProviderFunc(apr_thread_t *thread, void *client) {
  static_cast<Http2Client *>(client)->Run();
  apr_thread_exit(thread, APR_SUCCESS);
  return nullptr;
}

int Http2Client::SelectNextProtoCallback(SSL *ssl, unsigned char **out, unsigned char *outlen,
                                         const unsigned char *in, unsigned int inlen, void *arg) {
  Http2Client *self = static_cast<Http2Client *>(arg);
  if (nghttp2_select_next_protocol(out, outlen, in, inlen) <= 0) {
    apt_log(self->log_source_, kLogFile, __LINE__, APT_PRIO_WARNING, "Server did not advertise h2");
  }
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX *Http2Client::CreateSslContext() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to initialize OpenSSL context <%s>", name_.c_str());
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                               // A peer that closes without close_notify has ended the connection, not
                               // broken it: HTTP/2 frames carry their own lengths, so nothing is truncated.
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Whatever the system policy allows: HTTP/2 itself requires TLS 1.2 or later.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to set TLS 1.2 as the lowest protocol version <%s>", name_.c_str());
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_next_proto_select_cb(ctx, SelectNextProtoCallback, this);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
  // The operator's CA file (the one the AWS layer's HTTPS uses too), else OpenSSL's default locations, so
  // SSL_CERT_FILE and SSL_CERT_DIR apply.
  if (!settings_.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings_.ca_file.c_str(), nullptr) != 1) {
      H2C_LOG(APT_PRIO_WARNING, "Failed to load the trusted authorities [%s] <%s>", settings_.ca_file.c_str(),
              name_.c_str());
      ERR_clear_error();
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to load the default trusted authorities <%s>", name_.c_str());
    ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void Http2Client::WakeCallback(int, short, void *arg) {
  static_cast<Http2Client *>(arg)->ProcessQueued();
}

void Http2Client::ProcessQueued() {
  std::deque<std::unique_ptr<Event>> batch;
  apr_thread_mutex_lock(mutex_);
  batch.swap(queue_);
  wake_pending_ = false;
  apr_thread_mutex_unlock(mutex_);
  while (!batch.empty()) {
    std::unique_ptr<Event> event = std::move(batch.front());
    batch.pop_front();
    event->Process();
    event.reset();
    if (!running_.load()) break;
  }
  if (batch.empty()) return;
  // Behind the shutdown: back to the front of the queue, where the end of the loop finds them in order.
  apr_thread_mutex_lock(mutex_);
  queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  apr_thread_mutex_unlock(mutex_);
}

void Http2Client::IdleCallback(int, short, void *) {}

void Http2Client::Run() {
  prctl(PR_SET_NAME, "h2c-loop", 0, 0, 0);
  // Writing to a socket the peer has closed raises SIGPIPE in the writing thread, and neither libevent nor
  // OpenSSL asks the kernel not to; blocked here, the write just fails with EPIPE and the host process
  // (whose signal handling is not ours to change) lives on.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  ssl_ctx_ = CreateSslContext();

  event_base_ = event_base_new();
  if (!event_base_) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to initialize event base <%s>", name_.c_str());
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
    return;
  }
  if (evthread_make_base_notifiable(event_base_) != 0) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to make event base notifiable <%s>", name_.c_str());
  }
  dns_base_ = evdns_base_new(event_base_, EVDNS_BASE_INITIALIZE_NAMESERVERS);
  if (!dns_base_) {
    H2C_LOG(APT_PRIO_WARNING, "Failed to initialize async DNS event base <%s>", name_.c_str());
  }
  idle_event_ = event_new(event_base_, -1, EV_PERSIST, IdleCallback, this);
  if (idle_event_) event_add(idle_event_, &kIdlePeriod);
  event *wake = event_new(event_base_, -1, 0, WakeCallback, this);

  H2C_LOG(APT_PRIO_INFO, "Start event loop <%s>", name_.c_str());
  running_.store(true);
  if (observer_) observer_->OnStart(this);

  // Events posted before the loop came up are taken in the first pass.
  apr_thread_mutex_lock(mutex_);
  wake_event_ = wake;
  wake_pending_ = false;
  if (!queue_.empty() && wake) {
    wake_pending_ = true;
    event_active(wake, EV_READ, 0);
  }
  apr_thread_mutex_unlock(mutex_);

  // Queued events run in batches from the wake callback, between the socket callbacks of the same pass,
  // so a busy queue never holds back reads and writes.
  while (running_.load()) event_base_loop(event_base_, EVLOOP_ONCE);

  H2C_LOG(APT_PRIO_INFO, "Ended event loop <%s>", name_.c_str());
  DrainAtEnd(false);
  if (observer_) observer_->OnShutdown(this);
  ClearConnections();
  // Abandons posted from the handler calls just made (or racing with them).
  DrainAtEnd(true);
  // Freed bufferevents with callbacks still deferred are released only when the base runs those;
  // non-blocking passes let them go before the base itself is freed.
  // A TLS layer lets its socket bufferevent go in a callback of its own, so it can take a few passes.
  for (int pass = 0; pass < 8; ++pass) {
    event_base_loop(event_base_, EVLOOP_NONBLOCK);
    if (event_base_get_num_events(event_base_, EVENT_BASE_COUNT_ACTIVE) == 0) break;
  }

  apr_thread_mutex_lock(mutex_);
  wake_event_ = nullptr;
  apr_thread_mutex_unlock(mutex_);
  if (wake) event_free(wake);
  if (idle_event_) event_free(idle_event_);
  idle_event_ = nullptr;
  if (dns_base_) evdns_base_free(dns_base_, 0);
  dns_base_ = nullptr;
  event_base_free(event_base_);
  event_base_ = nullptr;
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  ssl_ctx_ = nullptr;
}

}  // namespace OrvHttp2Client
