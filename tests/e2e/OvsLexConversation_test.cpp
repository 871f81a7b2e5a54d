// Real recognitions through the built module against the Lex emulator, which checks the SigV4 request and
// the signature chain of every event. Speech is espeak-ng audio played as 10 ms frames.
#include "ConversationFixture.h"

namespace {

using namespace ovslex_e2e;

const auto *const kEmulatorEnvironment = ::testing::AddGlobalTestEnvironment(new EmulatorEnvironment);

// A caller speaks once and then stays silent; Lex ends the turn from the audio and the result carries the
// transcript, Lex's intent and its text response.
class ConversationRateTest : public ConversationTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConversationRateTest, SpeechThenSilenceCompletesWithTheTranscript) {
  const int rate = GetParam();
  OpenEngine();
  const std::string id = "speech" + std::to_string(rate);
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  orv_channel_t *channel = OpenChannel(id, static_cast<apr_uint16_t>(rate));
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe())));
  EXPECT_NE(Next(channel).find("IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "I need a hotel room", rate);
  std::string start = NextContaining(channel, "START-OF-INPUT");
  EXPECT_FALSE(start.empty());
  std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  EXPECT_EQ(HeaderOf(complete, "Content-Type"), "application/x-nlsml");
  const std::string nlsml = ContentOf(complete);
  EXPECT_EQ(InputText(nlsml), "i need a hotel room") << nlsml;
  nlohmann::json instance = Instance(nlsml);
  ASSERT_TRUE(instance.is_object()) << nlsml;
  EXPECT_EQ(instance["transcript"], "i need a hotel room");
  EXPECT_EQ(instance["intentResult"]["sessionState"]["intent"]["name"], "BookHotel") << instance.dump();
  EXPECT_TRUE(instance["textResponse"]["messages"].is_array()) << instance.dump();

  // What Lex heard: 8 kHz audio whatever the session's rate, and no event refused.
  nlohmann::json session = emulator_->Session(id);
  ASSERT_TRUE(session.is_array() && !session.empty()) << session.dump();
  const std::string dump = session.dump();
  EXPECT_NE(dump.find("sample-rate=8000"), std::string::npos);
  EXPECT_EQ(dump.find("sample-rate=16000"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConversationRateTest, ::testing::Values(8000, 16000));

}  // namespace
