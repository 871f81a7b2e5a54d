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
  out =
      AWSCredentials(m_env("AWS_ACCESS_KEY_ID"), m_env("AWS_SECRET_ACCESS_KEY"), m_env("AWS_SESSION_TOKEN"));
  if (out.IsEmpty()) {
    error = "AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set";
    out = AWSCredentials();
    return false;
  }
  return true;
}

AWSCredentials EnvironmentAWSCredentialsProvider::GetAWSCredentials() {
  AWSCredentials c;
  std::string error;
  m_resolver.Resolve(c, error);
  return c;
}

CachingCredentialsProvider::CachingCredentialsProvider(std::shared_ptr<CredentialsResolver> resolver,
                                                       const std::shared_ptr<PooledThreadExecutor> &executor,
                                                       RefreshOptions options, Clock clock)
    : m_resolver(std::move(resolver)),
      m_executor(executor),
      m_hasExecutor(executor != nullptr),
      m_options(options),
      m_clock(clock ? std::move(clock) : Clock(SystemClockMs)) {}

bool CachingCredentialsProvider::DueLocked(int64_t now) const {
  if (m_fetching) return false;
  if (m_failing && now - m_lastFailureMs < m_options.retryAfterMs) return false;
  if (m_credentials.IsEmpty()) return true;
  if (m_credentials.expirationMs == kNeverExpires) {
    return m_options.recheckStaticMs > 0 && now - m_lastSuccessMs >= m_options.recheckStaticMs;
  }
  return now >= m_credentials.expirationMs - m_options.refreshAheadMs;
}

AWSCredentials CachingCredentialsProvider::GetAWSCredentials() {
  std::unique_lock<std::mutex> lock(m_mutex);
  int64_t now = m_clock();
  if (m_started && m_hasExecutor && DueLocked(now)) ScheduleLocked(0);
  if (m_credentials.IsExpiredAt(now)) return AWSCredentials();
  return m_credentials;
}

void CachingCredentialsProvider::Start() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_started) return;
  m_started = true;
  if (!m_hasExecutor) {
    lock.unlock();
    RunFetch();
    return;
  }
  ScheduleLocked(0);
}

void CachingCredentialsProvider::ScheduleLocked(int64_t delayMs) {
  auto executor = m_executor.lock();
  if (!executor) return;
  std::weak_ptr<CachingCredentialsProvider> weak = shared_from_this();
  auto task = [weak] {
    if (auto self = weak.lock()) self->RunFetch();
  };
  if (delayMs <= 0) {
    if (executor->Submit(task)) m_fetching = true;
  } else {
    // A timed refresh: it only fetches if nothing else did in the meantime (RunFetch checks).
    executor->SubmitAfter(delayMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> l(self->m_mutex);
        if (self->m_fetching || !self->DueLocked(self->m_clock() + 1000)) return;
        self->m_fetching = true;
      }
      self->RunFetch();
    });
  }
}

void CachingCredentialsProvider::RunFetch() {
  AWSCredentials fresh;
  std::string error;
  bool ok = m_resolver->Resolve(fresh, error);
  if (ok && fresh.IsEmpty()) {
    ok = false;
    error = "no credentials returned";
  }
  // Reasons quote what endpoints and processes answered; one funnel keeps them safe to log.
  if (!ok) error = RedactForLog(error, 2 * kMaxLoggedServerText);
  std::unique_lock<std::mutex> lock(m_mutex);
  FailureCallback report;
  int64_t now = m_clock();
  m_fetching = false;
  if (ok && fresh.IsExpiredAt(now)) {
    ok = false;
    error = "credentials returned already expired";
  }
  if (ok) {
    m_credentials = std::move(fresh);
    if (m_failing) Log(LogLevel::Info, kTag, "%s: credentials fetched again", m_resolver->Name());
    m_failing = false;
    Log(LogLevel::Debug, kTag, "%s: credentials for key id [%s] fetched", m_resolver->Name(),
        m_credentials.accessKeyId.c_str());
    m_lastSuccessMs = now;
    if (m_hasExecutor && m_credentials.expirationMs != kNeverExpires) {
      ScheduleLocked(m_credentials.expirationMs - m_options.refreshAheadMs - now);
    } else if (m_hasExecutor && m_options.recheckStaticMs > 0) {
      ScheduleLocked(m_options.recheckStaticMs);
    }
  } else {
    if (!m_failing) {
      report = m_failureCallback;
      Log(LogLevel::Warn, kTag, "%s: failed to fetch credentials: %s%s", m_resolver->Name(), error.c_str(),
          m_credentials.IsEmpty() || m_credentials.IsExpiredAt(now)
              ? ""
              : " (keeping the current ones until they expire)");
    } else {
      Log(LogLevel::Debug, kTag, "%s: failed to fetch credentials again: %s", m_resolver->Name(),
          error.c_str());
    }
    m_failing = true;
    m_lastFailureMs = now;
    if (m_credentials.IsExpiredAt(now)) m_credentials = AWSCredentials();
    if (m_hasExecutor) ScheduleLocked(m_options.retryAfterMs);
  }
  lock.unlock();
  if (report) report(m_resolver->Name(), error);
  // Counted only now, so whoever waits for this fetch also sees its report.
  lock.lock();
  ++m_fetches;
  lock.unlock();
  m_cv.notify_all();
}

void CachingCredentialsProvider::SetFailureCallback(FailureCallback callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failureCallback = std::move(callback);
}

bool CachingCredentialsProvider::WaitForCredentials(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_fetches > 0; });
  return !m_credentials.IsEmpty() && !m_credentials.IsExpiredAt(m_clock());
}

bool CachingCredentialsProvider::RefreshNow() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = true;
    m_fetching = true;  // keeps reads from queueing another fetch meanwhile
  }
  uint64_t before = FetchCount();
  RunFetch();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fetches > before && !m_failing;
}

uint64_t CachingCredentialsProvider::FetchCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fetches;
}

bool CachingCredentialsProvider::WaitForFetchCount(uint64_t count, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_fetches >= count; });
}

}  // namespace OrvAws
