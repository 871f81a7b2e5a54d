// The framework's asynchronous logger.
//
// Log() and FacilityLog() test the facility's threshold, format the record on the caller's thread
// and post it to the logger's own SoftEventProcessor; there every LogDevice receives it, one record
// at a time, in device-name order. A device therefore needs no lock of its own.
//
// The logger is a process-wide singleton with a reference count. Without an instance, before
// Start() and after Shutdown(), records are dropped.
//
// Threads: Log, FacilityLog and PostLogRecord from any thread. The rest is set-up done by the
// owner: devices and facility configurations are added before logging threads start (or, for a
// device, while no record is in flight); Shutdown() and DestroyInstance() only once no other thread
// logs any more. Thresholds may change while other threads log; a record may then be judged by
// either level.
#ifndef ORVEDPF_LOGGER_H
#define ORVEDPF_LOGGER_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "orvedpf/OrvEdpfAsyncEvent.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"

namespace OrvEdpf {

// Same numbering as the host's log priorities. A record passes a threshold when its level is less
// than or equal to it.
enum LogLevel {
  LOG_LEVEL_EMERGENCY = 0,
  LOG_LEVEL_ALERT = 1,
  LOG_LEVEL_CRITICAL = 2,
  LOG_LEVEL_ERROR = 3,
  LOG_LEVEL_WARNING = 4,
  LOG_LEVEL_NOTICE = 5,
  LOG_LEVEL_INFO = 6,
  LOG_LEVEL_DEBUG = 7
};

// "EMERGENCY" .. "DEBUG"; "" for a value outside the table.
const char *GetLogLevelName(LogLevel level);
// Seven characters: "EMERG  ", "ALERT  ", "CRITIC ", "ERROR  ", "WARN   ", "NOTICE ", "INFO   ", "DEBUG  ".
const char *GetLogLevelFormattedName(LogLevel level);
// Exact, case-sensitive match against the names of GetLogLevelName(); false for anything else.
bool TranslateLogLevel(const std::string &name, LogLevel &level);

// A named source of records with a threshold. The threshold may be read and changed from any thread.
class LogFacility {
 public:
  // Takes the threshold configured for the longest matching prefix of `name` when a logger exists,
  // INFO otherwise.
  explicit LogFacility(const std::string &name);
  LogFacility(const std::string &name, LogLevel level);
  LogFacility(const LogFacility &other) : name_(other.name_), level_(other.GetLevel()) {}
  LogFacility &operator=(const LogFacility &other);

  const std::string &GetName() const { return name_; }
  LogLevel GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  bool Passes(LogLevel level) const { return level <= GetLevel(); }

 private:
  std::string name_;
  std::atomic<LogLevel> level_;
};

struct LogRecord {
  std::string timestamp;  // local time, "YYYY-MM-DD hh:mm:ss.uuuuuu"
  LogLevel level = LOG_LEVEL_INFO;
  std::string facility;
  int32_t facility_index = 0;
  std::string file;
  int32_t line = 0;
  std::string message;  // at most 1023 characters
};

// A node of the threshold tree; the path of keys from the root spells a facility-name prefix.
struct LogFacilityConfig {
  LogFacilityConfig(char k, LogLevel l) : key(k), level(l) {}
  LogFacilityConfig(const LogFacilityConfig &) = delete;
  LogFacilityConfig &operator=(const LogFacilityConfig &) = delete;

  char key;  // '\0' at the root
  std::atomic<LogLevel> level;
  std::list<LogFacilityConfig> children;
};

// Where records end up. Opened, fed, closed and destroyed on the logger's thread only.
class LogDevice {
 public:
  // The facility's name is the device's name (its key in the logger); its level is the device's
  // own, which the logger does not consult.
  explicit LogDevice(const LogFacility &facility) : facility_(facility) {}
  explicit LogDevice(const std::string &name, LogLevel level = LOG_LEVEL_DEBUG) : facility_(name, level) {}
  LogDevice(const LogDevice &) = delete;
  LogDevice &operator=(const LogDevice &) = delete;
  virtual ~LogDevice() = default;

  virtual bool Open() { return true; }
  virtual bool Close() { return true; }
  virtual bool ProcessLogRecord(const LogRecord &record) = 0;

  const std::string &GetName() const { return facility_.GetName(); }
  const LogFacility &GetFacility() const { return facility_; }

 protected:
  LogFacility facility_;
};

class Logger;

class LogRecordEvent : public AsyncEvent {
 public:
  LogRecordEvent(Logger *logger, const LogRecord &record) : logger_(logger), record_(record) {}
  void Process() override;

 private:
  Logger *logger_;  // not owned
  LogRecord record_;
};

class Logger : public SoftEventProcessor::Observer {
 public:
  // The first reference creates the logger; returns the instance. The count is atomic, but a call
  // racing the very first one may see no instance yet, so owners create and destroy their
  // references from their own set-up and tear-down, not from logging threads.
  static Logger *CreateInstance();
  static Logger *GetInstance();
  // The last reference shuts the logger down and destroys it.
  static void DestroyInstance();

  // False when already started or when the thread cannot be made.
  bool Start();
  // False when not started. Records posted before are delivered; devices are closed and destroyed.
  bool Shutdown();

  // Takes ownership when it returns true; false (the caller keeps the device) for a name in use.
  bool AddLogDevice(LogDevice *device);
  // Gives the device back to the caller; false when no device has its name.
  bool RemoveLogDevice(LogDevice *device);

  // Threshold of the facilities whose names start with `name` ("GLOBAL": the global level).
  // False for an unknown level name.
  bool AddFacilityConfig(const std::string &name, const std::string &level_name);
  // The node of the longest prefix of `name` in the tree; the root when none.
  const LogFacilityConfig &GetFacilityConfig(const std::string &name) const;
  void SetLogLevel(LogLevel level);
  const LogFacility &GetGlobalFacility() const { return global_facility_; }

  // False when the record was dropped (not started).
  bool PostLogRecord(const LogRecord &record);
  // Logger thread: every device in name order; true only when all of them returned true.
  bool ProcessLogRecord(const LogRecord &record);

  bool OnStart(SoftEventProcessor *processor) override;
  void OnShutdown(SoftEventProcessor *processor) override;

 private:
  Logger();
  ~Logger() override;

  LogFacilityConfig root_{'\0', LOG_LEVEL_INFO};
  LogFacility global_facility_{"GLOBAL", LOG_LEVEL_INFO};
  std::atomic<SoftEventProcessor *> processor_{nullptr};
  std::map<std::string, LogDevice *> devices_;
};

// Fills `record`: copies, a local timestamp, and the formatted message cut to 1023 characters.
void PopulateLogRecord(LogRecord &record, const LogFacility &facility, int32_t facility_index, LogLevel level,
                       void *reserved, const char *file, int32_t line, const char *format, va_list args)
    __attribute__((format(printf, 8, 0)));

// A record of the global facility. False when suppressed or dropped.
bool Log(LogLevel level, const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A record of `facility`; `reserved` is not used. False when suppressed or dropped.
bool FacilityLog(const LogFacility &facility, int32_t facility_index, LogLevel level, void *reserved,
                 const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

}  // namespace OrvEdpf

#endif  // ORVEDPF_LOGGER_H
