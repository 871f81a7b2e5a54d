/*
 * Gets AWS credentials by running a configured shell command and reading the JSON it prints. The
 * command is started with both outputs on pipes, which are read under one deadline; the child is
 * then reaped, and its output is parsed if nothing went wrong. A command that runs too long or
 * writes too much is killed together with its process group. Failures return false with a text
 * that gives byte counts and statuses but not the output itself.
 */
#include "orvaws/OrvAwsProcessCredentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

extern char **environ;

namespace OrvAws {

namespace {

// A steady clock keeps deadlines in place when the wall clock is set.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Setting the descriptor to -1 makes a second call harmless and marks the pipe as finished for the
// read loop.
void CloseFd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reaps the child, killing its process group first if it outlives the deadline. -1: not known.
int Reap(pid_t pid, int64_t deadline, bool &killed) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // e.g. SIGCHLD ignored by the host: no status to read
    if (!killed && SteadyMs() >= deadline) {
      killed = true;
      // A negative pid addresses the whole group, which the child leads. The second call reaches
      // the child itself even if the group cannot be signalled.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    if (killed) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Writes the credentials only after all checks have passed, so a failure leaves the caller's
// object as it was. Error texts name the member at fault and leave out its value.
bool ParseProcessCredentials(const std::string &json, AWSCredentials &out, std::string &error) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) {
    error = "output is not a JSON object";
    return false;
  }
  auto version = j.find("Version");
  // The version must be the JSON integer 1; the string "1" and the number 1.0 are both refused.
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    error = "output has no \"Version\": 1";
    return false;
  }
  // Reports presence apart from the value: a member of the wrong type counts as present but reads
  // as empty text.
  auto str = [&j](const char *name, bool &present) {
    auto it = j.find(name);
    present = it != j.end();
    return present && it->is_string() ? it->get<std::string>() : std::string();
  };
  bool present = false;
  std::string keyId = str("AccessKeyId", present);
  std::string secret = str("SecretAccessKey", present);
  std::string token = str("SessionToken", present);
  // Has to be the last of the four lookups, because the test below uses the presence flag it
  // leaves. Without this member the credentials keep kNeverExpires.
  std::string expiration = str("Expiration", present);
  int64_t expirationMs = kNeverExpires;
  if (present && !ParseIso8601(expiration, expirationMs)) {
    error = "unreadable \"Expiration\"";
    return false;
  }
  if (keyId.empty() || secret.empty()) {
    error = "output without \"AccessKeyId\" or \"SecretAccessKey\"";
    return false;
  }
  out = AWSCredentials(keyId, secret, token, expirationMs);
  std::fill(secret.begin(), secret.end(), '\0');
  return true;
}

bool RunCredentialProcess(const std::string &command, int64_t timeoutMs, AWSCredentials &out,
                          std::string &error) {
  if (command.empty()) {
    error = "empty credential_process";
    return false;
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends from leaking into this child or another one started
  // meanwhile. The dup2 copies made for the child's outputs do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    CloseFd(outPipe[0]);
    CloseFd(outPipe[1]);
    error = "cannot make pipes for credential_process";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that tries to read input sees end of file and does not wait on the host's own stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals survive exec, so the child starts with an empty mask and with
  // default handling of SIGPIPE and SIGCHLD, whatever the host has set.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a timeout kills what the shell started too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  std::string cmd = command;
  char *argv[] = {&shell[0], &dashC[0], &cmd[0], nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads below would not see end of file when the
  // child exits.
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  if (rc != 0) {
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    error = "cannot start credential_process";
    return false;
  }

  // One deadline covers both the reading and the wait for exit.
  const int64_t deadline = SteadyMs() + timeoutMs;
  std::string output;
  size_t errBytes = 0;
  bool tooLong = false;
  bool timedOut = false;
  char buffer[4096];
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    int64_t left = deadline - SteadyMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int *owners[2];
    // Open pipes are packed to the front, and owners leads each entry back to its descriptor. Once
    // stdout is closed, entry 0 is stderr.
    for (int *fd : {&outPipe[0], &errPipe[0]}) {
      if (*fd < 0) continue;
      fds[n] = {*fd, POLLIN, 0};
      owners[n++] = fd;
    }
    // Waits in slices of at most a second, which also keeps the value within int. With 2500 ms
    // left and no output, the waits are about 1000, 1000 and 500.
    int ready = poll(fds, n, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      // A hang-up is read as well, because data may still be buffered; the end shows as a read of
      // 0.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(*owners[i], buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        CloseFd(*owners[i]);
        continue;
      }
      if (owners[i] == &outPipe[0]) {
        if (output.size() + static_cast<size_t>(got) > kCredentialProcessMaxOutput) {
          tooLong = true;
        } else {
          output.append(buffer, static_cast<size_t>(got));
        }
      } else {
        // Stderr is drained so that the child cannot block on a full pipe.
        errBytes += static_cast<size_t>(got);  // counted, never kept
      }
    }
    if (tooLong) break;
  }
  CloseFd(outPipe[0]);
  CloseFd(errPipe[0]);
  bool killed = false;
  // A deadline of 0 has already passed, so a child that is still running is killed at once.
  int status = Reap(pid, (timedOut || tooLong) ? 0 : deadline, killed);
  std::string errNote = errBytes ? " (" + std::to_string(errBytes) + " bytes on stderr, not shown)" : "";
  bool ok = false;
  // The second condition covers a child that closed its outputs and then ran on past the deadline.
  if (timedOut || (killed && !tooLong)) {
    error = "credential_process did not finish within " + std::to_string(timeoutMs) + " ms" + errNote;
  } else if (tooLong) {
    error = "credential_process wrote more than " + std::to_string(kCredentialProcessMaxOutput) + " bytes";
  } else if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    error = WIFEXITED(status) ? "credential_process exited with status " + std::to_string(WEXITSTATUS(status))
                              : "credential_process ended by signal " + std::to_string(WTERMSIG(status));
    error += errNote;
  } else {
    // Reached on exit status 0, and also when the status could not be read; the output then has to
    // prove itself by parsing.
    ok = ParseProcessCredentials(output, out, error);
  }
  std::fill(output.begin(), output.end(), '\0');
  return ok;
}

}  // namespace OrvAws
