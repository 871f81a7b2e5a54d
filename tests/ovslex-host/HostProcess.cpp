/*
 * Starts child processes with posix_spawn and builds what they are given: environment, arguments
 * and configuration text. A short-lived program is run to its end and its output collected through
 * temporary files, while the emulator stays up for as long as its object lives and reports how to
 * reach it in one line of JSON. Start must succeed before the emulator's accessors and Env hold
 * anything useful; Env then yields the pairs to hand to ProcessRun.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char **environ;

namespace orv_test {

namespace {

std::vector<std::string> MergedEnv(const std::vector<std::pair<std::string, std::string>> &env) {
  std::vector<std::string> all;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    // The '=' is part of the comparison, so a pair named PATH replaces PATH=... but leaves
    // PATHS=... alone.
    for (const auto &kv : env)
      replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
    if (!replaced) all.push_back(entry);
  }
  // A later pair for the same name wins.
  for (size_t i = 0; i < env.size(); i++) {
    // With {A,1},{A,2} the first pair is dropped and only A=2 is passed on, so the child never
    // sees a name twice.
    bool later = false;
    for (size_t j = i + 1; j < env.size(); j++) later = later || env[j].first == env[i].first;
    if (!later) all.push_back(env[i].first + "=" + env[i].second);
  }
  return all;
}

// The pointers reach into the strings themselves, so the vector must outlive the spawn call and
// stay unmodified until then. The closing null is how posix_spawn finds the end of an argument or
// environment list.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (auto &s : strings) p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

}  // namespace

// Output goes to files, not pipes: a child that writes a lot can't block on a full pipe while this
// call sits in waitpid. argv needs at least one element.
ProcessResult ProcessRun(const std::vector<std::string> &argv,
                         const std::vector<std::pair<std::string, std::string>> &env,
                         const std::string &cwd) {
  ProcessResult result;
  char out_tmpl[] = "/tmp/ovslex-host-test-out-XXXXXX";
  char err_tmpl[] = "/tmp/ovslex-host-test-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char *> argp = Pointers(args), envp = Pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so the result keeps its -1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  } else {
    result.err = std::string("cannot start ") + argv[0];
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  // Read by path only after the child has ended, so the text is complete. Appending keeps the
  // "cannot start" message set above.
  result.out += ReadFile(out_tmpl);
  result.err += ReadFile(err_tmpl);
  unlink(out_tmpl);
  unlink(err_tmpl);
  return result;
}

Emulator::Emulator() {
  char tmpl[] = "/tmp/ovslex-host-emu-XXXXXX";
  if (mkdtemp(tmpl)) state_dir_ = tmpl;
}

Emulator::~Emulator() {
  if (pid_ > 0) {
    // The process is reaped before its state directory is removed, so it can't write there during
    // the removal.
    close(stdin_fd_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!state_dir_.empty()) {
    std::string cmd = "rm -rf '" + state_dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", state_dir_.c_str());
  }
}

bool Emulator::Start(std::string *error) {
  const std::string root = ORV_SOURCE_DIR "/tools/lex-emulator";
  // Port 0 lets the kernel pick a free port; the real one is known only from the endpoint the
  // emulator prints.
  std::vector<std::string> args = {root + "/bin/lex-emulator",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--state",
                                   state_dir_,
                                   "--bots",
                                   root + "/bots",
                                   "--quiet",
                                   "--exit-on-stdin-close"};
  std::vector<char *> argp = Pointers(args);
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Were the child to keep this write end, its own stdin would stay open and it would never notice
  // the parent closing it.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // With the parent's copy gone, a child that dies before finishing its line ends the read loop
  // below with end-of-file instead of leaving it waiting.
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    *error = "cannot start " + args[0];
    return false;
  }
  // Stored before the answer is parsed, so the destructor also stops a process whose answer was
  // unusable.
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  try {
    nlohmann::json j = nlohmann::json::parse(line);
    endpoint_ = j.at("endpoint").get<std::string>();
    ca_cert_ = j.at("caCert").get<std::string>();
    access_key_ = j.at("credentials").at("accessKeyId").get<std::string>();
    secret_key_ = j.at("credentials").at("secretAccessKey").get<std::string>();
  } catch (const std::exception &e) {
    *error = "the emulator said [" + line + "]: " + e.what();
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Emulator::Env() const {
  return {{"AWS_ACCESS_KEY_ID", access_key_},
          {"AWS_SECRET_ACCESS_KEY", secret_key_},
          {"SSL_CERT_FILE", ca_cert_},
          {"AWS_CA_BUNDLE", ca_cert_},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

// Replaces the first occurrence of each attribute outside XML comments and silently skips names
// that aren't there. Values go in as given, without escaping, so a quote or ampersand must already
// be escaped.
std::string SampleConfig(const std::vector<std::pair<std::string, std::string>> &attributes) {
  std::string text = ReadFile(ORV_SOURCE_DIR "/conf/ovslex.xml");
  for (const auto &a : attributes) {
    // Attributes of the sample stand on their own lines: "      name="value"".
    std::string key = " " + a.first + "=\"";
    // A position is inside a comment when the nearest "<!--" before it has no "-->" after it.
    auto in_comment = [&](size_t at) {
      size_t open = text.rfind("<!--", at), close = text.rfind("-->", at);
      return open != std::string::npos && (close == std::string::npos || close < open);
    };
    size_t at = text.find(key);
    while (at != std::string::npos && in_comment(at)) at = text.find(key, at + 1);
    if (at == std::string::npos) continue;
    size_t value = at + key.size();
    size_t end = text.find('"', value);
    text.replace(value, end - value, a.second);
  }
  return text;
}

// Counts newline characters, so "a\nb" is 1 and an unterminated last line doesn't count.
int CountLines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace orv_test
