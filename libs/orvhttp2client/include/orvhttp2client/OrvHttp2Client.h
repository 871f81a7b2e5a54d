/*
 * HTTP/2 client: one thread running a libevent loop that owns every connection, nghttp2 session and
 * request handler call.
 *
 * Threads: the constructor, Start, Shutdown, WaitForReady and WaitForShutdown belong to the creator;
 * PostEvent may be called from any thread; ProcessSubmit, ClearConnections, ProcessShutdown and
 * everything reached from them run on the loop thread only. The only lock is the queue mutex, held
 * just long enough to append an event or take the whole queue, and to flip the wake flag.
 *
 * The client does not retry or reorder anything: events run strictly in posting order and a failed or
 * timed-out connection is reported to its requests (see Http2Connection). Events for a request that has
 * had its OnComplete are dropped. Once Shutdown has posted its event, further posts are refused (and the
 * event deleted); when the loop ends every request still open gets OnError(DISCONNECTED) and OnComplete.
 */
#ifndef ORVHTTP2CLIENT_OrvHttp2Client_H
#define ORVHTTP2CLIENT_OrvHttp2Client_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"

struct event_base;
struct evdns_base;
struct event;

namespace OrvHttp2Client {

class Http2Connection;
class Http2Request;

/** Timers, bounds and windows of every connection of a client. Times in milliseconds; 0 turns a timer off. */
struct Http2ClientSettings {
  // Name resolution plus the TCP connect, to the server or the proxy; restarted for each address tried.
  uint32_t connect_timeout_ms = 3000;
  uint32_t tls_timeout_ms = 5000;           // the TLS handshake, once TCP is connected
  uint32_t proxy_answer_timeout_ms = 5000;  // from CONNECT written to the end of the proxy's answer
  // While streams are open: a PING after this long without any frame from the server...
  uint32_t ping_after_ms = 20000;
  // ...and the connection counts as dead (its streams fail with TIMED_OUT) without the ACK this long after.
  uint32_t ping_timeout_ms = 10000;
  // A connection without streams that has heard nothing from the server for this long is proven alive by a
  // PING before it takes the next request...
  uint32_t reuse_ping_after_ms = 5000;
  // ...and without the ACK this long after, the request goes to a fresh connection instead (0: no PING).
  uint32_t reuse_ping_timeout_ms = 1500;
  // Body bytes of one stream waiting for the server's flow-control window; past it the request fails with
  // SEND_BUFFER_FULL. About 30 s of 16 kHz audio.
  size_t max_send_buffer = 1024 * 1024;
  // Receive windows advertised to the server: per stream, and for the whole connection (100 streams).
  uint32_t stream_window_size = 1024 * 1024;
  uint32_t connection_window_size = 100 * 1024 * 1024;
  // Trusted authorities (PEM file); empty: OpenSSL's default locations (SSL_CERT_FILE, SSL_CERT_DIR).
  std::string ca_file;
};

class Http2Client {
 public:
  using Settings = Http2ClientSettings;

  /** Told on the loop thread when the loop starts and when it has ended. */
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnStart(Http2Client *client) {}
    virtual void OnShutdown(Http2Client *client) {}
  };

  /** Work for the loop thread. The loop calls Process() once and then deletes the event. */
  class Event {
   public:
    virtual ~Event() = default;
    virtual void Process() = 0;
  };

  class SubmitEvent : public Event {
   public:
    SubmitEvent(Http2Client *client, Http2Request *request) : client_(client), request_(request) {}
    void Process() override;

   private:
    Http2Client *client_;
    Http2Request *request_;
  };

  // The request is named by its serial: the event may outlive it, and then finds nothing.
  class SendDataEvent : public Event {
   public:
    SendDataEvent(Http2Client *client, Http2Request *request, std::vector<uint8_t> data, bool notify = false);
    void Process() override;

   private:
    Http2Client *client_;
    uint64_t serial_;
    std::vector<uint8_t> data_;
    bool notify_;  // OnDataSent once the connection has the bytes
  };

  // Reopens the receive window by what the owner has used (Http2Request::Consumed).
  class ConsumeEvent : public Event {
   public:
    ConsumeEvent(Http2Client *client, Http2Request *request);
    void Process() override;

   private:
    Http2Client *client_;
    uint64_t serial_;
  };

  class CompleteEvent : public Event {
   public:
    CompleteEvent(Http2Client *client, Http2Request *request, int type);
    void Process() override;

   private:
    Http2Client *client_;
    uint64_t serial_;
    int type_;
  };

  // Http2Request::Distrust: the request's connection is suspect from now on.
  class DistrustEvent : public Event {
   public:
    DistrustEvent(Http2Client *client, Http2Request *request);
    void Process() override;

   private:
    Http2Client *client_;
    uint64_t serial_;
  };

  /** Owns the request (and keep_alive) from Http2Request::Abandon on; deletes both, processed or not. */
  class AbandonEvent : public Event {
   public:
    AbandonEvent(Http2Client *client, Http2Request *request, std::shared_ptr<void> keep_alive)
        : client_(client), request_(request), keep_alive_(std::move(keep_alive)) {}
    ~AbandonEvent() override;
    void Process() override;

   private:
    Http2Client *client_;
    Http2Request *request_;
    std::shared_ptr<void> keep_alive_;
  };

  class ShutdownEvent : public Event {
   public:
    explicit ShutdownEvent(Http2Client *client) : client_(client) {}
    void Process() override;

   private:
    Http2Client *client_;
  };

  /** Also does the process-wide libevent and OpenSSL set-up; log_source is kept, not owned. */
  Http2Client(const std::string &name, apt_log_source_t *log_source, bool debug);
  /** The owner calls Shutdown(true) first; queued events are deleted unprocessed. */
  ~Http2Client();

  Http2Client(const Http2Client &) = delete;
  Http2Client &operator=(const Http2Client &) = delete;

  /** Set before Start; not owned. */
  void SetObserver(Observer *observer) { observer_ = observer; }
  Observer *GetObserver() const { return observer_; }
  /** Set before Start. */
  void SetSettings(const Settings &settings) { settings_ = settings; }
  const Settings &GetSettings() const { return settings_; }

  /** Creates the mutex and the loop thread from pool; false when the thread cannot be created. */
  bool Start(apr_pool_t *pool);
  /** Stops the loop, joining the thread when wait is set; false when no thread runs. */
  bool Shutdown(bool wait);
  /** Waits (at least one 500 ms attempt, at most five) for the loop to run. */
  void WaitForReady();
  /** Joins the loop thread and deletes events still queued. */
  void WaitForShutdown();

  /** Takes the event over; false (the event deleted unprocessed) once Shutdown has posted its own. */
  bool PostEvent(std::unique_ptr<Event> event);
  /** Like PostEvent, but also taken while the loop winds down; deleted at once after it has ended. */
  void PostAbandon(std::unique_ptr<AbandonEvent> event);

  // Loop thread only.
  void ProcessSubmit(Http2Request *request);
  void ClearConnections();
  void ProcessShutdown();
  /** The submitted request with this serial that has not had OnComplete yet, or null. */
  Http2Request *FindRequest(uint64_t serial) const;
  /** Delivers OnComplete, the request's last handler call. */
  void FinishRequest(Http2Request *request, int cause);
  void ProcessAbandon(Http2Request *request);

  static void *APR_THREAD_FUNC ProviderFunc(apr_thread_t *thread, void *client);

  const std::string &GetName() const { return name_; }
  apt_log_source_t *GetLogSource() const { return log_source_; }
  bool IsRunning() const { return running_.load(); }

  // Loop thread only.
  event_base *GetEventBase() const { return event_base_; }
  evdns_base *GetDnsBase() const { return dns_base_; }
  SSL_CTX *GetSslContext() const { return ssl_ctx_; }

 private:
  void Run();
  SSL_CTX *CreateSslContext();
  void DeleteQueuedEvents();
  /** After the loop: runs the abandons still queued, deletes the other events; with last, closes the queue
   * for good in the same step. */
  void DrainAtEnd(bool last);
  /** Appends under the queue mutex and wakes the loop unless a wake is pending already. */
  void EnqueueLocked(std::unique_ptr<Event> event);
  /** Loop thread: runs every event queued so far, in order. */
  void ProcessQueued();
  static void WakeCallback(int fd, short what, void *arg);
  static void IdleCallback(int fd, short what, void *arg);
  static int SelectNextProtoCallback(SSL *ssl, unsigned char **out, unsigned char *outlen,
                                     const unsigned char *in, unsigned int inlen, void *arg);

  std::string name_;
  apt_log_source_t *log_source_;
  Observer *observer_ = nullptr;
  Settings settings_;
  apr_thread_t *thread_ = nullptr;
  apr_thread_mutex_t *mutex_ = nullptr;
  std::deque<std::unique_ptr<Event>> queue_;
  bool wake_pending_ = false;  // wake_event_ is active and its callback has not taken the queue yet
  bool closed_ = false;        // the shutdown is queued: only abandons are taken
  bool ended_ = false;         // the loop has let go of every request: abandons are carried out by the poster
  std::map<uint64_t, Http2Request *> requests_;  // submitted, no OnComplete yet; loop thread
  std::atomic<bool> running_{false};
  event_base *event_base_ = nullptr;
  evdns_base *dns_base_ = nullptr;
  SSL_CTX *ssl_ctx_ = nullptr;
  std::multimap<std::string, Http2Connection *> connections_;
  // Wakes the loop from PostEvent. Activating an event survives the window between releasing the queue
  // lock and entering the event base, where a plain loop break would be forgotten.
  event *wake_event_ = nullptr;
  // Keeps the event base waiting (rather than returning at once) when no socket is registered.
  event *idle_event_ = nullptr;
};

}  // namespace OrvHttp2Client

#endif
