/*
 * The small HTTP side of the AWS layer: a blocking libcurl request for the credential endpoints
 * (STS, instance metadata, container credentials), the pooled executor those fetches run on, and
 * the client configuration a Lex or STS client is made from.
 *
 * PerformHttp blocks for at most the request's timeouts; call it only from pool threads (or from
 * tests), never from the engine worker. TLS peers are always verified (system CAs, or caFile /
 * AWS_CA_BUNDLE when set). Nothing here logs a header value or a body: they may carry tokens.
 */
#ifndef ORVAWS_HTTP_H
#define ORVAWS_HTTP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvaws/OrvAwsSigv4.h"

namespace OrvAws {

/** Reads one environment variable; empty when unset. Injected so tests need not touch the process. */
using EnvLookup = std::function<std::string(const std::string &name)>;
/** The process environment. */
std::string ProcessEnv(const std::string &name);
/** An environment made of fixed values (for tests and for callers that snapshot the process). */
EnvLookup MapEnv(std::map<std::string, std::string> values);

struct HttpCall {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  long connectTimeoutMs = 1000;
  long totalTimeoutMs = 3000;
  std::string caFile;     // trust anchors (PEM) used instead of the system's; empty: the system's
  std::string proxyUri;   // scheme://host:port, credentials not included
  std::string proxyUser;  // with proxyPassword when non-empty; never logged
  std::string proxyPassword;
  size_t maxBodyBytes = size_t{64} * 1024;  // a longer answer fails the call
  size_t maxHeaderBytes = size_t{16} * 1024;
};

struct HttpResult {
  long status = 0;  // 0 when no response came
  HeaderList headers;
  std::string body;
  std::string error;  // transport failure, readable and redacted; never carries a header or body
  const std::string *Header(const std::string &name) const;
};

/** One request; false (with result.error) when no HTTP response was received. */
bool PerformHttp(const HttpCall &call, HttpResult &result);

/**
 * A fixed set of threads taking tasks from one queue in order, plus delayed tasks kept until their
 * time. Shutdown (also run by the destructor) drops whatever has not started and joins the threads;
 * a task still running when the last owner goes is waited for. A task must never hold the last
 * reference to its own executor (resolvers and STS clients keep no executor for that reason).
 * Submit may be called from any thread.
 */
class PooledThreadExecutor {
 public:
  explicit PooledThreadExecutor(size_t threads);
  ~PooledThreadExecutor();
  PooledThreadExecutor(const PooledThreadExecutor &) = delete;
  PooledThreadExecutor &operator=(const PooledThreadExecutor &) = delete;

  /** False once shut down. */
  bool Submit(std::function<void()> task);
  /** Runs task no earlier than delayMs from now; false once shut down. */
  bool SubmitAfter(int64_t delayMs, std::function<void()> task);
  void Shutdown();
  size_t ThreadCount() const { return threads_.size(); }

 private:
  void Run();

  using SteadyTime = std::chrono::steady_clock::time_point;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;
  std::multimap<SteadyTime, std::function<void()>> delayed_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

/** What a client (Lex or STS) is made from; the shape of the SDK's client configuration. */
struct ClientConfiguration {
  ClientConfiguration();  // scheme https, region empty (resolved later), FIPS/dual-stack from the environment

  std::string region;
  std::string scheme = "https";  // "http" or "https"
  std::string endpointOverride;  // empty: the service's endpoint for the region
  bool useFIPS = false;
  bool useDualStack = false;
  long connectTimeoutMs = 1000;
  long requestTimeoutMs = 3000;
  /** Trust anchors (PEM) for every TLS peer of the client, credential endpoints and the service
   * alike (default: AWS_CA_BUNDLE); empty: the system's. */
  std::string caFile;
  std::string proxyHost;
  unsigned proxyPort = 0;
  std::string proxyScheme = "http";
  std::string proxyUserName;
  std::string proxyPassword;  // never logged
  /** Where network credential fetches run; shared by the client and its providers. */
  std::shared_ptr<PooledThreadExecutor> executor;
  /** How long a client's constructor waits for the first network credentials. */
  long credentialsWaitMs = 2000;

  /** scheme://host:port of the proxy, or empty without proxy host; never holds the credentials. */
  std::string ProxyUri() const;
  /** A call to url with this configuration's timeouts, CA and proxy. */
  HttpCall MakeCall(const std::string &method, const std::string &url) const;
};

/** The SDK's scheme mapper: "http" (any case) gives "http", anything else "https". */
std::string SchemeFromString(const std::string &text);

}  // namespace OrvAws

#endif
