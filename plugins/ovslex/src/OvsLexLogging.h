/*
 * The logging bridges: everything the plug-in's libraries log ends in the host log under LEX_PLUGIN.
 *
 * - LogRedirectDevice carries the records of the framework's asynchronous logger (OrvEdpf::Logger) into
 *   the host log, each at its own level. The engine makes one at open, hands it to the logger (which owns
 *   it from then on) and starts the logger.
 * - CustomLogSystem carries the statements of the AWS layer into the host log, always at INFO. The
 *   engine installs it through ConfigureSdkLogging only when "sdk-log-level" is not 0 and the plug-in
 *   initialises the AWS layer itself ("init-sdk").
 *
 * Neither bridge keeps state beyond its configuration, and apt_log is thread-safe, so neither locks.
 */
#ifndef OVSLEX_LOGGING_H
#define OVSLEX_LOGGING_H

#include <memory>
#include <string>

#include "orvaws/OrvAwsApi.h"
#include "orvaws/OrvAwsLog.h"
#include "orvedpf/OrvEdpfLogger.h"

namespace LEX {

/**
 * The framework logger's only device, named "LRD", device level DEBUG (the logger does not consult it).
 * Runs on the logger's thread. Passes the message through whole: the logger has already cut it to its
 * record size.
 */
class LogRedirectDevice : public OrvEdpf::LogDevice {
 public:
  LogRedirectDevice();
  ~LogRedirectDevice() override;

  /** One host log line: LEX_PLUGIN, the record's level as priority, the message as is. Always true. */
  bool ProcessLogRecord(const OrvEdpf::LogRecord &record) override;
};

/**
 * The AWS layer's log system. The base filters statements by the level given here (0 off .. 6 trace,
 * out-of-range values clamped) and formats them; every statement that passes is written at INFO,
 * whatever its own level. Called on whichever thread logs.
 */
class CustomLogSystem : public OrvAws::FormattedLogSystem {
 public:
  explicit CustomLogSystem(int sdk_log_level);
  ~CustomLogSystem() override;

  /** Nothing is buffered. */
  void Flush() override;

 protected:
  void ProcessFormattedStatement(std::string &&statement) override;
};

/**
 * Prepares the AWS layer's options for the engine's open: with a level other than 0, the level and a
 * factory making a shared CustomLogSystem of that level; with 0, logging off and no factory. Call it
 * only when the plug-in initialises the AWS layer ("init-sdk"), before OrvAws::InitAPI(options).
 */
void ConfigureSdkLogging(OrvAws::SDKOptions &options, int sdk_log_level);

}  // namespace LEX

#endif
