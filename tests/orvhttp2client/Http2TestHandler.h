/*
 * A request handler for the HTTP/2 client's tests that records every call, in order, as the client's loop
 * thread makes them, and lets the test thread wait for a condition over the record. Also a capture of the
 * host log for checking what the client wrote (and did not write).
 */
#ifndef ORV_TESTS_ORVHTTP2CLIENT_HTTP2TESTHANDLER_H
#define ORV_TESTS_ORVHTTP2CLIENT_HTTP2TESTHANDLER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace orv_test {

class Http2TestHandler : public OrvHttp2Client::Http2Request::Handler {
 public:
  enum Kind { RESPONSE, DATA, ERROR, COMPLETE };
  struct Call {
    OrvHttp2Client::Http2Request *request = nullptr;
    Kind kind = RESPONSE;
    int cause = 0;                               // ERROR, COMPLETE
    std::map<std::string, std::string> headers;  // RESPONSE
    bool success = false;                        // RESPONSE: IsSucess()
    std::string data;                            // DATA
    std::string reason;                          // ERROR: the request's error reason
  };

  void OnResponse(OrvHttp2Client::Http2Request *request,
                  const OrvHttp2Client::Http2Response &response) override;
  void OnData(OrvHttp2Client::Http2Request *request, const std::vector<uint8_t> &data) override;
  void OnError(OrvHttp2Client::Http2Request *request,
               OrvHttp2Client::Http2Request::ErrorCause cause) override;
  void OnComplete(OrvHttp2Client::Http2Request *request,
                  OrvHttp2Client::Http2Request::CompletionCause cause) override;

  std::vector<Call> Calls();
  /** Calls of one request only, in order. */
  std::vector<Call> CallsOf(const OrvHttp2Client::Http2Request *request);
  bool WaitUntil(const std::function<bool(const std::vector<Call> &)> &pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /** Waits until request has a call of kind (cause, when >= 0). */
  bool WaitFor(const OrvHttp2Client::Http2Request *request, Kind kind, int cause = -1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /** Concatenated OnData bytes of request. */
  std::string DataOf(const OrvHttp2Client::Http2Request *request);

  /** Runs on the loop thread after each call is recorded (lets a test post work from inside a callback). */
  void SetHook(std::function<void(const Call &)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  /** Kinds (and causes) as text, "R D E2 C1", for readable expectations. */
  static std::string Summary(const std::vector<Call> &calls);

 private:
  void Add(const Call &call);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::function<void(const Call &)> hook_;
};

/** Installs itself as the host log's extra sink at DEBUG for its lifetime. One at a time. */
class Http2LogCapture {
 public:
  Http2LogCapture();
  ~Http2LogCapture();
  std::vector<std::string> Lines();
  bool Contains(const std::string &text);
  /** Log source for a client under test, passing DEBUG. */
  apt_log_source_t *source() const { return source_; }

 private:
  static void Sink(const char *file, int line, const char *source_name, apt_log_priority_e priority,
                   const char *message, void *obj);
  std::mutex mu_;
  std::vector<std::string> lines_;
  apt_log_source_t *source_ = nullptr;
};

inline void Http2TestHandler::Add(const Call &call) {
  std::function<void(const Call &)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(call);
}

inline void Http2TestHandler::OnResponse(OrvHttp2Client::Http2Request *request,
                                         const OrvHttp2Client::Http2Response &response) {
  Call call;
  call.request = request;
  call.kind = RESPONSE;
  call.headers = response.GetHeaders();
  call.success = response.IsSucess();
  Add(call);
}

inline void Http2TestHandler::OnData(OrvHttp2Client::Http2Request *request,
                                     const std::vector<uint8_t> &data) {
  Call call;
  call.request = request;
  call.kind = DATA;
  call.data.assign(data.begin(), data.end());
  Add(call);
}

inline void Http2TestHandler::OnError(OrvHttp2Client::Http2Request *request,
                                      OrvHttp2Client::Http2Request::ErrorCause cause) {
  Call call;
  call.request = request;
  call.kind = ERROR;
  call.cause = cause;
  call.reason = request->GetErrorReason();
  Add(call);
}

inline void Http2TestHandler::OnComplete(OrvHttp2Client::Http2Request *request,
                                         OrvHttp2Client::Http2Request::CompletionCause cause) {
  Call call;
  call.request = request;
  call.kind = COMPLETE;
  call.cause = cause;
  Add(call);
}

inline std::vector<Http2TestHandler::Call> Http2TestHandler::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

inline std::vector<Http2TestHandler::Call> Http2TestHandler::CallsOf(
    const OrvHttp2Client::Http2Request *request) {
  std::vector<Call> out;
  for (auto &c : Calls()) {
    if (c.request == request) out.push_back(c);
  }
  return out;
}

inline bool Http2TestHandler::WaitUntil(const std::function<bool(const std::vector<Call> &)> &pred,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
}

inline bool Http2TestHandler::WaitFor(const OrvHttp2Client::Http2Request *request, Kind kind, int cause,
                                      std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<Call> &calls) {
        for (const auto &c : calls) {
          if (c.request == request && c.kind == kind && (cause < 0 || c.cause == cause)) return true;
        }
        return false;
      },
      timeout);
}

inline std::string Http2TestHandler::DataOf(const OrvHttp2Client::Http2Request *request) {
  std::string out;
  for (auto &c : CallsOf(request)) {
    if (c.kind == DATA) out += c.data;
  }
  return out;
}

inline std::string Http2TestHandler::Summary(const std::vector<Call> &calls) {
  std::string out;
  bool last_data = false;
  for (const auto &c : calls) {
    // Data arrives in however many chunks the transport makes; one "D" stands for a run of them.
    if (c.kind == DATA && last_data) continue;
    last_data = c.kind == DATA;
    if (!out.empty()) out += ' ';
    switch (c.kind) {
      case RESPONSE:
        out += "R";
        break;
      case DATA:
        out += "D";
        break;
      case ERROR:
        out += "E" + std::to_string(c.cause);
        break;
      case COMPLETE:
        out += "C" + std::to_string(c.cause);
        break;
    }
  }
  return out;
}

inline Http2LogCapture::Http2LogCapture() {
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apt_log_priority_set(APT_PRIO_DEBUG);
  apt_log_source_assign("H2C-TEST", &source_);
  source_->priority = APT_PRIO_DEBUG;
  def_log_source->priority = APT_PRIO_DEBUG;
  apt_log_ext_handler_set(Sink, this);
}

inline Http2LogCapture::~Http2LogCapture() {
  apt_log_ext_handler_set(nullptr, nullptr);
}

inline void Http2LogCapture::Sink(const char *, int, const char *source_name, apt_log_priority_e priority,
                                  const char *message, void *obj) {
  Http2LogCapture *self = static_cast<Http2LogCapture *>(obj);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->lines_.push_back(std::string("[") + apt_log_priority_name(priority) + "] [" + source_name + "] " +
                         message);
}

inline std::vector<std::string> Http2LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

inline bool Http2LogCapture::Contains(const std::string &text) {
  for (const auto &line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orv_test

#endif
