// Lex answers a turn with nothing of the caller's input (an empty transcript, its fallback intent): the
// recognition ends at once with the cause that fits, unless the caller is still speaking, in which case the
// answer is held back for the one Lex gives next. The emulator's turns follow its own voice detection on
// the tones played; their transcripts come from a script, an empty line being a turn Lex did not understand.
#include "ConversationFixture.h"
#include "support/CfgLogCapture.h"

namespace {

using namespace ovslex_e2e;

struct EmptyResultCase {
  const char *name;
  std::vector<std::string> speech;       // what the caller says, each part after 300 ms of silence
  int pause_ms;                          // between the parts
  std::vector<std::string> transcripts;  // of Lex's speech turns, in order
  const char *headers;                   // of the RECOGNIZE
  const char *cause;                     // the Completion-Cause expected
  const char *input;                     // the input text of the result; null: no result body
  const char *logged;                    // a line that says which way it went; null: none
};

class EmptyResultTest : public ConversationTest, public ::testing::WithParamInterface<EmptyResultCase> {
 protected:
  // The parts spoken with |pause_ms| of silence between them and 4 s after the last; silence alone without.
  void PlayParts(orv_channel_t *channel, const std::vector<std::string> &parts, int pause_ms) {
    std::vector<int16_t> samples(8000 * 300 / 1000, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string error;
      std::vector<int16_t> part = orv_test::SpeechAudio(parts[i], 8000, {}, &error);
      ASSERT_FALSE(part.empty()) << error;
      samples.insert(samples.end(), part.begin(), part.end());
      samples.insert(samples.end(),
                     static_cast<size_t>(8000 * (i + 1 < parts.size() ? pause_ms : 4000) / 1000), 0);
    }
    if (parts.empty()) samples.resize(8000 * 6, 0);
    const std::string wav = tree_.Path("parts-" + std::to_string(++wavs_) + ".wav");
    ASSERT_TRUE(orv_test::SpeechAudioWriteWav(wav, samples, 8000));
    orv_frame_source_t *source = orv_wav_source_create(wav.c_str(), tree_.pool());
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(orv_server_channel_source_set(server_, channel, source));
  }
};

TEST_P(EmptyResultTest, EndsWithTheCauseThatFits) {
  const EmptyResultCase &c = GetParam();
  orv_test::CfgLogCapture log;
  OpenEngine();
  const std::string id = std::string("empty-") + c.name;
  ASSERT_TRUE(emulator_->SetTranscripts(id, c.transcripts));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe(), c.headers)));
  const std::string answer = Next(channel);
  ASSERT_NE(answer.find("IN-PROGRESS"), std::string::npos) << answer;
  PlayParts(channel, c.speech, c.pause_ms);
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), c.cause) << complete;
  if (c.input) {
    EXPECT_EQ(InputText(ContentOf(complete)), c.input) << complete;
    EXPECT_TRUE(Instance(ContentOf(complete)).is_object()) << complete;
  } else {
    EXPECT_TRUE(ContentOf(complete).empty()) << complete;
  }
  // Nothing waited for the result timer, and nothing was reported as the recognizer's failure.
  EXPECT_FALSE(log.Contains("Result Timeout Elapsed"));
  if (c.logged) {
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
}

// The engine's speech-complete timeout is 1000 ms, Lex's end timeout 640 ms: a pause of 900 ms ends Lex's
// turn but not the caller's input.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyResultTest,
    ::testing::Values(
        // Lex answers the speech with nothing while the input goes on; nothing follows once it has ended.
        EmptyResultCase{"not-understood",
                        {"book a hotel"},
                        0,
                        {""},
                        "",
                        "001 no-match",
                        "",
                        "No Answer after the Empty Result"},
        // Lex answers the first words with nothing, then the next ones: the first answer is skipped.
        EmptyResultCase{"then-words",
                        {"hello", "i need a hotel room"},
                        900,
                        {"", "i need a hotel room"},
                        "",
                        "000 success",
                        "i need a hotel room",
                        "Skip Empty Result"},
        // The input has ended before Lex's empty answer: it ends the recognition when it comes.
        EmptyResultCase{"after-input",
                        {"book a hotel"},
                        0,
                        {""},
                        "Speech-Complete-Timeout: 300\r\n",
                        "001 no-match",
                        "",
                        "Empty Result from Lex: no-match"},
        // Nothing heard, by the detector or by Lex: no input.
        EmptyResultCase{"nothing-heard",
                        {},
                        0,
                        {},
                        "No-Input-Timeout: 3000\r\n",
                        "002 no-input-timeout",
                        nullptr,
                        nullptr}),
    [](const ::testing::TestParamInfo<EmptyResultCase> &param) {
      std::string name = param.param.name;
      for (char &ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
