/*
 * Turns a blocking CredentialsResolver into a cached source that readers can ask at any time.
 * Start queues the first RunFetch on the executor, or runs it in place without one; each RunFetch
 * stores its result under mutex_ and schedules the next through ScheduleLocked. Readers get the
 * cached copy and at most queue a refresh, so they don't wait for a fetch to finish. The flags
 * fetching_ and failing_ decide in DueLocked whether another fetch may start. Methods ending in
 * Locked expect mutex_ to be held.
 */
#include "orvaws/OrvAwsCredentials.h"

#include <cstdio>
#include <ctime>

#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsRedact.h"

namespace OrvAws {

namespace {
const char *const kTag = "CredentialsProvider";
}

bool ParseIso8601(const std::string &text, int64_t &epochMs) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  size_t pos = static_cast<size_t>(used);
  int64_t ms = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the third are skipped, not rounded: ".123456" gives 123. Shorter fractions
      // are filled up below, so ".5" becomes 500.
      if (digits < 3) ms = ms * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    for (; digits < 3; ++digits) ms *= 10;
  }
  int64_t offsetMin = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return false;
    // A zone ahead of UTC is subtracted later: 12:00:00+02:00 has offset 120 and means 10:00:00
    // UTC. The step of 6 assumes the full "+hh:mm", so "+2:00" fails the length check.
    offsetMin = (static_cast<int64_t>(oh) * 60 + om) * (text[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offsetMin * 60;
  epochMs = secs * 1000 + ms;
  return true;
}

CredentialsSource AsCredentialsSource(std::shared_ptr<AWSCredentialsProvider> provider) {
  return [provider = std::move(provider)](SigningCredentials &out) {
    if (!provider) return false;
    AWSCredentials c = provider->GetAWSCredentials();
    if (c.IsEmpty()) return false;
    out = c.ToSigning();
    return true;
  };
}

bool EnvironmentCredentialsResolver::Resolve(AWSCredentials &out, std::string &error) {
  out = AWSCredentials(env_("AWS_ACCESS_KEY_ID"), env_("AWS_SECRET_ACCESS_KEY"), env_("AWS_SESSION_TOKEN"));
  if (out.IsEmpty()) {
    error = "AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set";
    // Half a key pair is wiped, so a caller that ignores the result still sees empty credentials.
    out = AWSCredentials();
    return false;
  }
  return true;
}

AWSCredentials EnvironmentAWSCredentialsProvider::GetAWSCredentials() {
  AWSCredentials c;
  std::string error;
  resolver_.Resolve(c, error);
  return c;
}

CachingCredentialsProvider::CachingCredentialsProvider(std::shared_ptr<CredentialsResolver> resolver,
                                                       const std::shared_ptr<PooledThreadExecutor> &executor,
                                                       RefreshOptions options, Clock clock)
    : resolver_(std::move(resolver)),
      executor_(executor),
      hasExecutor_(executor != nullptr),
      options_(options),
      clock_(clock ? std::move(clock) : Clock(SystemClockMs)) {}

// The order matters: a running fetch or a recent failure blocks a new one even when there are no
// credentials, which keeps frequent reads from hammering a failing source. With expiry at 3600000
// and refreshAheadMs 300000, a refresh is due from 3300000.
bool CachingCredentialsProvider::DueLocked(int64_t now) const {
  if (fetching_) return false;
  if (failing_ && now - lastFailureMs_ < options_.retryAfterMs) return false;
  if (credentials_.IsEmpty()) return true;
  if (credentials_.expirationMs == kNeverExpires) {
    return options_.recheckStaticMs > 0 && now - lastSuccessMs_ >= options_.recheckStaticMs;
  }
  return now >= credentials_.expirationMs - options_.refreshAheadMs;
}

// Credentials inside the refresh window are still returned while the new fetch is queued; once
// expired, an empty value is returned instead.
AWSCredentials CachingCredentialsProvider::GetAWSCredentials() {
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t now = clock_();
  if (started_ && hasExecutor_ && DueLocked(now)) ScheduleLocked(0);
  if (credentials_.IsExpiredAt(now)) return AWSCredentials();
  return credentials_;
}

void CachingCredentialsProvider::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  if (!hasExecutor_) {
    // RunFetch takes mutex_ itself, and the mutex is not recursive.
    lock.unlock();
    RunFetch();
    return;
  }
  ScheduleLocked(0);
}

void CachingCredentialsProvider::ScheduleLocked(int64_t delayMs) {
  auto executor = executor_.lock();
  if (!executor) return;
  // The task holds only a weak reference, so a queued refresh does not keep the provider alive.
  // shared_from_this needs the provider to be owned by a shared_ptr.
  std::weak_ptr<CachingCredentialsProvider> weak = shared_from_this();
  auto task = [weak] {
    if (auto self = weak.lock()) self->RunFetch();
  };
  if (delayMs <= 0) {
    // If the pool refuses the task, fetching_ stays false and a later read can try again.
    if (executor->Submit(task)) fetching_ = true;
  } else {
    // A timed refresh: it only fetches if nothing else did in the meantime (RunFetch checks).
    executor->SubmitAfter(delayMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> l(self->mutex_);
        // The extra second lets a timer that fires slightly early still count as due; otherwise
        // the refresh would be skipped and no new timer set.
        if (self->fetching_ || !self->DueLocked(self->clock_() + 1000)) return;
        self->fetching_ = true;
      }
      self->RunFetch();
    });
  }
}

void CachingCredentialsProvider::RunFetch() {
  AWSCredentials fresh;
  std::string error;
  // Called without the lock, since a resolver may block on network or processes while readers keep
  // using the cached credentials.
  bool ok = resolver_->Resolve(fresh, error);
  if (ok && fresh.IsEmpty()) {
    ok = false;
    error = "no credentials returned";
  }
  // Reasons quote what endpoints and processes answered; one funnel keeps them safe to log.
  if (!ok) error = RedactForLog(error, 2 * kMaxLoggedServerText);
  std::unique_lock<std::mutex> lock(mutex_);
  FailureCallback report;
  int64_t now = clock_();
  // Cleared before ScheduleLocked, which sets it again when it submits a task at once.
  fetching_ = false;
  if (ok && fresh.IsExpiredAt(now)) {
    ok = false;
    error = "credentials returned already expired";
  }
  if (ok) {
    credentials_ = std::move(fresh);
    if (failing_) Log(LogLevel::Info, kTag, "%s: credentials fetched again", resolver_->Name());
    failing_ = false;
    Log(LogLevel::Debug, kTag, "%s: credentials for key id [%s] fetched", resolver_->Name(),
        credentials_.accessKeyId.c_str());
    lastSuccessMs_ = now;
    if (hasExecutor_ && credentials_.expirationMs != kNeverExpires) {
      ScheduleLocked(credentials_.expirationMs - options_.refreshAheadMs - now);
    } else if (hasExecutor_ && options_.recheckStaticMs > 0) {
      ScheduleLocked(options_.recheckStaticMs);
    }
  } else {
    if (!failing_) {
      // Only the first failure of a row is reported and warned about; a success rearms both. The
      // callback is copied here and called after the unlock, so it may call back into the
      // provider.
      report = failureCallback_;
      Log(LogLevel::Warn, kTag, "%s: failed to fetch credentials: %s%s", resolver_->Name(), error.c_str(),
          credentials_.IsEmpty() || credentials_.IsExpiredAt(now)
              ? ""
              : " (keeping the current ones until they expire)");
    } else {
      Log(LogLevel::Debug, kTag, "%s: failed to fetch credentials again: %s", resolver_->Name(),
          error.c_str());
    }
    failing_ = true;
    lastFailureMs_ = now;
    if (credentials_.IsExpiredAt(now)) credentials_ = AWSCredentials();
    if (hasExecutor_) ScheduleLocked(options_.retryAfterMs);
  }
  lock.unlock();
  if (report) report(resolver_->Name(), error);
  // Counted only now, so whoever waits for this fetch also sees its report.
  lock.lock();
  ++fetches_;
  lock.unlock();
  cv_.notify_all();
}

void CachingCredentialsProvider::SetFailureCallback(FailureCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  failureCallback_ = std::move(callback);
}

// Wakes after the first finished fetch, even a failed one, so a broken source does not use up the
// whole timeout.
bool CachingCredentialsProvider::WaitForCredentials(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return fetches_ > 0; });
  return !credentials_.IsEmpty() && !credentials_.IsExpiredAt(clock_());
}

// Fetches on the calling thread and blocks for as long as the resolver does. It also marks the
// provider as started, so a later Start does nothing.
bool CachingCredentialsProvider::RefreshNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    fetching_ = true;  // keeps reads from queueing another fetch meanwhile
  }
  uint64_t before = FetchCount();
  RunFetch();
  std::lock_guard<std::mutex> lock(mutex_);
  return fetches_ > before && !failing_;
}

uint64_t CachingCredentialsProvider::FetchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetches_;
}

bool CachingCredentialsProvider::WaitForFetchCount(uint64_t count, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return fetches_ >= count; });
}

}  // namespace OrvAws
