// The region a request or a channel asks for is the one its conversation is signed for and sent to, against
// an emulator that accepts only the regions it is pinned to (and refuses the engine's own, us-east-1).
#include <apr_tables.h>

#include "ConversationFixture.h"
#include "support/CfgLogCapture.h"

namespace {

using namespace ovslex_e2e;

class RegionTest : public ConversationTest {
 protected:
  void SetUp() override {
    if (!pinned_.Start({"--heartbeat-ms", "1000", "--region", "eu-west-2,ap-south-1"})) {
      GTEST_SKIP() << "the Lex emulator does not start here: " << pinned_.error();
    }
    emulator_ = &pinned_;
    setenv("SSL_CERT_FILE", emulator_->ca_file().c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", emulator_->access_key_id().c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", emulator_->secret_access_key().c_str(), 1);
    unsetenv("AWS_SESSION_TOKEN");
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }

  // A channel whose host attributes name |region| (none when empty).
  orv_channel_t *OpenChannelIn(const std::string &id, const std::string &region) {
    apr_table_t *attribs = apr_table_make(tree_.pool(), 1);
    if (!region.empty()) apr_table_set(attribs, "aws-region", region.c_str());
    return OpenChannel(id, 8000, MRCP_VERSION_2, attribs);
  }

  // RECOGNIZE |id| with |extra| grammar parameters, answered IN-PROGRESS, then the caller's speech.
  void StartTurn(orv_channel_t *channel, int id, const std::string &extra, const std::string &speech) {
    ASSERT_TRUE(Send(channel, Recognize(id, Transcribe("BOOKINGBOT", "TSTALIASID", extra))));
    const std::string answer = Next(channel);
    ASSERT_NE(answer.find("IN-PROGRESS"), std::string::npos) << answer;
    PlaySpeech(channel, speech, 8000);
  }

  // The signing region of each stream the emulator saw on |session_id|, in order.
  std::vector<std::string> StreamRegions(const std::string &session_id) const {
    std::vector<std::string> regions;
    nlohmann::json sessions = emulator_->Session(session_id);
    if (!sessions.is_array()) return regions;
    for (const auto &session : sessions) {
      for (const auto &stream : session.value("streams", nlohmann::json::array()))
        regions.push_back(stream.value("region", std::string()));
    }
    return regions;
  }

  orv_test::LexEmulator pinned_;
};

struct RegionCase {
  const char *name;
  const char *attribute;   // the channel's "aws-region"; empty: none
  const char *parameter;   // the request's aws-region; empty: none
  const char *signed_for;  // the region the stream is signed for; empty: refused (the engine's us-east-1)
};

class RegionChoiceTest : public RegionTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RegionChoiceTest, TheStreamIsSignedForTheRegionAskedFor) {
  const RegionCase &c = GetParam();
  OpenEngine();
  const std::string id = std::string("region-") + c.name;
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  orv_channel_t *channel = OpenChannelIn(id, c.attribute);
  ASSERT_NE(channel, nullptr);
  const std::string extra = *c.parameter ? std::string(";aws-region=") + c.parameter : std::string();
  StartTurn(channel, 1, extra, "I need a hotel room");
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  if (*c.signed_for) {
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
    EXPECT_EQ(StreamRegions(id), std::vector<std::string>{c.signed_for});
  } else {
    // The pinned Lex refuses the engine's region before any stream starts.
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "006 recognizer-error") << complete;
    EXPECT_TRUE(StreamRegions(id).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RegionChoiceTest,
    ::testing::Values(RegionCase{"engine", "", "", ""}, RegionCase{"request", "", "eu-west-2", "eu-west-2"},
                      RegionCase{"channel", "ap-south-1", "", "ap-south-1"},
                      RegionCase{"request-over-channel", "ap-south-1", "eu-west-2", "eu-west-2"}),
    [](const ::testing::TestParamInfo<RegionCase> &param) {
      std::string name = param.param.name;
      for (char &ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST_F(RegionTest, TwoChannelsInTwoRegionsAtOnce) {
  OpenEngine();
  const std::string west = "region-two-west", south = "region-two-south";
  ASSERT_TRUE(emulator_->SetTranscripts(west, {"i need a hotel room"}));
  ASSERT_TRUE(emulator_->SetTranscripts(south, {"book a hotel"}));
  orv_channel_t *a = OpenChannelIn(west, "");
  orv_channel_t *b = OpenChannelIn(south, "ap-south-1");
  ASSERT_TRUE(a && b);
  StartTurn(a, 1, ";aws-region=eu-west-2", "I need a hotel room");
  StartTurn(b, 1, "", "Book a hotel");
  const std::string complete_a = NextContaining(a, "RECOGNITION-COMPLETE");
  const std::string complete_b = NextContaining(b, "RECOGNITION-COMPLETE");
  EXPECT_EQ(HeaderOf(complete_a, "Completion-Cause"), "000 success") << complete_a;
  EXPECT_EQ(HeaderOf(complete_b, "Completion-Cause"), "000 success") << complete_b;
  EXPECT_EQ(InputText(ContentOf(complete_a)), "i need a hotel room");
  EXPECT_EQ(InputText(ContentOf(complete_b)), "book a hotel");
  EXPECT_EQ(StreamRegions(west), std::vector<std::string>{"eu-west-2"});
  EXPECT_EQ(StreamRegions(south), std::vector<std::string>{"ap-south-1"});
}

TEST_F(RegionTest, ARegionChangeRestartsTheChannelsConversation) {
  orv_test::CfgLogCapture log;
  OpenEngine();
  const std::string id = "region-change";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room", "paris", "book a hotel"}));
  orv_channel_t *channel = OpenChannelIn(id, "");
  ASSERT_NE(channel, nullptr);
  const std::vector<std::pair<const char *, const char *>> turns = {
      {";aws-region=eu-west-2", "I need a hotel room"},
      {";aws-region=eu-west-2", "Paris"},
      {";aws-region=ap-south-1", "Book a hotel"}};
  int id_counter = 0;
  for (const auto &turn : turns) {
    StartTurn(channel, ++id_counter, turn.first, turn.second);
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << turn.second << "\n" << complete;
  }
  // The same region reuses the stream; another ends it (disconnection) and opens one signed for the new one.
  EXPECT_EQ(StreamRegions(id), (std::vector<std::string>{"eu-west-2", "ap-south-1"}));
  EXPECT_EQ(EventsOf(id, "DisconnectionEvent").size(), 1u);
  EXPECT_EQ(EventsOf(id, "ConfigurationEvent").size(), 2u);
  EXPECT_TRUE(log.Contains("Close Existing Conversation"));
}

}  // namespace
