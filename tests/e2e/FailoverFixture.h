// Two Lex emulators standing for two regions of a bot replicated with Global Resiliency: "east" accepts only
// requests signed for us-east-1, "west" only us-west-2. They share the CA and the credentials, as two regions
// share the account's keys. An engine is opened with east (or a dead endpoint) as its region and, when asked,
// west as its secondary region.
#ifndef OVSLEX_E2E_FAILOVER_FIXTURE_H
#define OVSLEX_E2E_FAILOVER_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ConversationFixture.h"

namespace ovslex_e2e {

class RegionPair {
 public:
  static RegionPair &Get() {
    static RegionPair pair;
    if (!pair.started_) pair.Start();
    return pair;
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  LexEmulator &east() { return east_; }
  LexEmulator &west() { return west_; }

  void Stop() {
    east_.Stop();
    west_.Stop();
    if (!west_state_.empty() && std::system(("rm -rf '" + west_state_ + "'").c_str()) != 0) {
      // Left in /tmp.
    }
    west_state_.clear();
  }

 private:
  void Start() {
    started_ = true;
    if (!east_.Start({"--heartbeat-ms", "1000", "--region", "us-east-1"})) {
      error_ = "east: " + east_.error();
      return;
    }
    // The east emulator's state folder holds its CA and credentials: west starts from a copy of them.
    const std::string ca = east_.ca_file();
    const std::string east_state = ca.substr(0, ca.rfind("/tls/"));
    char dir[] = "/tmp/ovslex-west-XXXXXX";
    if (!mkdtemp(dir)) {
      error_ = "mkdtemp failed";
      return;
    }
    west_state_ = dir;
    const std::string copy =
        "cp -r '" + east_state + "/tls' '" + east_state + "/credentials.json' '" + west_state_ + "/'";
    if (std::system(copy.c_str()) != 0) {
      error_ = "could not copy " + east_state;
      return;
    }
    if (!west_.Start({"--heartbeat-ms", "1000", "--region", "us-west-2", "--state", west_state_})) {
      error_ = "west: " + west_.error();
      return;
    }
    if (west_.access_key_id() != east_.access_key_id() || west_.ca_file() == east_.ca_file()) {
      error_ = "west did not take east's credentials";
      return;
    }
    ok_ = true;
  }

  LexEmulator east_;
  LexEmulator west_;
  std::string west_state_;
  bool started_ = false;
  bool ok_ = false;
  std::string error_;
};

class RegionPairEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { RegionPair::Get().Stop(); }
};

// A loopback port nothing listens on: connecting to it is refused.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

class FailoverTest : public ConversationTest {
 protected:
  void SetUp() override {
    RegionPair &pair = RegionPair::Get();
    if (!pair.ok()) GTEST_SKIP() << "the Lex emulators do not start here: " << pair.error();
    east_ = &pair.east();
    west_ = &pair.west();
    emulator_ = east_;
    setenv("SSL_CERT_FILE", east_->ca_file().c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", east_->access_key_id().c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", east_->secret_access_key().c_str(), 1);
    unsetenv("AWS_SESSION_TOKEN");
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }

  void TearDown() override {
    if (west_) west_->ClearFaults();
    ConversationTest::TearDown();
  }

  // The engine's region is us-east-1 at |primary_endpoint|; with |secondary|, us-west-2 at west is its
  // secondary region. |streaming|: more attributes of streaming-recognition.
  void OpenRegions(const std::string &primary_endpoint, bool secondary, const std::string &streaming = "") {
    std::string attrs = "region=\"us-east-1\" endpoint-override=\"" + primary_endpoint + "\" ca-file=\"" +
                        east_->ca_file() + "\" ";
    if (secondary) {
      attrs += "secondary-region=\"us-west-2\" secondary-endpoint-override=\"" + west_->endpoint() + "\" ";
    }
    tree_.WriteConfig("<ovslex credentials-provider=\"default\"><streaming-recognition " + attrs + streaming +
                      "/></ovslex>");
    LoadAndOpenEngine();
  }

  // Whether |emulator| logged a StartConversation of |session_id| signed for |region|.
  static bool SignedFor(const LexEmulator &emulator, const std::string &session_id,
                        const std::string &region) {
    return emulator.Log().find("StartConversation session=" + session_id + " region=" + region + "\n") !=
           std::string::npos;
  }
  // The events of |type| |emulator| received on |session_id|.
  static std::vector<nlohmann::json> EventsAt(const LexEmulator &emulator, const std::string &session_id,
                                              const std::string &type) {
    std::vector<nlohmann::json> out;
    nlohmann::json sessions = emulator.Session(session_id);
    if (!sessions.is_array()) return out;
    for (const auto &session : sessions) {
      for (const auto &event : session.value("events", nlohmann::json::array())) {
        if (event.value("type", std::string()) == type)
          out.push_back(event.value("detail", nlohmann::json()));
      }
    }
    return out;
  }
  static size_t AudioBytes(const LexEmulator &emulator, const std::string &session_id) {
    size_t bytes = 0;
    for (const auto &event : EventsAt(emulator, session_id, "AudioInputEvent"))
      bytes += event.value("bytes", size_t{0});
    return bytes;
  }

  LexEmulator *east_ = nullptr;
  LexEmulator *west_ = nullptr;
};

}  // namespace ovslex_e2e

#endif
