/*
 * HTTP/2 client: one thread running a libevent loop that owns every connection, nghttp2 session and
 * request handler call.
 *
 * Threads: the constructor, Start, Shutdown, WaitForReady and WaitForShutdown belong to the creator;
 * PostEvent may be called from any thread; ProcessSubmit, ClearConnections, ProcessShutdown and
 * everything reached from them run on the loop thread only. The only lock is the queue mutex, held
 * just long enough to append or remove an event or flip the waiting flag.
 *
 * The client does not retry, time out or reorder anything: events run strictly in posting order and a
 * failed connection is reported to its requests (see Http2Connection).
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
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"

struct event_base;
struct evdns_base;
struct event;

namespace OrvHttp2Client {

class Http2Connection;
class Http2Request;

class Http2Client {
 public:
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

  class SendDataEvent : public Event {
   public:
    SendDataEvent(Http2Client *client, Http2Request *request, std::vector<uint8_t> data)
        : client_(client), request_(request), data_(std::move(data)) {}
    void Process() override;

   private:
    Http2Client *client_;
    Http2Request *request_;
    std::vector<uint8_t> data_;
  };

  class CompleteEvent : public Event {
   public:
    CompleteEvent(Http2Client *client, Http2Request *request, int type)
        : client_(client), request_(request), type_(type) {}
    void Process() override;

   private:
    Http2Client *client_;
    Http2Request *request_;
    int type_;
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

  /** Creates the mutex and the loop thread from pool; false when the thread cannot be created. */
  bool Start(apr_pool_t *pool);
  /** Stops the loop, joining the thread when wait is set; false when no thread runs. */
  bool Shutdown(bool wait);
  /** Waits (at least one 500 ms attempt, at most five) for the loop to run. */
  void WaitForReady();
  /** Joins the loop thread and deletes events still queued. */
  void WaitForShutdown();

  /** Takes ownership of event; always true. */
  bool PostEvent(Event *event);

  // Loop thread only.
  void ProcessSubmit(Http2Request *request);
  void ClearConnections();
  void ProcessShutdown();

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
  static void WakeCallback(int fd, short what, void *arg);
  static void IdleCallback(int fd, short what, void *arg);
  static int SelectNextProtoCallback(SSL *ssl, unsigned char **out, unsigned char *outlen,
                                     const unsigned char *in, unsigned int inlen, void *arg);

  std::string name_;
  apt_log_source_t *log_source_;
  Observer *observer_ = nullptr;
  apr_thread_t *thread_ = nullptr;
  apr_thread_mutex_t *mutex_ = nullptr;
  std::deque<Event *> queue_;
  bool waiting_ = false;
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
