/*
 * The Lex emulator (tools/lex-emulator) as a child process of a test: started on a fresh state folder,
 * announced by the JSON line it prints, driven through its control API over HTTPS, stopped when the
 * object goes.
 */
#ifndef ORV_TEST_SUPPORT_LEX_EMULATOR_H
#define ORV_TEST_SUPPORT_LEX_EMULATOR_H

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orv_test {

class LexEmulator {
 public:
  LexEmulator() = default;
  LexEmulator(const LexEmulator &) = delete;
  LexEmulator &operator=(const LexEmulator &) = delete;
  ~LexEmulator();

  /** Starts it with the sample bots and |extra| command-line options; false (reason in error()) on failure. */
  bool Start(const std::vector<std::string> &extra = {});
  void Stop();
  /** What the emulator wrote on stderr so far. */
  std::string Log() const;

  const nlohmann::json &info() const { return info_; }
  const std::string &error() const { return error_; }
  int port() const { return info_.value("port", 0); }
  /** "https://localhost:PORT" */
  std::string endpoint() const { return info_.value("endpoint", std::string()); }
  std::string ca_file() const { return info_.value("caCert", std::string()); }
  std::string access_key_id() const;
  std::string secret_access_key() const;

  /** A control-API call; the answer's body, and its status in |status|. */
  std::string Control(const std::string &method, const std::string &path, const std::string &body = "",
                      long *status = nullptr) const;
  /** What the emulator saw of a session (its events, turns and dialog state); null when unknown. */
  nlohmann::json Session(const std::string &session_id) const;
  /** The next speech turns of |session_id| are transcribed as these lines, in order. */
  bool SetTranscripts(const std::string &session_id, const std::vector<std::string> &lines) const;
  /** A fault for |session_id| ("*" for any); see the emulator's README. */
  bool AddFault(const nlohmann::json &fault) const;
  bool ClearFaults() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  nlohmann::json info_;
  std::string error_;
};

}  // namespace orv_test

#endif
