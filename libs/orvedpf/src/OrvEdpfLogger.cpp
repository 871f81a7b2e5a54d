/*
 * Filters and formats log calls on the caller's thread and writes them to the devices on a worker
 * thread. Log and FacilityLog check the level, fill a LogRecord and post it to a
 * SoftEventProcessor, whose worker calls back into Logger to pass it to each device. Levels per
 * facility name come from a character tree searched by longest prefix. Devices must be added
 * before Start: the worker opens those it finds once, walks the map without a lock, and closes and
 * deletes them at shutdown.
 */
#include "orvedpf/OrvEdpfLogger.h"

#include <apr_time.h>
#include <sys/prctl.h>

#include <cstdio>

namespace OrvEdpf {

namespace {

constexpr int kLevelCount = 8;
// The index is the numeric LogLevel, so both tables must keep the order of the enumeration.
const char *const kLevelNames[kLevelCount] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                              "WARNING",   "NOTICE", "INFO",     "DEBUG"};
const char *const kLevelFormattedNames[kLevelCount] = {"EMERG  ", "ALERT  ", "CRITIC ", "ERROR  ",
                                                       "WARN   ", "NOTICE ", "INFO   ", "DEBUG  "};

// The message buffer; one byte goes to the terminator.
constexpr size_t kMessageBufferSize = 1024;

std::atomic<Logger *> g_instance{nullptr};
std::atomic<uint32_t> g_references{0};

bool ValidLevel(LogLevel level) {
  // As an int: a level comes in from configuration and may lie outside the enumeration.
  return static_cast<int>(level) >= 0 && static_cast<int>(level) < kLevelCount;
}

LogFacilityConfig *FindChild(const LogFacilityConfig &node, char key) {
  for (const LogFacilityConfig &child : node.children) {
    if (child.key == key) return const_cast<LogFacilityConfig *>(&child);
  }
  return nullptr;
}

}  // namespace

const char *GetLogLevelName(LogLevel level) {
  return ValidLevel(level) ? kLevelNames[level] : "";
}

const char *GetLogLevelFormattedName(LogLevel level) {
  return ValidLevel(level) ? kLevelFormattedNames[level] : "";
}

// Matches whole names, case included: "WARNING" gives 4, while "WARN" or "warning" fails and
// leaves level unchanged.
bool TranslateLogLevel(const std::string &name, LogLevel &level) {
  for (int i = 0; i < kLevelCount; ++i) {
    if (name == kLevelNames[i]) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

// The level is looked up once, here; a later AddFacilityConfig does not reach a facility already
// built. Without a logger it stays at INFO.
LogFacility::LogFacility(const std::string &name) : name_(name), level_(LOG_LEVEL_INFO) {
  if (Logger *logger = Logger::GetInstance()) SetLevel(logger->GetFacilityConfig(name).level.load());
}

LogFacility::LogFacility(const std::string &name, LogLevel level) : name_(name), level_(level) {}

LogFacility &LogFacility::operator=(const LogFacility &other) {
  name_ = other.name_;
  SetLevel(other.GetLevel());
  return *this;
}

void LogRecordEvent::Process() {
  logger_->ProcessLogRecord(record_);
}

// Only the call that raises the count from 0 allocates; the others share that logger, so each call
// needs its own DestroyInstance.
Logger *Logger::CreateInstance() {
  if (g_references.fetch_add(1) == 0 && !g_instance.load()) g_instance.store(new Logger());
  return g_instance.load();
}

Logger *Logger::GetInstance() {
  return g_instance.load();
}

void Logger::DestroyInstance() {
  uint32_t count = g_references.load();
  // Retries until it lowers the count it read, so a surplus call finds 0 and does nothing. With
  // two references the first call leaves 1; the second reads 1 and deletes the logger.
  while (count != 0) {
    if (g_references.compare_exchange_weak(count, count - 1)) {
      if (count == 1) {
        if (Logger *logger = g_instance.exchange(nullptr)) {
          logger->Shutdown();
          delete logger;
        }
      }
      return;
    }
  }
}

Logger::Logger() = default;

Logger::~Logger() {
  Shutdown();
  // Devices of a logger that never started were never opened; they are still ours to destroy.
  for (auto &entry : devices_) delete entry.second;
}

bool Logger::Start() {
  if (processor_.load()) return false;
  auto *processor = new SoftEventProcessor();
  processor->AddObserver(this);
  if (!processor->Start()) {
    delete processor;
    return false;
  }
  processor_.store(processor);
  return true;
}

bool Logger::Shutdown() {
  // Cleared first so that late records are dropped instead of posted to a queue being torn down.
  SoftEventProcessor *processor = processor_.exchange(nullptr);
  if (!processor) return false;
  // Records queued ahead of the exit event are still written, and the join means OnShutdown has
  // released the devices by now.
  processor->Shutdown(true);
  delete processor;
  return true;
}

// Takes ownership only on true; for a name already present the caller keeps the device.
bool Logger::AddLogDevice(LogDevice *device) {
  if (!device) return false;
  return devices_.emplace(device->GetName(), device).second;
}

// Drops the entry without closing or deleting the device, which is the caller's again.
bool Logger::RemoveLogDevice(LogDevice *device) {
  if (!device) return false;
  return devices_.erase(device->GetName()) != 0;
}

// Each character of the name is one step down the tree. With the root at INFO, adding "NET" as
// DEBUG creates N and E at INFO and T at DEBUG; adding "NE" later changes the E node but not T.
bool Logger::AddFacilityConfig(const std::string &name, const std::string &level_name) {
  LogLevel level;
  if (!TranslateLogLevel(level_name, level)) return false;
  if (name == global_facility_.GetName()) {
    SetLogLevel(level);
    return true;
  }
  LogFacilityConfig *node = &root_;
  size_t matched = 0;
  while (matched < name.size()) {
    LogFacilityConfig *child = FindChild(*node, name[matched]);
    if (!child) break;
    node = child;
    ++matched;
  }
  // New nodes start with their parent's level, so a shorter prefix keeps the level it had.
  for (; matched < name.size(); ++matched) {
    node->children.emplace_back(name[matched], node->level.load());
    node = &node->children.back();
  }
  node->level.store(level);
  return true;
}

// Falls back to the deepest node reached: with only "NET" set to DEBUG, "NETX" stops at T and gets
// DEBUG, while "NODE" stops at N and gets the level N copied on creation.
const LogFacilityConfig &Logger::GetFacilityConfig(const std::string &name) const {
  const LogFacilityConfig *node = &root_;
  for (char key : name) {
    const LogFacilityConfig *child = FindChild(*node, key);
    if (!child) break;
    node = child;
  }
  return *node;
}

// The global facility serves Log, the root serves names whose first character has no node;
// existing nodes keep their own level.
void Logger::SetLogLevel(LogLevel level) {
  global_facility_.SetLevel(level);
  root_.level.store(level);
}

bool Logger::PostLogRecord(const LogRecord &record) {
  SoftEventProcessor *processor = processor_.load();
  if (!processor) return false;
  return processor->Post(std::make_unique<LogRecordEvent>(this, record));
}

bool Logger::ProcessLogRecord(const LogRecord &record) {
  bool all = true;
  for (auto &entry : devices_) {
    if (!entry.second->ProcessLogRecord(record)) all = false;
  }
  return all;
}

bool Logger::OnStart(SoftEventProcessor *processor) {
  prctl(PR_SET_NAME, "orv-logger", 0, 0, 0);
  // A device that cannot open is not a reason to lose the others' records.
  for (auto &entry : devices_) entry.second->Open();
  return true;
}

void Logger::OnShutdown(SoftEventProcessor *processor) {
  for (auto &entry : devices_) {
    entry.second->Close();
    delete entry.second;
  }
  devices_.clear();
}

void PopulateLogRecord(LogRecord &record, const LogFacility &facility, int32_t facility_index, LogLevel level,
                       void *reserved, const char *file, int32_t line, const char *format, va_list args) {
  record.file = file ? file : "";
  record.level = level;
  record.line = line;
  record.facility = facility.GetName();
  record.facility_index = facility_index;

  apr_time_exp_t t;
  apr_time_exp_lt(&t, apr_time_now());
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d %02d:%02d:%02d.%06d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_usec);
  record.timestamp = stamp;

  char message[kMessageBufferSize];
  int length = format ? vsnprintf(message, sizeof(message), format, args) : -1;
  // vsnprintf returns the untruncated length, so only its sign is used: a 2000-character text
  // gives 2000 but stores 1023. A null format, an error or an empty text gives an empty message.
  if (length > 0) {
    record.message.assign(message);
  } else {
    record.message.clear();
  }
}

namespace {

// Declared apart to carry the attribute: 8 is the position of format, 0 marks a va_list.
bool PostFormatted(Logger *logger, const LogFacility &facility, int32_t facility_index, LogLevel level,
                   void *reserved, const char *file, int32_t line, const char *format, va_list args)
    __attribute__((format(printf, 8, 0)));

bool PostFormatted(Logger *logger, const LogFacility &facility, int32_t facility_index, LogLevel level,
                   void *reserved, const char *file, int32_t line, const char *format, va_list args) {
  LogRecord record;
  PopulateLogRecord(record, facility, facility_index, level, reserved, file, line, format, args);
  return logger->PostLogRecord(record);
}

}  // namespace

bool Log(LogLevel level, const char *file, int32_t line, const char *format, ...) {
  Logger *logger = Logger::GetInstance();
  // Checked before formatting, so a suppressed message costs no record; false covers suppressed,
  // no logger and not posted alike.
  if (!logger || !logger->GetGlobalFacility().Passes(level)) return false;
  va_list args;
  va_start(args, format);
  bool posted =
      PostFormatted(logger, logger->GetGlobalFacility(), 0, level, nullptr, file, line, format, args);
  va_end(args);
  return posted;
}

bool FacilityLog(const LogFacility &facility, int32_t facility_index, LogLevel level, void *reserved,
                 const char *file, int32_t line, const char *format, ...) {
  if (!facility.Passes(level)) return false;
  Logger *logger = Logger::GetInstance();
  if (!logger) return false;
  va_list args;
  va_start(args, format);
  bool posted = PostFormatted(logger, facility, facility_index, level, reserved, file, line, format, args);
  va_end(args);
  return posted;
}

}  // namespace OrvEdpf
