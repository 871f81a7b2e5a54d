/*
 * Keeps one process-wide offset between the host clock and the service's clock, so that requests
 * can be signed with the service's time. A Date header goes through ParseHttpDate into
 * UpdateClockSkew, which stores the difference, and SkewCorrectedClockMs adds it to the host time.
 * The offset is a lone relaxed atomic: threads need no lock, and no other data is published with
 * it.
 */
#include "orvaws/OrvAwsClockSkew.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

namespace {

const char *const kTag = "ClockSkew";

std::atomic<int64_t> g_skewMs{0};

}  // namespace

bool ParseHttpDate(const std::string &text, int64_t &epochMs) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char weekday[4] = {0};
  char month[4] = {0};
  char zone[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n does not count towards the 8 and must equal the text's length, so trailing text is refused.
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777000; the weekday is read but not checked.
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour,
                  &minute, &second, zone, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || std::string(zone) != "GMT") {
    return false;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (strcasecmp(month, kMonths[i]) == 0) mon = i;
  }
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return false;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  epochMs = static_cast<int64_t>(timegm(&tm)) * 1000;
  return true;
}

bool IsClockSkewError(const std::string &code) {
  static const char *const kCodes[] = {"RequestTimeTooSkewed",  "RequestExpired",
                                       "RequestInTheFuture",    "InvalidSignatureException",
                                       "SignatureDoesNotMatch", "AuthFailure"};
  for (const char *c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

int64_t ClockSkewMs() {
  return g_skewMs.load(std::memory_order_relaxed);
}

void SetClockSkewMs(int64_t offsetMs) {
  g_skewMs.store(offsetMs, std::memory_order_relaxed);
}

bool UpdateClockSkew(const std::string &serverDate, int64_t hostNowMs) {
  int64_t server = 0;
  if (!ParseHttpDate(serverDate, server)) return false;
  int64_t diff = server - hostNowMs;
  // A difference within the tolerance stores 0, which also clears an earlier offset. The result is
  // true only when the stored value changed, so a caller can tell whether signing again would use
  // another time.
  int64_t next = std::llabs(diff) > kClockSkewToleranceMs ? diff : 0;
  int64_t previous = g_skewMs.exchange(next, std::memory_order_relaxed);
  if (previous == next) return false;
  Log(LogLevel::Warn, kTag,
      "Host clock differs from the service's by %lld ms: signing with the service's time",
      static_cast<long long>(next));
  return true;
}

int64_t SkewCorrectedClockMs() {
  return SystemClockMs() + ClockSkewMs();
}

}  // namespace OrvAws
