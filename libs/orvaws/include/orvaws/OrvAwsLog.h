/*
 * The AWS layer's own log hook.
 *
 * Levels follow the AWS SDK's scale: 0 off, 1 fatal, 2 error, 3 warn, 4 info, 5 debug, 6 trace.
 * Nothing is written anywhere until a log system is installed with SetLogSystem(); the plug-in
 * installs one that forwards to the host log. The layer never passes a secret key, a session
 * token or a signature to the log.
 *
 * Install or remove the log system while no other thread uses this layer (at start-up and
 * shut-down); Log() may then be called from any thread. The log system itself must be
 * thread-safe.
 */
#ifndef ORVAWS_LOG_H
#define ORVAWS_LOG_H

#include <memory>
#include <string>

namespace OrvAws {

enum class LogLevel : int { Off = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

/** Clamps an integer from configuration to the scale (below 0 is Off, above 6 is Trace). */
LogLevel LogLevelFromInt(int level);
const char *LogLevelName(LogLevel level);

/** Where the layer's statements go. */
class LogSystem {
 public:
  virtual ~LogSystem() = default;
  /** Statements more verbose than this are dropped before formatting. */
  virtual LogLevel GetLogLevel() const = 0;
  /** One statement; printf-style. */
  virtual void Log(LogLevel level, const char *tag, const char *format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void Flush() {}
};

/**
 * A log system that filters by its level and formats each statement as
 * "[LEVEL] YYYY-MM-DD HH:MM:SS.mmm tag [thread] message", then hands the text to
 * ProcessFormattedStatement (called on the logging thread).
 */
class FormattedLogSystem : public LogSystem {
 public:
  explicit FormattedLogSystem(LogLevel level) : level_(level) {}
  LogLevel GetLogLevel() const override { return level_; }
  void Log(LogLevel level, const char *tag, const char *format, ...) override
      __attribute__((format(printf, 4, 5)));

 protected:
  virtual void ProcessFormattedStatement(std::string &&statement) = 0;

 private:
  LogLevel level_;
};

/** Installs (or with nullptr removes) the process-wide log system. */
void SetLogSystem(std::shared_ptr<LogSystem> system);
std::shared_ptr<LogSystem> GetLogSystem();

/** Whether a statement at this level would be logged; cheap. */
bool LogEnabled(LogLevel level);

/** Logs through the installed system when the level passes. */
void Log(LogLevel level, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace OrvAws

#endif
