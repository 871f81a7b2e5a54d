// Hostile surroundings, through the built module against the emulator. A Lex endpoint that streams without
// end, or announces a message larger than a message may be: the recognition still ends within its timers,
// the plug-in ends the stream, memory stays bounded and the channel serves the next turn. A disk with no
// room for recordings and records: recognitions complete as usual and each folder logs the failure once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ConversationFixture.h"

namespace {

using namespace ovslex_e2e;

// Resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentGrowthKiB = 640 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kResidentGrowthKiB = 640 * 1024;
#else
constexpr long kResidentGrowthKiB = 128 * 1024;
#endif
#else
constexpr long kResidentGrowthKiB = 128 * 1024;
#endif

struct HostileCase {
  const char *name;
  const char *fault;     // the emulator's fault object, without the session id
  const char *log_line;  // a WARNING or ERROR line the plug-in must write
  // The most the emulator may have sent before the plug-in ended the stream.
  uint64_t max_bytes;
};
void PrintTo(const HostileCase &c, std::ostream *out) {
  *out << c.name;
}

class HostileStreamTest : public ConversationTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // The bytes the emulator's flood sent on |session_id|, once its stream has ended; -1 while it goes on.
  long long FloodBytes(const std::string &session_id) const {
    nlohmann::json sessions = emulator_->Session(session_id);
    if (!sessions.is_array()) return -1;
    for (const auto &session : sessions) {
      if (!session.contains("events") || session.value("active", true)) continue;
      for (const auto &event : session["events"]) {
        if (event.value("type", std::string()) != "flood") continue;
        const nlohmann::json &detail = event["detail"];
        return detail.value("ended", false) ? detail.value("bytes", -1LL) : -1;
      }
    }
    return -1;
  }
};

TEST_P(HostileStreamTest, RecognitionEndsTheStreamEndsAndTheNextTurnIsServed) {
  const HostileCase &c = GetParam();
  OpenEngine("result-timeout=\"3000\"");
  const std::string id = std::string("hostile-") + c.name;
  nlohmann::json fault = nlohmann::json::parse(c.fault);
  fault["sessionId"] = id;
  fault["times"] = 1;
  ASSERT_TRUE(emulator_->AddFault(fault));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;
  // Per-event DEBUG lines of a flood would only measure the log.
  apt_log_priority_set(APT_PRIO_WARNING);
  const long rss_before = ResidentKiB();

  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe())));
  ASSERT_NE(Next(channel).find(" 1 200 IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "I need a hotel room", 8000);
  // Speech, trailing silence and the result timeout are well within this.
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 15000);
  ASSERT_FALSE(complete.empty()) << "the recognition never completed";
  const std::string cause = HeaderOf(complete, "Completion-Cause");
  EXPECT_TRUE(cause == "000 success" || cause == "006 recognizer-error") << complete;

  // The plug-in ends the stream: the flood stops, and what it sent stays under the plug-in's limits. The
  // limits are in bytes, so how long that takes is the worker's decoding speed (slow under sanitizers).
  long long flooded = -1;
  for (int waited = 0; waited < 60000 && flooded < 0; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flooded = FloodBytes(id);
  }
  ASSERT_GE(flooded, 0) << "the stream still floods 60 s after the recognition completed\n"
                        << emulator_->Session(id).dump().substr(0, 4000);
  EXPECT_LE(static_cast<uint64_t>(flooded), c.max_bytes);
  const long rss_after = ResidentKiB();
  // Flow control keeps what is queued to about one stream window (without it: gigabytes). Under ASan,
  // freed memory waits in its quarantine (256 MiB by default) before it is reused.
  EXPECT_LT(rss_after - rss_before, kResidentGrowthKiB)
      << "resident memory grew from " << rss_before << " to " << rss_after << " KiB";
  EXPECT_TRUE(log.Contains(c.log_line)) << "no line containing: " << c.log_line;
  std::printf("[ hostile  ] %s: %s, %lld bytes sent by the server, resident memory %+ld KiB\n", c.name,
              cause.c_str(), flooded, rss_after - rss_before);
  apt_log_priority_set(APT_PRIO_DEBUG);

  // The rest of the caller's audio plays out; the next turn opens a stream of its own and succeeds.
  orv_server_channel_media_wait(server_, channel, 5000);
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  ASSERT_TRUE(Send(channel, Recognize(2, Transcribe())));
  ASSERT_NE(Next(channel).find(" 2 200 IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "Book a hotel", 8000);
  const std::string next = NextContaining(channel, "RECOGNITION-COMPLETE", 10000);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(HeaderOf(next, "Completion-Cause"), "000 success") << next;
  EXPECT_EQ(InputText(ContentOf(next)), "book a hotel") << next;
}

constexpr uint64_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileStreamTest,
    ::testing::Values(
        // Heartbeats without end from the configuration on: the recognition's own limit (64 MiB), or its
        // result, ends it; then the limit between recognitions (16 MiB) ends the stream.
        HostileCase{"heartbeatFlood", R"({"floodAfterEvents": 1})", "Conversation Stream Over Its Limit [",
                    64 * kMiB + 16 * kMiB + 8 * kMiB},
        HostileCase{"audioFlood", R"({"floodAfterEvents": 1, "floodEvent": "AudioResponseEvent"})",
                    "Conversation Stream Over Its Limit [", 64 * kMiB + 16 * kMiB + 8 * kMiB},
        // A message announcing 16 MiB + 1: refused at its prelude, the stream reset at once.
        HostileCase{"oversizedMessage", R"({"oversizedAfterEvents": 1})",
                    "Recognition Failed: EventStreamDecodeError: Message longer than 16 MiB", 8 * kMiB},
        HostileCase{"lyingPrelude", R"({"oversizedAfterEvents": 1, "announceBytes": 4294967295})",
                    "Recognition Failed: EventStreamDecodeError: Message longer than 16 MiB", 8 * kMiB}),
    [](const ::testing::TestParamInfo<HostileCase> &param_info) {
      return std::string(param_info.param.name);
    });

// ---- a full disk under the recordings and the records ----

class HostileDiskTest : public ConversationTest {
 protected:
  void TearDown() override {
    ConversationTest::TearDown();
    if (!mounted_.empty()) std::system(("umount -l '" + mounted_ + "'").c_str());
  }
  std::string mounted_;
};

TEST_F(HostileDiskTest, FullTmpfsLeavesRecognitionsWorkingAndIsLoggedOncePerFolder) {
  const std::string var = tree_.Path("var");
  if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + var + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here; the file size limit test covers a full disk";
  }
  mounted_ = var;
  // Every block taken: new files can still be made, but nothing written into them.
  std::system(("dd if=/dev/zero of='" + var + "/filler' bs=4096 2>/dev/null").c_str());
  OpenEngine("", "<utterance-manager save-waveforms=\"true\"/><rdr-manager save-records=\"true\"/>");
  const std::string id = "full-disk";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;
  const std::vector<std::string> turns = {"book a hotel", "i need a hotel room"};
  for (size_t i = 0; i < turns.size(); ++i) {
    ASSERT_TRUE(emulator_->SetTranscripts(id, {turns[i]}));
    const int request = static_cast<int>(i) + 1;
    ASSERT_TRUE(Send(channel, Recognize(request, Transcribe())));
    ASSERT_NE(Next(channel).find(" 200 IN-PROGRESS"), std::string::npos);
    PlaySpeech(channel, turns[i], 8000);
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 10000);
    ASSERT_FALSE(complete.empty()) << "turn " << request;
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
    EXPECT_EQ(InputText(ContentOf(complete)), turns[i]) << complete;
    orv_server_channel_media_wait(server_, channel, 5000);
  }
  CloseChannelsAndEngine();
  size_t waveform_warnings = 0;
  size_t record_warnings = 0;
  std::string warnings;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    if (line.priority > APT_PRIO_WARNING) continue;
    waveform_warnings += line.message.find("Waveform File") != std::string::npos;
    record_warnings += line.message.find("RDR File") != std::string::npos;
    warnings += line.message + "\n";
  }
  EXPECT_EQ(waveform_warnings, 1u) << warnings;
  EXPECT_EQ(record_warnings, 1u) << warnings;
  std::printf("[ hostile  ] full disk, the warnings:\n%s", warnings.c_str());
}

// ---- the status folder removed while the engine runs ----

TEST_F(ConversationTest, StatusFolderRemovedWhileRunningIsMadeAgainAndRecognitionsGoOn) {
  OpenEngine("",
             "<monitoring-agent refresh-period=\"1\" metrics-file=\"ovslex.prom\" metrics-period=\"1\">"
             "<usage-refresh-handler><update-usage enable=\"true\" status-file=\"usage.txt\"/>"
             "</usage-refresh-handler></monitoring-agent>");
  const std::string status = tree_.Path("var/status");
  auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
  for (int waited = 0; waited < 3000 && !exists(status + "/usage.txt"); waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(exists(status + "/usage.txt"));
  const std::string id = "status-gone";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;
  ASSERT_EQ(std::system(("rm -rf '" + status + "'").c_str()), 0);

  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe())));
  ASSERT_NE(Next(channel).find(" 1 200 IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "Book a hotel", 8000);
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 10000);
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  for (int waited = 0; waited < 3000 && !(exists(status + "/usage.txt") && exists(status + "/ovslex.prom"));
       waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(exists(status + "/usage.txt"));
  EXPECT_TRUE(exists(status + "/ovslex.prom"));
  EXPECT_EQ(log.Count("Status Folder " + status + " Was Removed: Made Again"), 1u);
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    EXPECT_FALSE(line.priority <= APT_PRIO_WARNING && line.message.find("Status File") != std::string::npos)
        << line.message;
  }
}

}  // namespace
