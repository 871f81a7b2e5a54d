/*
 * Runs the emulator as a child node process and talks to it over HTTPS with libcurl. Start makes a
 * state folder, forks, and reads one JSON line from the child's stdout into info_, which later
 * supplies the port, CA file, credentials and control token. Session and the transcript and fault
 * calls all go through Control, which builds its request from info_, so they need a Start that
 * succeeded. Stop, also run by the destructor, ends the child and deletes the folder.
 */
#include "support/LexEmulator.h"

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv_test {

namespace {

// libcurl may deliver a body in several pieces, so each is appended; returning less than the size
// given would abort the transfer.
size_t CollectBody(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

LexEmulator::~LexEmulator() {
  Stop();
}

bool LexEmulator::Start(const std::vector<std::string> &extra) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/ovslex-lexemu-XXXXXX";
  if (!mkdtemp(dir)) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = dir;
  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const std::string bin = std::string(ORV_SOURCE_DIR) + "/tools/lex-emulator/bin/lex-emulator";
  const std::string bots = std::string(ORV_SOURCE_DIR) + "/tools/lex-emulator/bots";
  std::vector<std::string> args = {"node", bin, "--listen", "127.0.0.1:0", "--state", dir_, "--bots", bots};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  const std::string log = dir_ + "/emulator.log";
  if (pid_ == 0) {
    // Its own log, so that a test's output (and a pipe reading it) never waits on the emulator.
    FILE *err = std::fopen(log.c_str(), "w");
    if (err) dup2(fileno(err), 2);
    dup2(out[1], 1);
    // A test that crashes must not leave its emulator behind, nor one holding the test's descriptors
    // (a lock a script took, a listening socket) open after it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; one that died between fork and
    // prctl shows here as parent 1.
    if (getppid() == 1) _exit(127);
    // Comes after the dup2 calls, so descriptors 1 and 2 survive while both pipe ends and the
    // log's first descriptor go.
    close_range(3, ~0U, 0);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  // While the parent held this write end, a child that died silently would never give fgets an end
  // of file.
  close(out[1]);
  FILE *f = fdopen(out[0], "r");
  char line[16384];
  const bool got = f && fgets(line, sizeof(line), f);
  if (f) fclose(f);
  // Failures from here on keep pid_ and dir_, so Log still works and Stop cleans up.
  if (!got) {
    error_ = "the emulator printed nothing (node and the tools/lex-emulator npm packages installed?)";
    return false;
  }
  // With exceptions off, bad JSON yields a discarded value that is_object rejects; that test goes
  // first because port() throws on a non-object.
  info_ = nlohmann::json::parse(line, nullptr, false);
  if (!info_.is_object() || port() == 0) {
    error_ = std::string("unexpected first line: ") + line;
    return false;
  }
  return true;
}

// Call before Stop, which deletes the log and clears dir_; an unreadable log gives an empty
// string.
std::string LexEmulator::Log() const {
  std::ifstream in(dir_ + "/emulator.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child is reaped before its folder is removed, so it cannot write there meanwhile. Resetting
// pid_ and dir_ makes a second call harmless.
void LexEmulator::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      // Left behind in /tmp; nothing else to do.
    }
    dir_.clear();
  }
}

std::string LexEmulator::access_key_id() const {
  return info_.contains("credentials") ? info_["credentials"].value("accessKeyId", std::string())
                                       : std::string();
}

std::string LexEmulator::secret_access_key() const {
  return info_.contains("credentials") ? info_["credentials"].value("secretAccessKey", std::string())
                                       : std::string();
}

std::string LexEmulator::Control(const std::string &method, const std::string &path, const std::string &body,
                                 long *status) const {
  std::string answer;
  CURL *curl = curl_easy_init();
  if (!curl) return answer;
  const std::string url = "https://127.0.0.1:" + std::to_string(port()) + path;
  const std::string ca = ca_file();
  struct curl_slist *headers = nullptr;
  headers =
      curl_slist_append(headers, ("x-emulator-token: " + info_.value("controlToken", std::string())).c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // The certificate names localhost; the address is the same machine.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must outlive curl_easy_perform.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  // A failed transfer reports status 0, which callers' checks for 200 or 204 reject.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (status) *status = code;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

nlohmann::json LexEmulator::Session(const std::string &session_id) const {
  long status = 0;
  const std::string body = Control("GET", "/_emulator/sessions/" + session_id, "", &status);
  if (status != 200) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

bool LexEmulator::SetTranscripts(const std::string &session_id, const std::vector<std::string> &lines) const {
  long status = 0;
  nlohmann::json body = {{"sessionId", session_id}, {"transcripts", lines}};
  Control("POST", "/_emulator/transcripts", body.dump(), &status);
  return status == 200 || status == 204;
}

bool LexEmulator::AddFault(const nlohmann::json &fault) const {
  long status = 0;
  Control("POST", "/_emulator/faults", fault.dump(), &status);
  return status == 200 || status == 204;
}

bool LexEmulator::ClearFaults() const {
  long status = 0;
  Control("DELETE", "/_emulator/faults", "", &status);
  return status == 200 || status == 204;
}

}  // namespace orv_test
