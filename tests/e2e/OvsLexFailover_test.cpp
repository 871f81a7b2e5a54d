// Regional failover through the built module against two emulators standing for two regions: a conversation
// whose opening fails in the primary region is opened in the secondary one by the same recognition, and the
// engine's breaker sends new conversations to the secondary region first once the primary keeps failing.
#include <chrono>
#include <thread>

#include "FailoverFixture.h"

namespace {

using namespace ovslex_e2e;

const auto *const kRegions = ::testing::AddGlobalTestEnvironment(new RegionPairEnvironment);

std::string Cause(const std::string &message) {
  return HeaderOf(message, "Completion-Cause");
}

// The plug-in's lines at INFO and above, for a failure's message.
std::string PluginLog(const orv_test::CfgLogCapture &log) {
  std::string text;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    if (line.source == "LEX-PLUGIN" && line.priority <= APT_PRIO_INFO)
      text += line.message.substr(0, 200) + "\n";
  }
  return text;
}

struct PrimaryFault {
  const char *name;
  const char *fault;   // the east emulator's fault object for the session; null: east's port is closed
  const char *reason;  // as the plug-in names the failure
  bool audio_sent;     // the failed stream took some of the caller's audio
};
void PrintTo(const PrimaryFault &c, std::ostream *out) {
  *out << c.name;
}

const PrimaryFault kFaults[] = {
    {"refused", nullptr, "network error", false},
    {"unavailable", R"({"httpStatus": 503})", "HTTP 503", false},
    {"throttled", R"({"httpStatus": 429})", "HTTP 429", false},
    {"internal_error", R"({"exceptionAfterEvents": 1, "exceptionType": "InternalServerException"})",
     "InternalServerException", false},
    // Lex fails after the configuration and five audio events: the secondary must hear those too.
    {"dependency_after_audio", R"({"exceptionAfterEvents": 6, "exceptionType": "DependencyFailedException"})",
     "DependencyFailedException", true},
    {"throttling_exception", R"({"exceptionAfterEvents": 3, "exceptionType": "ThrottlingException"})",
     "ThrottlingException", true},
};

class FailoverCaseTest : public FailoverTest,
                         public ::testing::WithParamInterface<std::tuple<PrimaryFault, bool>> {
 protected:
  // One spoken turn of "book a hotel" on a new channel |id|; its RECOGNITION-COMPLETE.
  std::string SpokenTurn(const std::string &id) {
    orv_channel_t *channel = OpenChannel(id);
    if (!channel) return std::string();
    EXPECT_TRUE(Send(channel, Recognize(1, Transcribe())));
    const std::string answer = Next(channel);
    EXPECT_NE(answer.find(" 1 200 IN-PROGRESS"), std::string::npos) << answer;
    PlaySpeech(channel, "Book a hotel", 8000, 1000);
    return NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
  }
};

TEST_P(FailoverCaseTest, PrimaryFailsBeforeLexAnswers) {
  const PrimaryFault &c = std::get<0>(GetParam());
  const bool secondary = std::get<1>(GetParam());
  const std::string id = std::string("fo-") + c.name + (secondary ? "-2" : "-1");
  const std::string primary =
      c.fault ? east_->endpoint() : "https://localhost:" + std::to_string(ClosedPort());
  OpenRegions(primary, secondary);
  if (c.fault) {
    nlohmann::json fault = nlohmann::json::parse(c.fault);
    fault["sessionId"] = id;
    ASSERT_TRUE(east_->AddFault(fault));
  }
  ASSERT_TRUE(east_->SetTranscripts(id, {"book a hotel"}));
  ASSERT_TRUE(west_->SetTranscripts(id, {"book a hotel"}));
  orv_test::CfgLogCapture log;

  const std::string complete = SpokenTurn(id);
  ASSERT_FALSE(complete.empty()) << "no RECOGNITION-COMPLETE";
  // East saw the request, signed for its region, unless nothing could reach it.
  EXPECT_EQ(SignedFor(*east_, id, "us-east-1"), c.fault != nullptr) << east_->Log();
  if (c.audio_sent) {
    EXPECT_GT(AudioBytes(*east_, id), 0u) << east_->Session(id).dump();
  }

  if (!secondary) {
    // As without failover: the recognition fails, and west never hears of it.
    EXPECT_EQ(Cause(complete), "006 recognizer-error") << complete;
    EXPECT_FALSE(SignedFor(*west_, id, "us-west-2"));
    EXPECT_FALSE(log.Contains("Opening It in Region"));
    return;
  }
  EXPECT_EQ(Cause(complete), "000 success") << complete << PluginLog(log);
  EXPECT_EQ(InputText(ContentOf(complete)), "book a hotel") << complete;
  EXPECT_TRUE(SignedFor(*west_, id, "us-west-2")) << west_->Log();
  // One RECOGNITION-COMPLETE only.
  EXPECT_TRUE(NextContaining(channels_.back(), "RECOGNITION-COMPLETE", 300).empty());
  EXPECT_TRUE(log.Contains("Conversation Failed in Region [us-east-1 " + primary + "] (" + c.reason +
                           "), Opening It in Region [us-west-2 " + west_->endpoint() + "]"));
  // What east had taken of the caller's audio went to west first, whole: the first audio sent after the
  // switch is exactly what was sent before it.
  const std::regex send_line("^Send \\[([0-9]+) bytes\\] <" + id + "@lex>");
  size_t before = 0;
  size_t first_after = 0;
  bool switched = false;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    std::smatch m;
    if (line.message.find("Opening It in Region") != std::string::npos) {
      switched = true;
    } else if (std::regex_search(line.message, m, send_line)) {
      const size_t bytes = std::stoul(m[1].str());
      if (!switched) {
        before += bytes;
      } else if (first_after == 0) {
        first_after = bytes;
      }
    }
  }
  if (c.audio_sent) {
    EXPECT_GE(before, AudioBytes(*east_, id));
    EXPECT_EQ(first_after, before);
  } else {
    EXPECT_EQ(before, 0u);
  }
  EXPECT_GE(AudioBytes(*west_, id), before + 8000) << west_->Session(id).dump();
  std::vector<nlohmann::json> turns = EventsAt(*west_, id, "turn");
  ASSERT_EQ(turns.size(), 1u) << west_->Session(id).dump();
  EXPECT_GE(turns[0].value("audioMs", 0), 500) << turns[0].dump();
}

INSTANTIATE_TEST_SUITE_P(Faults, FailoverCaseTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PrimaryFault, bool>> &param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_WithSecondary" : "_WithoutSecondary");
                         });

// DTMF turns (short) on new channels: two failures in east open its breaker, the third conversation goes
// to west first, and after the cool-down one probe finds east healthy and takes it back.
TEST_F(FailoverTest, BreakerSendsNewConversationsToTheSecondaryUntilAProbeSucceeds) {
  OpenRegions(
      east_->endpoint(), true,
      "bot-name=\"ORDERBOT01\" alias=\"ORDERALIAS\" failover-threshold=\"2\" failover-cooldown=\"1500\"");
  orv_test::CfgLogCapture log;
  int n = 0;
  // A DTMF turn on a new channel; true when it succeeded.
  auto turn = [&](const std::string &id, bool east_fails) {
    if (east_fails) {
      EXPECT_TRUE(east_->AddFault({{"sessionId", id}, {"httpStatus", 503}}));
    }
    orv_channel_t *channel = OpenChannel(id);
    if (!channel) return false;
    EXPECT_TRUE(Send(channel, Recognize(++n, "builtin:dtmf/digits")));
    PlayScript(channel, "silence:100 dtmf:12#:80 silence:600");
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 6000);
    EXPECT_EQ(Cause(complete), "000 success") << id << "\n" << complete;
    return Cause(complete) == "000 success";
  };
  ASSERT_TRUE(turn("brk-1", true));
  ASSERT_TRUE(turn("brk-2", true));
  EXPECT_TRUE(SignedFor(*east_, "brk-2", "us-east-1"));
  EXPECT_TRUE(SignedFor(*west_, "brk-2", "us-west-2"));
  EXPECT_TRUE(log.Contains("Unavailable after 2 Consecutive Failures (last: HTTP 503)"));

  // Open: straight to west, east not even asked.
  ASSERT_TRUE(turn("brk-3", true));
  EXPECT_FALSE(SignedFor(*east_, "brk-3", "us-east-1")) << east_->Log();
  EXPECT_TRUE(SignedFor(*west_, "brk-3", "us-west-2"));

  // After the cool-down, a probe: east is healthy again and takes its conversations back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ASSERT_TRUE(turn("brk-4", false));
  EXPECT_TRUE(SignedFor(*east_, "brk-4", "us-east-1"));
  EXPECT_FALSE(SignedFor(*west_, "brk-4", "us-west-2"));
  EXPECT_TRUE(log.Contains("Taken Back"));
  ASSERT_TRUE(turn("brk-5", false));
  EXPECT_TRUE(SignedFor(*east_, "brk-5", "us-east-1"));
  EXPECT_FALSE(SignedFor(*west_, "brk-5", "us-west-2"));

  size_t switches = 0;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    switches +=
        line.priority == APT_PRIO_WARNING && (line.message.find("Unavailable after") != std::string::npos ||
                                              line.message.find("Taken Back") != std::string::npos);
  }
  EXPECT_EQ(switches, 2u);
}

// A primary that takes streams and never answers: each result timeout counts for the breaker, so after
// failover-threshold of them the next conversation goes to the secondary at once, without waiting for the
// connection's keepalive to give up.
TEST_F(FailoverTest, ResultTimeoutsInThePrimarySendTheNextConversationToTheSecondary) {
  OpenRegions(east_->endpoint(), true,
              "result-timeout=\"1000\" failover-threshold=\"2\" failover-cooldown=\"60000\"");
  orv_test::CfgLogCapture log;
  // A spoken turn on a new channel whose stream east would hold unanswered; its Completion-Cause.
  auto turn = [&](const std::string &id) {
    EXPECT_TRUE(east_->AddFault({{"sessionId", id}, {"stall", true}}));
    EXPECT_TRUE(west_->SetTranscripts(id, {"book a hotel"}));
    orv_channel_t *channel = OpenChannel(id);
    if (!channel) return std::string();
    EXPECT_TRUE(Send(channel, Recognize(1, Transcribe())));
    PlaySpeech(channel, "Book a hotel", 8000, 1000);
    return Cause(NextContaining(channel, "RECOGNITION-COMPLETE", 8000));
  };
  auto stalled_at_east = [&](const std::string &id) {
    return east_->Log().find("fault stall session=" + id + "\n") != std::string::npos;
  };
  EXPECT_EQ(turn("rto-1"), "006 recognizer-error");
  EXPECT_TRUE(stalled_at_east("rto-1")) << east_->Log();
  EXPECT_FALSE(log.Contains("Unavailable after"));
  EXPECT_EQ(turn("rto-2"), "006 recognizer-error");
  EXPECT_TRUE(stalled_at_east("rto-2"));
  EXPECT_TRUE(log.Contains("Region [us-east-1 " + east_->endpoint() +
                           "] Unavailable after 2 Consecutive Failures (last: result timeout)"))
      << PluginLog(log);

  // Open: the third goes to west first, and east is not asked.
  EXPECT_EQ(turn("rto-3"), "000 success") << PluginLog(log);
  EXPECT_FALSE(stalled_at_east("rto-3"));
  EXPECT_TRUE(SignedFor(*west_, "rto-3", "us-west-2")) << west_->Log();
}

// Keys the primary took before it failed go to the secondary first, in order, then the rest.
TEST_F(FailoverTest, KeysSentBeforeTheFailureReachTheSecondary) {
  OpenRegions(east_->endpoint(), true, "bot-name=\"ORDERBOT01\" alias=\"ORDERALIAS\"");
  ASSERT_TRUE(east_->AddFault(
      {{"sessionId", "keys-1"}, {"exceptionAfterEvents", 3}, {"exceptionType", "InternalServerException"}}));
  orv_test::CfgLogCapture log;
  orv_channel_t *channel = OpenChannel("keys-1");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, "builtin:dtmf/digits")));
  PlayScript(channel, "silence:100 dtmf:123#:80 silence:600");
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 6000);
  EXPECT_EQ(Cause(complete), "000 success") << complete << PluginLog(log);
  auto keys_at = [](const LexEmulator &emulator) {
    std::string keys;
    for (const nlohmann::json &event : EventsAt(emulator, "keys-1", "DTMFInputEvent"))
      keys += event.value("inputCharacter", "?");
    return keys;
  };
  const std::string east_keys = keys_at(*east_);
  EXPECT_FALSE(east_keys.empty()) << east_->Session("keys-1").dump();
  EXPECT_EQ(keys_at(*west_), "123#") << west_->Session("keys-1").dump();
  EXPECT_TRUE(log.Contains("Opening It in Region [us-west-2 " + west_->endpoint() + "]"));
}

// The secondary region may be given by the request instead of the configuration (its endpoint cannot).
TEST_F(FailoverTest, SecondaryRegionAsRequestParameter) {
  OpenRegions(east_->endpoint(), false,
              "secondary-endpoint-override=\"" + west_->endpoint() +
                  "\" bot-name=\"ORDERBOT01\" alias=\"ORDERALIAS\"");
  ASSERT_TRUE(east_->AddFault({{"sessionId", "param-1"}, {"httpStatus", 500}}));
  orv_test::CfgLogCapture log;
  orv_channel_t *channel = OpenChannel("param-1");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, "builtin:dtmf/digits",
                                      "Vendor-Specific-Parameters: secondary-region=us-west-2\r\n")));
  PlayScript(channel, "silence:100 dtmf:12#:80 silence:600");
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 6000);
  EXPECT_EQ(Cause(complete), "000 success") << complete << PluginLog(log);
  EXPECT_TRUE(SignedFor(*west_, "param-1", "us-west-2")) << west_->Log();
  std::string keys;
  for (const nlohmann::json &event : EventsAt(*west_, "param-1", "DTMFInputEvent")) {
    keys += event.value("inputCharacter", "?");
  }
  EXPECT_EQ(keys, "12#");
}

}  // namespace
