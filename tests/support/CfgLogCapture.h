/*
 * Captures every host log line while in scope, through the host log's extra-sink hook.
 *
 * Makes sure a host logger exists at DEBUG (so configuration DEBUG lines are not filtered) and that the
 * plug-in's log source is assigned, as the module's entry points would. One capture at a time; lines
 * may come from any thread.
 */
#ifndef ORV_TEST_SUPPORT_CFG_LOG_CAPTURE_H
#define ORV_TEST_SUPPORT_CFG_LOG_CAPTURE_H

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"

extern apt_log_source_t *LEX_PLUGIN;

namespace orv_test {

struct CfgLogLine {
  std::string source;
  apt_log_priority_e priority;
  std::string message;
};

class CfgLogCapture {
 public:
  CfgLogCapture() {
    if (apt_log_instance_get()) {
      saved_priority_ = apt_log_priority_get();
    } else {
      created_ = apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
    }
    apt_log_priority_set(APT_PRIO_DEBUG);
    if (!LEX_PLUGIN) apt_log_source_assign("LEX-PLUGIN", &LEX_PLUGIN);
    apt_log_ext_handler_set(&CfgLogCapture::Handler, this);
  }
  // Leaves the host log as it was found, so other tests in the binary see no difference.
  ~CfgLogCapture() {
    apt_log_ext_handler_set(nullptr, nullptr);
    if (created_) {
      apt_log_instance_destroy();
    } else {
      apt_log_priority_set(saved_priority_);
    }
  }
  CfgLogCapture(const CfgLogCapture &) = delete;
  CfgLogCapture &operator=(const CfgLogCapture &) = delete;

  std::vector<CfgLogLine> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines whose message is exactly |message|.
  size_t Count(const std::string &message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const CfgLogLine &line) { return line.message == message; }));
  }
  // Lines at |priority| (any message).
  size_t CountAt(apt_log_priority_e priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const CfgLogLine &line) { return line.priority == priority; }));
  }
  // Lines at WARNING or worse about a call: all but the HTTP/2 connection's own transport lines, which
  // name the connection (shared by many calls), not the call.
  std::vector<std::string> CallWarnings() const {
    static const char *const kConnectionLines[] = {"Network error <", "Timed out <", "H2 not negotiated <",
                                                   "Receive failed: "};
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const CfgLogLine &line : lines_) {
      if (line.priority > APT_PRIO_WARNING) continue;
      const bool connection =
          std::any_of(std::begin(kConnectionLines), std::end(kConnectionLines),
                      [&](const char *prefix) { return line.message.rfind(prefix, 0) == 0; });
      if (!connection) out.push_back(line.message);
    }
    return out;
  }
  // Whether any line contains |text| anywhere.
  bool Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const CfgLogLine &line) { return line.message.find(text) != std::string::npos; });
  }

 private:
  static void Handler(const char *, int, const char *source_name, apt_log_priority_e priority,
                      const char *message, void *obj) {
    auto *self = static_cast<CfgLogCapture *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({source_name ? source_name : "", priority, message ? message : ""});
  }

  bool created_ = false;
  apt_log_priority_e saved_priority_ = APT_PRIO_DEBUG;
  mutable std::mutex mutex_;
  std::vector<CfgLogLine> lines_;
};

}  // namespace orv_test

#endif
