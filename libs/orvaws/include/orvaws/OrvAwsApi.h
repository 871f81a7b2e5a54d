/*
 * Start-up and shut-down of the AWS layer, in the shape of the AWS SDK's InitAPI/ShutdownAPI.
 *
 * InitAPI installs the log system made by the options' factory when the level is not Off (and
 * only then calls the factory); ShutdownAPI removes it. Call both from one thread while no other
 * thread uses the layer. The layer needs no other global set-up, so calling neither is allowed:
 * the layer then logs nothing.
 */
#ifndef ORVAWS_API_H
#define ORVAWS_API_H

#include <functional>
#include <memory>
#include <string>

#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

struct LoggingOptions {
  LogLevel logLevel = LogLevel::Off;
  /** Makes the log system; called by InitAPI only when logLevel is not Off. */
  std::function<std::shared_ptr<LogSystem>()> logger_create_fn;
  /** Kept for the SDK's option layout; our log systems do not write files. */
  std::string defaultLogPrefix = "aws_sdk_";
};

struct SDKOptions {
  LoggingOptions loggingOptions;
};

void InitAPI(const SDKOptions &options);
void ShutdownAPI(const SDKOptions &options);

/** Version text of this layer, for the start-up log line. */
const char *Version();

}  // namespace OrvAws

#endif
