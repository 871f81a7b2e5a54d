#include "orvhttp2client/OrvHttp2ClientRequest.h"

#include <event2/http.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "orvhttp2client/OrvHttp2Client.h"

namespace OrvHttp2Client {

namespace {

const char kLogFile[] = "libs/orvhttp2client/src/OrvHttp2ClientRequest.cpp";

// Atomic because requests may be constructed on different threads; the first one gets serial 1.
std::atomic<uint64_t> next_serial{1};

}  // namespace

const char *Http2Request::ErrorCauseName(ErrorCause cause) {
  switch (cause) {
    case SUBMIT_FAILED:
      return "SUBMIT_FAILED";
    case STREAM_CLOSED:
      return "STREAM_CLOSED";
    case DISCONNECTED:
      return "DISCONNECTED";
    case NETWORK_ERROR:
      return "NETWORK_ERROR";
    case TIMED_OUT:
      return "TIMED_OUT";
    case REFUSED:
      return "REFUSED";
    case SEND_BUFFER_FULL:
      return "SEND_BUFFER_FULL";
  }
  return "UNKNOWN";
}

const char *Http2Request::CompletionCauseName(CompletionCause cause) {
  switch (cause) {
    case STREAM_RESET:
      return "STREAM_RESET";
    case STREAM_ENDED:
      return "STREAM_ENDED";
    case NO_STREAM:
      return "NO_STREAM";
  }
  return "UNKNOWN";
}

// Leading white space is skipped and text after the number is ignored, so "200 OK" counts as
// success while "2000" and "abc" do not. A response without ":status" is not a success.
bool Http2Response::IsSucess() const {
  auto it = headers_.find(":status");
  if (it == headers_.end()) return false;
  const char *p = it->second.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long status = 0;
  // Bounded so that a long run of digits cannot overflow into 200.
  for (int digits = 0; std::isdigit(static_cast<unsigned char>(*p)) && digits < 10; ++p, ++digits) {
    status = status * 10 + (*p - '0');
  }
  // A digit still standing here means the number has more than ten digits; it is rejected instead
  // of being judged by its first ten.
  if (std::isdigit(static_cast<unsigned char>(*p))) return false;
  return status == 200;
}

std::string RedactProxyUri(const std::string &proxy_uri) {
  size_t start = proxy_uri.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = proxy_uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = proxy_uri.size();
  size_t at = proxy_uri.rfind('@', end);
  if (at == std::string::npos || at < start) return proxy_uri;
  size_t colon = proxy_uri.find(':', start);
  if (colon == std::string::npos || colon > at) return proxy_uri;
  return proxy_uri.substr(0, colon) + ":****" + proxy_uri.substr(at);
}

Http2Request::Http2Request(const std::string &name, Handler *handler, Http2Client *client)
    : name_(name),
      handler_(handler),
      client_(client),
      serial_(next_serial.fetch_add(1)),
      phase_(std::make_shared<std::atomic<int>>(PHASE_NEW)) {}

Http2Request::~Http2Request() {
  Cleanup();
}

void Http2Request::Cleanup() {
  if (parsed_uri_) evhttp_uri_free(parsed_uri_);
  parsed_uri_ = nullptr;
  if (parsed_proxy_uri_) evhttp_uri_free(parsed_proxy_uri_);
  parsed_proxy_uri_ = nullptr;
}

bool Http2Request::Submit() {
  apt_log_source_t *source = client_ ? client_->GetLogSource() : nullptr;
  // Once posted, the loop thread reads the parsed URIs until the request ends: they are never parsed again.
  int expected = PHASE_NEW;
  if (!phase_->compare_exchange_strong(expected, PHASE_SUBMITTED)) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Request already submitted <%s>", name_.c_str());
    return false;
  }
  if (!Validate(source)) {
    phase_->store(PHASE_NEW);
    return false;
  }
  if (!client_->PostEvent(std::make_unique<Http2Client::SubmitEvent>(client_, this))) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Client is shutting down: request not sent <%s>",
            name_.c_str());
    phase_->store(PHASE_NEW);
    return false;
  }
  return true;
}

// On success both parsed URIs and the key are set; each failure after parsing frees what was
// parsed, so no half-filled state remains.
bool Http2Request::Validate(apt_log_source_t *source) {
  // A Submit whose post was refused leaves its parsed URIs behind; they are released before the
  // pointers are overwritten.
  Cleanup();

  parsed_uri_ = evhttp_uri_parse(uri_.c_str());
  if (!parsed_uri_) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>",
            uri_.c_str(), name_.c_str());
    return false;
  }
  if (!proxy_uri_.empty()) {
    parsed_proxy_uri_ = evhttp_uri_parse(proxy_uri_.c_str());
    if (!parsed_proxy_uri_) {
      apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Malformed HTTP Proxy URI [%s] provided for <%s>",
              RedactProxyUri(proxy_uri_).c_str(), name_.c_str());
      Cleanup();
      return false;
    }
  }
  const char *scheme = evhttp_uri_get_scheme(parsed_uri_);
  if (!scheme) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Malformed URI scheme [%s] provided for <%s>",
            uri_.c_str(), name_.c_str());
    Cleanup();
    return false;
  }
  bool https = strcasecmp(scheme, "https") == 0;
  if (!https && strcasecmp(scheme, "http") != 0) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING,
            "Unknown URI scheme [%s] for [%s] <%s>: must be either http or https", scheme, uri_.c_str(),
            name_.c_str());
    Cleanup();
    return false;
  }
  const char *host = evhttp_uri_get_host(parsed_uri_);
  if (!host || !*host) {
    apt_log(source, kLogFile, __LINE__, APT_PRIO_WARNING, "Failed to get host for [%s] <%s>", uri_.c_str(),
            name_.c_str());
    Cleanup();
    return false;
  }
  int port = evhttp_uri_get_port(parsed_uri_);
  if (port < 0) port = https ? 443 : 80;
  key_ = std::string(scheme) + "://" + host + ":" + std::to_string(port);
  return true;
}

bool Http2Request::SendData(const std::vector<uint8_t> &data) {
  return client_->PostEvent(std::make_unique<Http2Client::SendDataEvent>(client_, this, data));
}

bool Http2Request::SendData(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy;
  if (data && size) copy.assign(data, data + size);
  return client_->PostEvent(std::make_unique<Http2Client::SendDataEvent>(client_, this, std::move(copy)));
}

bool Http2Request::SendData(std::vector<uint8_t> &&data, bool notify) {
  return client_->PostEvent(
      std::make_unique<Http2Client::SendDataEvent>(client_, this, std::move(data), notify));
}

void Http2Request::Consumed(size_t bytes) {
  if (!hold_receive_window_ || bytes == 0) return;
  consumed_.fetch_add(bytes);
  if (!consume_posted_.exchange(true)) {
    if (!client_->PostEvent(std::make_unique<Http2Client::ConsumeEvent>(client_, this)))
      consume_posted_.store(false);
  }
}

size_t Http2Request::TakeConsumed() {
  // Cleared first: a Consumed that runs meanwhile either lands in this take or posts the next update.
  consume_posted_.store(false);
  return consumed_.exchange(0);
}

bool Http2Request::Complete(CompletionType type) {
  if (phase_->load() == PHASE_NEW) return false;
  return client_->PostEvent(std::make_unique<Http2Client::CompleteEvent>(client_, this, type));
}

bool Http2Request::Distrust() {
  if (phase_->load() == PHASE_NEW) return false;
  return client_->PostEvent(std::make_unique<Http2Client::DistrustEvent>(client_, this));
}

void Http2Request::Abandon(std::shared_ptr<void> keep_alive) {
  int phase = phase_->load(std::memory_order_acquire);
  if (phase == PHASE_NEW || phase == PHASE_COMPLETED) {
    // The loop thread holds nothing of it any more (or never did).
    delete this;
    return;
  }
  client_->PostAbandon(std::make_unique<Http2Client::AbandonEvent>(client_, this, std::move(keep_alive)));
}

}  // namespace OrvHttp2Client
