// What a regional failover adds to a recognition, through the built module against two emulators, with the
// primary healthy and with each way it can fail: per case p50 and p99 of the time from RECOGNIZE to the
// conversation being ready (the configuration event sent: what a failover delays, and the input waits
// for), and from RECOGNIZE to RECOGNITION-COMPLETE of a DTMF turn whose keys come at once. On warm
// connections (one engine for all runs of a case) and cold ones (an engine per run).
//
//   failover_latency [--gtest_filter=...]      FAILOVER_RUNS=N (default 30)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "FailoverFixture.h"

namespace {

using namespace ovslex_e2e;

const auto *const kRegions = ::testing::AddGlobalTestEnvironment(new RegionPairEnvironment);

struct Case {
  const char *name;
  const char *fault;  // east's fault for every session; "closed": east's port is closed; null: healthy
};

const Case kCases[] = {
    {"primary healthy", nullptr},
    {"primary refuses connections", "closed"},
    {"primary answers 503", R"({"httpStatus": 503})"},
    {"primary throttles (429)", R"({"httpStatus": 429})"},
    {"primary exception after config",
     R"({"exceptionAfterEvents": 1, "exceptionType": "InternalServerException"})"},
};

// When the plug-in last logged "Send Configuration" for a channel.
class ReadyClock {
 public:
  ReadyClock() { apt_log_ext_handler_set(&ReadyClock::Handler, this); }
  ~ReadyClock() { apt_log_ext_handler_set(nullptr, nullptr); }
  std::chrono::steady_clock::time_point ReadyAt(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_[id];
  }

 private:
  static void Handler(const char *, int, const char *, apt_log_priority_e, const char *message, void *obj) {
    const auto now = std::chrono::steady_clock::now();
    const std::string text = message ? message : "";
    if (text.rfind("Send Configuration", 0) != 0) return;
    const size_t open = text.find('<');
    const size_t at = text.find("@lex>");
    if (open == std::string::npos || at == std::string::npos || at < open) return;
    auto *self = static_cast<ReadyClock *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->ready_[text.substr(open + 1, at - open - 1)] = now;
  }

  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> ready_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i =
      std::min(v.size() - 1, static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1))));
  return v[i];
}

class FailoverLatency : public FailoverTest {
 protected:
  // One DTMF turn on a new channel; ms from RECOGNIZE to the conversation's readiness and to
  // RECOGNITION-COMPLETE, or false.
  bool Turn(const std::string &id, double &ready_ms, double &complete_ms) {
    orv_channel_t *channel = OpenChannel(id);
    if (!channel) return false;
    const auto start = std::chrono::steady_clock::now();
    Send(channel, Recognize(1, "builtin:dtmf/digits"));
    PlayScript(channel, "dtmf:12#:60 silence:3000");
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
    complete_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ready_ms = std::chrono::duration<double, std::milli>(ready_.ReadyAt(id) - start).count();
    if (HeaderOf(complete, "Completion-Cause") != "000 success") return false;
    orv_server_channel_close(server_, channel, kWaitMs);
    orv_server_channel_destroy(server_, channel);
    channels_.pop_back();
    return true;
  }

  void CloseEngine() {
    if (engine_) {
      orv_server_engine_close(server_, engine_, kWaitMs);
      orv_server_engine_destroy(server_, engine_);
      engine_ = nullptr;
    }
    if (server_) orv_server_destroy(server_);
    server_ = nullptr;
    if (plugin_) orv_plugin_unload(plugin_);
    plugin_ = nullptr;
  }

  ReadyClock ready_;

  void Measure(bool cold) {
    const char *env = std::getenv("FAILOVER_RUNS");
    const int runs = env ? std::max(1, std::atoi(env)) : 30;
    const std::string closed = "https://localhost:" + std::to_string(ClosedPort());
    // The breaker never opens here: every run takes the failover path.
    const std::string streaming = "bot-name=\"ORDERBOT01\" alias=\"ORDERALIAS\" failover-threshold=\"0\"";
    std::printf(
        "\n%s connections, %d runs per case; ms from RECOGNIZE to the conversation ready and to\n"
        "RECOGNITION-COMPLETE of a DTMF turn; extra: p50 over the healthy case\n",
        cold ? "cold" : "warm", runs);
    std::printf("%-34s %8s %8s %8s %10s %8s %8s\n", "case", "ready50", "ready99", "extra", "complete50",
                "cmpl99", "extra");
    double baseline_ready = 0;
    double baseline_complete = 0;
    for (const Case &c : kCases) {
      const bool dead = c.fault && std::string(c.fault) == "closed";
      east_->ClearFaults();
      if (c.fault && !dead) {
        nlohmann::json fault = nlohmann::json::parse(c.fault);
        fault["sessionId"] = "*";
        fault["times"] = -1;
        ASSERT_TRUE(east_->AddFault(fault));
      }
      std::vector<double> ready;
      std::vector<double> complete;
      static int serial = 0;
      for (int i = 0; i < runs; ++i) {
        if (cold || i == 0) {
          CloseEngine();
          OpenRegions(dead ? closed : east_->endpoint(), true, streaming);
        }
        double ready_ms = 0;
        double complete_ms = 0;
        ASSERT_TRUE(Turn("lat-" + std::to_string(++serial), ready_ms, complete_ms)) << c.name << " run " << i;
        ready.push_back(ready_ms);
        complete.push_back(complete_ms);
      }
      CloseEngine();
      const double ready50 = Percentile(ready, 0.5);
      const double complete50 = Percentile(complete, 0.5);
      if (!c.fault) {
        baseline_ready = ready50;
        baseline_complete = complete50;
      }
      std::printf("%-34s %8.1f %8.1f %8.1f %10.1f %8.1f %8.1f\n", c.name, ready50, Percentile(ready, 0.99),
                  ready50 - baseline_ready, complete50, Percentile(complete, 0.99),
                  complete50 - baseline_complete);
    }
    east_->ClearFaults();
  }
};

TEST_F(FailoverLatency, Warm) {
  Measure(false);
}
TEST_F(FailoverLatency, Cold) {
  Measure(true);
}

}  // namespace
