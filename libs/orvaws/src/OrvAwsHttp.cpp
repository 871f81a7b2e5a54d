/*
 * Performs blocking HTTP exchanges through libcurl and runs tasks on a small thread pool.
 * ClientConfiguration turns its settings into an HttpCall, PerformHttp carries that out, and two
 * curl callbacks fill the HttpResult while holding it to size limits. The executor keeps ready
 * tasks in a queue and delayed ones sorted by deadline; its workers, the submitters and Shutdown
 * share both under one mutex and wake each other through one condition variable.
 */
#include "orvaws/OrvAwsHttp.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsRedact.h"

namespace OrvAws {

namespace {

const char *const kTag = "HttpClient";

std::once_flag g_curlInit;

// What one transfer may read: credential answers are a few kilobytes, so anything far larger is
// refused rather than held in memory.
struct Transfer {
  HttpResult *result;
  size_t maxBodyBytes;
  size_t maxHeaderBytes;
  size_t headerBytes = 0;
  bool tooLarge = false;
};

size_t WriteBody(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  // Tested before appending, so the body never exceeds the limit: with 90 of 100 bytes held, a
  // block of 20 is refused whole.
  if (transfer->result->body.size() + bytes > transfer->maxBodyBytes) {
    transfer->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->result->body.append(data, bytes);
  return bytes;
}

size_t WriteHeader(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  HttpResult *result = transfer->result;
  // Counts status lines, line ends and the headers of interim responses too; it is not reset when
  // a new response clears the list.
  transfer->headerBytes += size * count;
  if (transfer->headerBytes > transfer->maxHeaderBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    result->headers.clear();  // a new response (after 100-continue or a proxy's CONNECT answer)
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string value = line.substr(colon + 1);
  size_t start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? std::string() : value.substr(start);
  result->headers.emplace_back(line.substr(0, colon), value);
  return size * count;
}

bool IsTrue(const std::string &text) {
  return strcasecmp(text.c_str(), "true") == 0;
}

}  // namespace

std::string ProcessEnv(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

EnvLookup MapEnv(std::map<std::string, std::string> values) {
  // Copies of the returned function share this one read-only map. A missing name gives an empty
  // string, as ProcessEnv does for an unset variable.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(values));
  return [shared](const std::string &name) {
    auto it = shared->find(name);
    return it == shared->end() ? std::string() : it->second;
  };
}

// Ignores case and returns the first of several equal names. The pointer is valid only while
// headers stays unchanged.
const std::string *HttpResult::Header(const std::string &name) const {
  for (const auto &h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
  }
  return nullptr;
}

// True means that a complete answer arrived, whatever its status: a 404 or 500 also returns true,
// so callers must check status. A failed transfer leaves status 0, no headers or body, and the
// reason in error.
bool PerformHttp(const HttpCall &call, HttpResult &result) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  result = HttpResult();
  CURL *curl = curl_easy_init();
  if (!curl) {
    result.error = "curl_easy_init failed";
    return false;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist *headers = nullptr;
  for (const auto &h : call.headers) {
    // In curl's syntax "Name;" sends a header with an empty value, while "Name:" would remove the
    // header instead.
    std::string line = h.first + (h.second.empty() ? ";" : ": " + h.second);
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl adds these on its own unless told not to; the signature covers only what we list.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");

  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is handed back as the answer, since a signature made for one host and path would
  // not fit another.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, call.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.totalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  Transfer transfer{&result, call.maxBodyBytes, call.maxHeaderBytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (call.proxyUri.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment either
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, call.proxyUri.c_str());
    if (!call.proxyUser.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, call.proxyUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, call.proxyPassword.c_str());
    }
  }
  if (call.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // curl keeps only this pointer, so call.body must stay alive and unchanged until the transfer
    // ends. The size is given explicitly because the body may contain zero bytes. The GET branch
    // sends no body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }

  CURLcode code = curl_easy_perform(curl);
  bool ok = code == CURLE_OK;
  if (ok) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    // Checked first, because curl itself would report a refused block only as a general write
    // error.
    if (transfer.tooLarge) {
      result.error = "answer larger than " + std::to_string(call.maxBodyBytes) + " bytes (body) or " +
                     std::to_string(call.maxHeaderBytes) + " bytes (headers)";
    } else {
      result.error = RedactForLog(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    }
    result.status = 0;
    result.headers.clear();
    result.body.clear();
    Log(LogLevel::Debug, kTag, "%s %s failed: %s", call.method.c_str(), MaskUriUserInfo(call.url).c_str(),
        result.error.c_str());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

PooledThreadExecutor::PooledThreadExecutor(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

PooledThreadExecutor::~PooledThreadExecutor() {
  Shutdown();
}

bool PooledThreadExecutor::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    ready_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool PooledThreadExecutor::SubmitAfter(int64_t delayMs, std::function<void()> task) {
  if (delayMs <= 0) return Submit(std::move(task));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // The map is ordered by deadline, and equal deadlines keep their order of submission. The
    // steady clock is not moved by changes to the system time.
    delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(task));
  }
  cv_.notify_all();  // the earliest deadline may have changed
  return true;
}

// Drops tasks that have not started and waits for those already running. A repeated call finds no
// threads left and does nothing more.
void PooledThreadExecutor::Shutdown() {
  std::deque<std::function<void()>> dropped;
  std::multimap<SteadyTime, std::function<void()>> droppedDelayed;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a worker cannot test the flag, miss the notification and then sleep
    // forever.
    stopping_ = true;
    dropped.swap(ready_);
    droppedDelayed.swap(delayed_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto &t : threads) {
    // The last owner can be a task on one of our own threads: that thread cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Dropped tasks are released here, outside the lock: they may own objects that own this executor.
}

// Each round moves due tasks behind the ready ones, runs one with the lock released, or else
// sleeps until notified or until the earliest deadline. Every wake-up starts the round again, so
// spurious ones do no harm.
void PooledThreadExecutor::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (!ready_.empty()) {
      std::function<void()> task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      // A task must not throw: the exception would leave the thread function and end the process.
      task();
      task = nullptr;  // released before the lock is taken again
      lock.lock();
      continue;
    }
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, delayed_.begin()->first);
    }
  }
}

ClientConfiguration::ClientConfiguration() {
  caFile = ProcessEnv("AWS_CA_BUNDLE");
  useFIPS = IsTrue(ProcessEnv("AWS_USE_FIPS_ENDPOINT"));
  useDualStack = IsTrue(ProcessEnv("AWS_USE_DUALSTACK_ENDPOINT"));
}

std::string ClientConfiguration::ProxyUri() const {
  if (proxyHost.empty()) return std::string();
  std::string uri = SchemeFromString(proxyScheme) + "://" + proxyHost;
  if (proxyPort != 0) uri += ":" + std::to_string(proxyPort);
  return uri;
}

// Headers, body and size limits keep the defaults of HttpCall and are left to the caller. Proxy
// credentials travel apart from the proxy URI, so they need no escaping.
HttpCall ClientConfiguration::MakeCall(const std::string &method, const std::string &url) const {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.connectTimeoutMs = connectTimeoutMs;
  call.totalTimeoutMs = requestTimeoutMs;
  call.caFile = caFile;
  call.proxyUri = ProxyUri();
  if (!call.proxyUri.empty() && !proxyUserName.empty()) {
    call.proxyUser = proxyUserName;
    call.proxyPassword = proxyPassword;
  }
  return call;
}

// Anything other than "http" in any case becomes "https", so an empty or misspelt scheme falls to
// the encrypted side.
std::string SchemeFromString(const std::string &text) {
  return strcasecmp(text.c_str(), "http") == 0 ? "http" : "https";
}

}  // namespace OrvAws
