/*
 * AWS credentials and the providers that hand them to signers.
 *
 * Two roles are kept apart:
 * - a CredentialsResolver fetches credentials and may block (files, the network). It runs on a
 *   pool thread, one call at a time per resolver, so resolvers need no lock;
 * - an AWSCredentialsProvider gives credentials to a signer and never blocks on the network:
 *   the engine worker signs with it. CachingCredentialsProvider wraps a resolver: it keeps the
 *   last credentials under a short lock, refreshes them in the background before they expire,
 *   keeps them through a failed refresh until they expire (WARNING once per failure streak) and
 *   retries after a pause.
 *
 * Secret keys, session tokens and web identity tokens never reach a log line or an error text.
 */
#ifndef ORVAWS_CREDENTIALS_H
#define ORVAWS_CREDENTIALS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "orvaws/OrvAwsHttp.h"
#include "orvaws/OrvAwsSigv4.h"

namespace OrvAws {

constexpr int64_t kNeverExpires = std::numeric_limits<int64_t>::max();

struct AWSCredentials {
  AWSCredentials() = default;
  AWSCredentials(std::string keyId, std::string secret, std::string token = std::string(),
                 int64_t expiresMs = kNeverExpires)
      : accessKeyId(std::move(keyId)),
        secretKey(std::move(secret)),
        sessionToken(std::move(token)),
        expirationMs(expiresMs) {}

  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;
  int64_t expirationMs = kNeverExpires;  // milliseconds since the epoch

  bool IsEmpty() const { return accessKeyId.empty() || secretKey.empty(); }
  bool IsExpiredAt(int64_t nowMs) const { return expirationMs != kNeverExpires && nowMs >= expirationMs; }
  SigningCredentials ToSigning() const { return SigningCredentials{accessKeyId, secretKey, sessionToken}; }
};

/** ISO 8601 UTC ("2026-12-18T12:00:00Z", fraction allowed) to ms since the epoch; false if malformed. */
bool ParseIso8601(const std::string &text, int64_t &epochMs);

class CredentialsResolver {
 public:
  virtual ~CredentialsResolver() = default;
  /** Fetches credentials; false with a readable reason (never a secret). May block. */
  virtual bool Resolve(AWSCredentials &out, std::string &error) = 0;
  /** For log lines: which provider this is. */
  virtual const char *Name() const = 0;
};

class AWSCredentialsProvider {
 public:
  virtual ~AWSCredentialsProvider() = default;
  /** The current credentials, or empty ones; never blocks on the network. Any thread. */
  virtual AWSCredentials GetAWSCredentials() = 0;
};

/** As a signer's credentials callback; false when the provider has none. */
CredentialsSource AsCredentialsSource(std::shared_ptr<AWSCredentialsProvider> provider);

/** Fixed credentials. */
class SimpleAWSCredentialsProvider : public AWSCredentialsProvider {
 public:
  explicit SimpleAWSCredentialsProvider(AWSCredentials credentials) : credentials_(std::move(credentials)) {}
  AWSCredentials GetAWSCredentials() override { return credentials_; }

 private:
  const AWSCredentials credentials_;
};

/** AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, read on each call (no network). */
class EnvironmentCredentialsResolver : public CredentialsResolver {
 public:
  explicit EnvironmentCredentialsResolver(EnvLookup env = ProcessEnv) : env_(std::move(env)) {}
  bool Resolve(AWSCredentials &out, std::string &error) override;
  const char *Name() const override { return "EnvironmentCredentials"; }

 private:
  EnvLookup env_;
};

class EnvironmentAWSCredentialsProvider : public AWSCredentialsProvider {
 public:
  explicit EnvironmentAWSCredentialsProvider(EnvLookup env = ProcessEnv) : resolver_(std::move(env)) {}
  AWSCredentials GetAWSCredentials() override;

 private:
  EnvironmentCredentialsResolver resolver_;
};

struct RefreshOptions {
  int64_t refreshAheadMs = 5LL * 60 * 1000;  // refresh this long before expiry
  int64_t retryAfterMs = 10LL * 1000;        // pause after a failed fetch before the next
  // Credentials without an expiry (static keys in the shared files, the environment) are read again this
  // often, so keys rotated in a file take effect without a restart; 0: never.
  int64_t recheckStaticMs = 5LL * 60 * 1000;
};

/**
 * Caches a resolver's credentials. Fetches run on the executor; Start() schedules the first one
 * and WaitForCredentials() lets a creator wait for it with a bound. Each fetch's result decides
 * the next: a background refresh is timed refreshAheadMs before expiry, a failure is retried
 * after retryAfterMs. A read that finds the credentials due also asks for a fetch, so a fake
 * clock (tests) or a sleeping machine cannot leave them stale.
 *
 * Make it with std::make_shared: pending fetches hold only a weak reference, so dropping the last
 * owner cancels them. Without an executor every fetch runs in the calling thread (tests only).
 */
class CachingCredentialsProvider : public AWSCredentialsProvider,
                                   public std::enable_shared_from_this<CachingCredentialsProvider> {
 public:
  CachingCredentialsProvider(std::shared_ptr<CredentialsResolver> resolver,
                             const std::shared_ptr<PooledThreadExecutor> &executor,
                             RefreshOptions options = RefreshOptions(), Clock clock = SystemClockMs);
  ~CachingCredentialsProvider() override = default;

  AWSCredentials GetAWSCredentials() override;

  /** Schedules the first fetch (once). */
  void Start();
  /** Waits until a first fetch has finished (either way); true when credentials are held. */
  bool WaitForCredentials(int64_t timeoutMs);
  /** Fetches now in the calling thread; the result is cached as a background fetch would be. */
  bool RefreshNow();
  /** Number of fetches finished (either way), to see refreshes happen. */
  uint64_t FetchCount() const;
  /** Waits until FetchCount() reaches count; false after timeoutMs. */
  bool WaitForFetchCount(uint64_t count, int64_t timeoutMs);

  const char *Name() const { return resolver_->Name(); }

  /**
   * Called (on the fetching thread, without the provider's lock) with the provider's name and the
   * reason when a failure streak starts: the first failed fetch after a success, or the first fetch.
   * Lets a caller report it in its own log, whatever the layer's log level.
   */
  using FailureCallback = std::function<void(const std::string &provider, const std::string &error)>;
  void SetFailureCallback(FailureCallback callback);

 private:
  bool DueLocked(int64_t now) const;
  void ScheduleLocked(int64_t delayMs);
  void RunFetch();

  std::shared_ptr<CredentialsResolver> resolver_;
  std::weak_ptr<PooledThreadExecutor> executor_;
  bool hasExecutor_;
  RefreshOptions options_;
  Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  AWSCredentials credentials_;
  bool started_ = false;
  bool fetching_ = false;  // one fetch at a time, queued or running
  bool failing_ = false;   // in a failure streak (warned once)
  int64_t lastFailureMs_ = 0;
  int64_t lastSuccessMs_ = 0;
  uint64_t fetches_ = 0;
  FailureCallback failureCallback_;
};

}  // namespace OrvAws

#endif
