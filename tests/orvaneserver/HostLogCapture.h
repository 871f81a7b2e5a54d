// Header only, so that it needs nothing beyond the host layer the including test links.
// Captures the host log (apt_log) for assertions on exact lines. One capture at a time: it
// installs the host's external log handler for its lifetime and removes it in its destructor.
// Lines are recorded from any thread; read them from the test thread with Lines()/WaitFor().
#ifndef ORV_TEST_SUPPORT_HOST_LOG_CAPTURE_H
#define ORV_TEST_SUPPORT_HOST_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvaneserver/apt_log.h"

namespace orv_test {

struct HostLogLine {
  std::string source;
  apt_log_priority_e priority;
  std::string file;
  int line;
  std::string message;
};

class HostLogCapture {
 public:
  HostLogCapture();
  ~HostLogCapture();
  HostLogCapture(const HostLogCapture &) = delete;
  HostLogCapture &operator=(const HostLogCapture &) = delete;

  std::vector<HostLogLine> Lines() const;
  // Messages of one source (all sources when empty), in order.
  std::vector<std::string> Messages(const std::string &source = "") const;
  // Number of lines of the source whose message contains the text.
  size_t Count(const std::string &source, const std::string &contains) const;
  // Waits until a line of the source contains the text; false on timeout.
  bool WaitFor(const std::string &source, const std::string &contains,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void Clear();

 private:
  static void Handler(const char *file, int line, const char *source_name, apt_log_priority_e priority,
                      const char *message, void *obj);
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<HostLogLine> lines_;
};

inline HostLogCapture::HostLogCapture() {
  apt_log_ext_handler_set(&HostLogCapture::Handler, this);
}

inline HostLogCapture::~HostLogCapture() {
  apt_log_ext_handler_set(nullptr, nullptr);
}

inline void HostLogCapture::Handler(const char *file, int line, const char *source_name,
                                    apt_log_priority_e priority, const char *message, void *obj) {
  auto *self = static_cast<HostLogCapture *>(obj);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(
      {source_name ? source_name : "", priority, file ? file : "", line, message ? message : ""});
  self->cond_.notify_all();
}

inline std::vector<HostLogLine> HostLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

inline std::vector<std::string> HostLogCapture::Messages(const std::string &source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto &l : lines_) {
    if (source.empty() || l.source == source) out.push_back(l.message);
  }
  return out;
}

inline size_t HostLogCapture::Count(const std::string &source, const std::string &contains) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &l : lines_) {
    if ((source.empty() || l.source == source) && l.message.find(contains) != std::string::npos) n++;
  }
  return n;
}

inline bool HostLogCapture::WaitFor(const std::string &source, const std::string &contains,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] {
    for (const auto &l : lines_) {
      if ((source.empty() || l.source == source) && l.message.find(contains) != std::string::npos)
        return true;
    }
    return false;
  });
}

inline void HostLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace orv_test

#endif
