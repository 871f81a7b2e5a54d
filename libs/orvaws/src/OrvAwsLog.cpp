/*
 * Formats log calls and passes them to one process-wide log system. The free Log function tests a
 * cached level, expands the message and calls the installed system; FormattedLogSystem then adds
 * level, UTC time, tag and thread and hands the finished line to ProcessFormattedStatement.
 * SetLogSystem has to run before messages can get through.
 */
#include "orvaws/OrvAwsLog.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace OrvAws {

namespace {

// Written only while the layer is idle (see the header); read from any thread afterwards.
std::shared_ptr<LogSystem> g_system;
// Copy of the installed system's level, taken in SetLogSystem. A later change of that system's own
// level is not seen here until it is installed again.
std::atomic<int> g_level{0};

std::string FormatV(const char *format, va_list args) {
  // An argument list can be walked once, so the first pass uses a copy and leaves the original for
  // a second pass.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text needs, without the null. 511 characters still fit
  // the small buffer; 512 or more are formatted again into a heap buffer of n + 1.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

LogLevel LogLevelFromInt(int level) {
  if (level <= 0) return LogLevel::Off;
  if (level >= 6) return LogLevel::Trace;
  return static_cast<LogLevel>(level);
}

const char *LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "OFF";
    case LogLevel::Fatal:
      return "FATAL";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  // Reached when an integer outside the enumerators was cast to LogLevel.
  return "?";
}

void FormattedLogSystem::Log(LogLevel level, const char *tag, const char *format, ...) {
  // Filters by the system's own level too, because this method can be called without going through
  // the free function.
  if (level == LogLevel::Off || static_cast<int>(level) > static_cast<int>(level_)) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  char thread[32];
  std::snprintf(thread, sizeof thread, "%lx", static_cast<unsigned long>(pthread_self()));

  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);

  std::string statement;
  statement.reserve(message.size() + 64);
  statement.append("[").append(LogLevelName(level)).append("] ").append(stamp).append(" ");
  statement.append(tag ? tag : "").append(" [").append(thread).append("] ").append(message);
  ProcessFormattedStatement(std::move(statement));
}

void SetLogSystem(std::shared_ptr<LogSystem> system) {
  g_level.store(system ? static_cast<int>(system->GetLogLevel()) : 0, std::memory_order_release);
  g_system = std::move(system);
}

std::shared_ptr<LogSystem> GetLogSystem() {
  return g_system;
}

bool LogEnabled(LogLevel level) {
  return level != LogLevel::Off && static_cast<int>(level) <= g_level.load(std::memory_order_acquire);
}

void Log(LogLevel level, const char *tag, const char *format, ...) {
  // Tested before formatting, so a disabled level costs little more than an atomic load.
  if (!LogEnabled(level)) return;
  LogSystem *system = g_system.get();
  if (!system) return;
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  // The text is already expanded; passing it through "%s" keeps a percent sign in it from being
  // read as a conversion.
  system->Log(level, tag, "%s", message.c_str());
}

}  // namespace OrvAws
