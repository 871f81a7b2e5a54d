// Runs ovslex-host as a user does, as a process, and starts the Lex emulator it can talk to.
#ifndef OVSLEX_HOST_TEST_HOST_PROCESS_H
#define OVSLEX_HOST_TEST_HOST_PROCESS_H

#include <string>
#include <utility>
#include <vector>

#include "support/TestUtil.h"

namespace orv_test {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the environment plus env, stdin from /dev/null, in cwd (empty: here).
ProcessResult ProcessRun(const std::vector<std::string> &argv,
                         const std::vector<std::pair<std::string, std::string>> &env = {},
                         const std::string &cwd = "");

// A lex-emulator process with the sample bots, stopped when the object goes (its stdin closes).
class Emulator {
 public:
  Emulator();
  ~Emulator();
  Emulator(const Emulator &) = delete;
  Emulator &operator=(const Emulator &) = delete;

  bool Start(std::string *error);
  const std::string &endpoint() const { return endpoint_; }
  const std::string &ca_cert() const { return ca_cert_; }
  const std::string &access_key() const { return access_key_; }
  const std::string &secret_key() const { return secret_key_; }
  // What the harness needs to reach it (credentials, CA, no instance metadata).
  std::vector<std::pair<std::string, std::string>> Env() const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::string state_dir_;
  std::string endpoint_, ca_cert_, access_key_, secret_key_;
};

// The shared fixtures' temporary folder and file reader.
using orv_test::ReadFile;
using orv_test::TempDir;

// The sample configuration with its attributes replaced: {"endpoint-override", "https://..."}.
std::string SampleConfig(const std::vector<std::pair<std::string, std::string>> &attributes);

int CountLines(const std::string &text);

}  // namespace orv_test

#endif
