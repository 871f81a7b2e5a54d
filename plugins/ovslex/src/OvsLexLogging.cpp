/*
 * Sends two log streams to the host's log: records of the OrvEdpf framework through
 * LogRedirectDevice, and statements of the SDK through CustomLogSystem. ConfigureSdkLogging
 * installs the second by giving the SDK options a factory.
 */
#include "OvsLexLogging.h"

#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

namespace {

constexpr char kRedirectDeviceName[] = "LRD";

}  // namespace

LogRedirectDevice::LogRedirectDevice() : OrvEdpf::LogDevice(kRedirectDeviceName, OrvEdpf::LOG_LEVEL_DEBUG) {}

LogRedirectDevice::~LogRedirectDevice() = default;

bool LogRedirectDevice::ProcessLogRecord(const OrvEdpf::LogRecord &record) {
  // The framework's levels are the host's priorities, number for number.
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, static_cast<apt_log_priority_e>(record.level), "%s",
          record.message.c_str());
  return true;
}

CustomLogSystem::CustomLogSystem(int sdk_log_level)
    : OrvAws::FormattedLogSystem(OrvAws::LogLevelFromInt(sdk_log_level)) {}

CustomLogSystem::~CustomLogSystem() = default;

void CustomLogSystem::Flush() {}

// Everything goes out at INFO, since only the finished text arrives here. The "%s" keeps percent
// signs in it from being read as formats.
void CustomLogSystem::ProcessFormattedStatement(std::string &&statement) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "%s", statement.c_str());
}

void ConfigureSdkLogging(OrvAws::SDKOptions &options, int sdk_log_level) {
  OrvAws::LoggingOptions &logging = options.loggingOptions;
  logging.logLevel = OrvAws::LogLevelFromInt(sdk_log_level);
  if (logging.logLevel == OrvAws::LogLevel::Off) {
    logging.logger_create_fn = nullptr;
    return;
  }
  // The level is captured by value because the factory can be called after this function has
  // returned.
  logging.logger_create_fn = [sdk_log_level]() -> std::shared_ptr<OrvAws::LogSystem> {
    return std::make_shared<CustomLogSystem>(sdk_log_level);
  };
}

}  // namespace LEX
