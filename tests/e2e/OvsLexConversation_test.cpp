// Real recognitions through the built module against the Lex emulator, which checks the SigV4 request and
// the signature chain of every event. Speech is espeak-ng audio played as 10 ms frames.
#include <apr_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ConversationFixture.h"
#include "support/CfgLogCapture.h"
#include "support/Http2TestProxy.h"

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
  // 320-byte pieces (20 ms at 8 kHz), the last of a chunk shorter; the end-of-input marker has none.
  std::vector<nlohmann::json> audio = EventsOf(id, "AudioInputEvent");
  ASSERT_FALSE(audio.empty());
  size_t full = 0;
  for (const auto &event : audio) {
    EXPECT_LE(event.value("bytes", 0), 320);
    if (event.value("bytes", 0) == 320) ++full;
  }
  EXPECT_GT(full, audio.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConversationRateTest, ::testing::Values(8000, 16000));

// MRCP text of a request in either version (the MRCPv2 length is computed by the host).
std::string Request(const std::string &method, int id, const std::string &headers,
                    const std::string &body = "", mrcp_version_e version = MRCP_VERSION_2) {
  std::string text = version == MRCP_VERSION_2 ? "MRCP/2.0 ... " + method + " " + std::to_string(id) + "\r\n"
                                               : method + " " + std::to_string(id) + " MRCP/1.0\r\n";
  if (version == MRCP_VERSION_2) text += "Channel-Identifier: 1@speechrecog\r\n";
  text += headers;
  if (!body.empty())
    text += "Content-Type: text/uri-list\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One turn: RECOGNIZE answered IN-PROGRESS, speech played, RECOGNITION-COMPLETE returned (empty on timeout).
std::string SpeakTurn(ConversationTest &t, orv_channel_t *channel, int id, const std::string &grammar,
                      const std::string &speech, const std::string &headers = "", int rate = 8000,
                      mrcp_version_e version = MRCP_VERSION_2) {
  EXPECT_TRUE(t.SendText(channel, Request("RECOGNIZE", id, headers, grammar, version)));
  const std::string answer = t.NextText(channel);
  EXPECT_NE(answer.find("IN-PROGRESS"), std::string::npos) << answer;
  if (answer.find("IN-PROGRESS") == std::string::npos) return std::string();
  t.Speak(channel, speech, rate);
  return t.NextContainingText(channel, "RECOGNITION-COMPLETE");
}

struct ResultFormatCase {
  const char *name;
  const char *results;  // attributes of the results element
  mrcp_version_e version;
  const char *content_type;
  const char *must_contain;  // in the body
};

class ConversationFormatTest : public ConversationTest,
                               public ::testing::WithParamInterface<ResultFormatCase> {};

TEST_P(ConversationFormatTest, ResultIsRenderedAsConfigured) {
  const ResultFormatCase &c = GetParam();
  OpenEngine("", std::string("<results ") + c.results + "/>");
  const std::string id = std::string("format-") + c.name;
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  orv_channel_t *channel = OpenChannel(id, 8000, c.version);
  ASSERT_NE(channel, nullptr);
  const std::string complete =
      SpeakTurn(*this, channel, 1, Transcribe(), "Book a hotel", "", 8000, c.version);
  ASSERT_FALSE(complete.empty());
  EXPECT_NE(complete.find(c.content_type), std::string::npos) << complete;
  const std::string body = ContentOf(complete);
  EXPECT_NE(body.find(c.must_contain), std::string::npos) << body;
  if (std::string(c.content_type) == "application/json") {
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << body;
    EXPECT_EQ(json["transcript"], "book a hotel");
  } else {
    nlohmann::json instance = Instance(body);
    ASSERT_TRUE(instance.is_object()) << body;
    EXPECT_EQ(instance["transcript"], "book a hotel");
    EXPECT_EQ(InputText(body), "book a hotel");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConversationFormatTest,
    ::testing::Values(
        ResultFormatCase{"json", "format=\"json\"", MRCP_VERSION_2, "application/json", "\"intentResult\":{"},
        ResultFormatCase{"indent0", "indent=\"0\"", MRCP_VERSION_2, "application/x-nlsml",
                         "<?xml version=\"1.0\"?><result><interpretation"},
        ResultFormatCase{
            "indent2", "indent=\"2\"", MRCP_VERSION_2, "application/x-nlsml",
            "<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" confidence=\"1\">\n"
            "    <instance>\n{"},
        ResultFormatCase{"swi", "tag-format=\"swi-semantics/xml\"", MRCP_VERSION_2, "application/x-nlsml",
                         "<instance><SWI_meaning>{"},
        ResultFormatCase{"mrcpv1confidence", "confidence-format=\"mrcpv1\"", MRCP_VERSION_2,
                         "application/x-nlsml", "confidence=\"100\""},
        ResultFormatCase{"mrcpv1", "", MRCP_VERSION_1, "application/x-nlsml", "confidence=\"100\""}),
    [](const ::testing::TestParamInfo<ResultFormatCase> &param_info) {
      return std::string(param_info.param.name);
    });

// What the request configures reaches Lex in the configuration event: intent, slot, dialog action, welcome
// message and session attributes.
TEST_F(ConversationTest, RequestSettingsReachLexInTheConfiguration) {
  OpenEngine();
  const std::string id = "config-settings";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string grammar =
      Transcribe("BOOKINGBOT", "TSTALIASID",
                 ";intent-name=BookHotel;slot-name=city;dialog-action=ElicitSlot;message=Hello there"
                 ";x-amz-lex:audio:end-timeout-ms=700");
  ASSERT_TRUE(SendText(channel, Request("RECOGNIZE", 1, "", grammar)));
  EXPECT_NE(NextText(channel).find("IN-PROGRESS"), std::string::npos);
  // With a dialog action Lex answers the configuration at once (it elicits the slot): intent and text
  // response complete the recognition without any speech.
  const std::string complete = NextContainingText(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  std::vector<nlohmann::json> configs = EventsOf(id, "ConfigurationEvent");
  ASSERT_EQ(configs.size(), 1u);
  const nlohmann::json &config = configs[0];
  EXPECT_EQ(config["sessionState"]["intent"]["name"], "BookHotel") << config.dump();
  EXPECT_EQ(config["sessionState"]["dialogAction"]["type"], "ElicitSlot");
  EXPECT_EQ(config["sessionState"]["dialogAction"]["slotToElicit"], "city");
  EXPECT_EQ(config["welcomeMessages"][0]["content"], "Hello there");
  EXPECT_EQ(config["welcomeMessages"][0]["contentType"], "PlainText");
  EXPECT_EQ(config["sessionState"]["sessionAttributes"]["x-amz-lex:channels:platform"], "Orvane");
  EXPECT_EQ(config["sessionState"]["sessionAttributes"]["x-amz-lex:audio:end-timeout-ms"], "700");
  EXPECT_EQ(config["disablePlayback"], false);
}

// A slot name alone elicits that slot; a Lex parameter without a value is not sent.
TEST_F(ConversationTest, SlotNameAloneElicitsItAndEmptyParametersAreLeftOut) {
  OpenEngine();
  const std::string id = "config-slot-only";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string grammar = Transcribe(
      "BOOKINGBOT", "TSTALIASID", ";intent-name=BookHotel;slot-name=city;x-amz-lex:audio:end-timeout-ms=");
  ASSERT_TRUE(SendText(channel, Request("RECOGNIZE", 1, "", grammar)));
  EXPECT_NE(NextText(channel).find("IN-PROGRESS"), std::string::npos);
  const std::string complete = NextContainingText(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  std::vector<nlohmann::json> configs = EventsOf(id, "ConfigurationEvent");
  ASSERT_EQ(configs.size(), 1u);
  const nlohmann::json &state = configs[0]["sessionState"];
  EXPECT_EQ(state["dialogAction"]["type"], "ElicitSlot") << configs[0].dump();
  EXPECT_EQ(state["dialogAction"]["slotToElicit"], "city");
  EXPECT_EQ(state["sessionAttributes"]["x-amz-lex:channels:platform"], "Orvane");
  EXPECT_FALSE(state["sessionAttributes"].contains("x-amz-lex:audio:end-timeout-ms")) << configs[0].dump();
}

// With "send-disconnect" off a conversation ends without telling Lex, also when its channel closes.
TEST_F(ConversationTest, NoDisconnectionEventWhenTurnedOff) {
  OpenEngine("send-disconnect=\"false\"");
  const std::string id = "no-disconnect";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(SendText(
      channel, Request("RECOGNIZE", 1, "",
                       Transcribe("BOOKINGBOT", "TSTALIASID", ";intent-name=BookHotel;slot-name=city"))));
  EXPECT_NE(NextText(channel).find("IN-PROGRESS"), std::string::npos);
  const std::string complete = NextContainingText(channel, "RECOGNITION-COMPLETE");
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  CloseChannelsAndEngine();
  EXPECT_EQ(EventsOf(id, "ConfigurationEvent").size(), 1u);
  EXPECT_TRUE(EventsOf(id, "DisconnectionEvent").empty()) << emulator_->Session(id).dump();
}

// A second RECOGNIZE with the same bot reuses the open stream (no second configuration) and first tells
// Lex that its prompt has played; a change of bot ends that conversation and opens a new one.
TEST_F(ConversationTest, NextTurnsReuseTheConversationUntilTheBotChanges) {
  OpenEngine();
  const std::string id = "reuse";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room", "paris"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  std::string complete = SpeakTurn(*this, channel, 1, Transcribe(), "I need a hotel room");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;

  complete = SpeakTurn(*this, channel, 2, Transcribe(), "Paris");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  EXPECT_EQ(InputText(ContentOf(complete)), "paris");
  nlohmann::json instance = Instance(ContentOf(complete));
  EXPECT_EQ(instance["intentResult"]["sessionState"]["intent"]["slots"]["city"]["value"]["interpretedValue"],
            "paris")
      << instance.dump();
  EXPECT_EQ(EventsOf(id, "ConfigurationEvent").size(), 1u);
  EXPECT_GE(EventsOf(id, "PlaybackCompletionEvent").size(), 1u);

  // Another bot: the old stream is ended (disconnection event) and a new conversation starts.
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"where is my order"}));
  complete = SpeakTurn(*this, channel, 3, Transcribe("ORDERBOT01"), "Where is my order");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  EXPECT_EQ(Instance(ContentOf(complete))["intentResult"]["sessionState"]["intent"]["name"],
            "CheckOrderStatus");
  EXPECT_EQ(EventsOf(id, "DisconnectionEvent").size(), 1u);
  EXPECT_EQ(EventsOf(id, "ConfigurationEvent").size(), 2u);
}

// The caller says nothing: the detector's no-input timer ends the request, and nothing waits on Lex.
TEST_F(ConversationTest, SilenceEndsWithNoInput) {
  OpenEngine();
  orv_channel_t *channel = OpenChannel("noinput");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(SendText(channel, Request("RECOGNIZE", 1, "No-Input-Timeout: 800\r\n", Transcribe())));
  EXPECT_NE(NextText(channel).find("IN-PROGRESS"), std::string::npos);
  const std::string complete = NextContainingText(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "002 no-input-timeout") << complete;

  // The channel serves the next turn on the same conversation.
  ASSERT_TRUE(emulator_->SetTranscripts("noinput", {"book a hotel"}));
  const std::string next = SpeakTurn(*this, channel, 2, Transcribe(), "Book a hotel");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(HeaderOf(next, "Completion-Cause"), "000 success") << next;
}

// STOP while the caller speaks: the STOP is answered once the input has wound down, and no
// RECOGNITION-COMPLETE follows.
TEST_F(ConversationTest, StopDuringRecognition) {
  OpenEngine();
  const std::string id = "stop";
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(SendText(channel, Request("RECOGNIZE", 1, "", Transcribe())));
  EXPECT_NE(NextText(channel).find("IN-PROGRESS"), std::string::npos);
  Speak(channel, "I would like to book a hotel room in Paris for three nights please", 8000, 2000);
  ASSERT_FALSE(NextContainingText(channel, "START-OF-INPUT").empty());
  ASSERT_TRUE(SendText(channel, Request("STOP", 2, "")));
  const std::string stop = NextText(channel);
  EXPECT_NE(stop.find(" 2 200 COMPLETE"), std::string::npos) << stop;
  EXPECT_TRUE(NextContainingText(channel, "RECOGNITION-COMPLETE", 1500).empty());
}

// The detector ends the input well before Lex hears a long enough pause: the call's audio (silence) keeps
// flowing to Lex after the end of input until Lex ends the turn itself. A stream that went quiet instead
// would be answered only by the result timeout, with an error.
TEST_F(ConversationTest, LexEndsTheTurnFromAudioSentAfterTheEndOfInput) {
  OpenEngine("result-timeout=\"8000\"");
  const std::string id = "tail";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string complete = SpeakTurn(
      *this, channel, 1, Transcribe("BOOKINGBOT", "TSTALIASID", ";x-amz-lex:audio:end-timeout-ms:*:*=2500"),
      "Book a hotel", "Speech-Complete-Timeout: 300\r\n");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  EXPECT_EQ(InputText(ContentOf(complete)), "book a hotel");
  // Audio went on after the end-of-input marker (an event without audio).
  std::vector<nlohmann::json> audio = EventsOf(id, "AudioInputEvent");
  size_t marker = audio.size();
  for (size_t i = 0; i < audio.size(); ++i) {
    if (audio[i].value("bytes", 0) == 0) {
      marker = i;
      break;
    }
  }
  ASSERT_LT(marker, audio.size());
  EXPECT_GT(audio.size() - marker, 50u) << "audio events after the end of input";
}

// Through an HTTP proxy that wants Basic credentials: the conversation runs in the CONNECT tunnel, and the
// proxy password appears in no log line, even at DEBUG with the HTTP/2 client's own logging on.
TEST_F(ConversationTest, ConversationThroughAnAuthenticatingProxyKeepsItsPassword) {
  const std::string password = "pr0xy-S3cret";
  orv_test::Http2TestProxy::Options options;
  options.required_authorization = "Basic dXNlcjpwcjB4eS1TM2NyZXQ=";  // user:pr0xy-S3cret
  orv_test::Http2TestProxy proxy(options);
  ASSERT_TRUE(proxy.Start());
  orv_test::CfgLogCapture log;
  OpenEngine("debug-logging=\"true\" proxy-host=\"127.0.0.1\" proxy-port=\"" + std::to_string(proxy.port()) +
             "\" proxy-username=\"user\" proxy-password=\"" + password + "\"");
  const std::string id = "proxied";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string complete = SpeakTurn(*this, channel, 1, Transcribe(), "Book a hotel");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
  ASSERT_TRUE(proxy.WaitForRequests(1));
  EXPECT_NE(proxy.Requests()[0].find("CONNECT localhost:" + std::to_string(emulator_->port())),
            std::string::npos)
      << proxy.Requests()[0];
  size_t lines = 0;
  for (const auto &line : log.Lines()) {
    ++lines;
    EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("dXNlcjpwcjB4eS1TM2NyZXQ"), std::string::npos) << line.message;
  }
  EXPECT_GT(lines, 20u);
}

// A channel whose credentials come from an STS that never answers waits for them without holding the
// engine's worker: another channel's recognition completes meanwhile, and the waiting one then fails alone.
TEST_F(ConversationTest, ChannelWaitingForCredentialsDoesNotStallTheOthers) {
  // An STS that takes the connection and never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
  setenv("AWS_ENDPOINT_URL_STS", ("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
  OpenEngine();

  apr_table_t *attributes = apr_table_make(tree_.pool(), 2);
  apr_table_set(attributes, "aws-credentials-provider", "sts");
  apr_table_set(attributes, "aws-arn-role", "arn:aws:iam::123456789012:role/slow");
  orv_channel_config_t config{};
  config.id = "slow-credentials";
  config.attribs = attributes;
  orv_channel_t *slow = orv_server_channel_create(server_, engine_, &config);
  ASSERT_NE(slow, nullptr);
  apt_bool_t status = FALSE;
  ASSERT_TRUE(orv_server_channel_open(server_, slow, kWaitMs, &status));
  channels_.push_back(slow);
  orv_channel_t *fast = OpenChannel("fast-credentials");
  ASSERT_NE(fast, nullptr);
  ASSERT_TRUE(emulator_->SetTranscripts("fast-credentials", {"book a hotel"}));

  ASSERT_TRUE(SendText(slow, Request("RECOGNIZE", 1, "", Transcribe())));
  const auto started = std::chrono::steady_clock::now();
  const std::string fast_complete = SpeakTurn(*this, fast, 1, Transcribe(), "Book a hotel");
  ASSERT_FALSE(fast_complete.empty());
  EXPECT_EQ(HeaderOf(fast_complete, "Completion-Cause"), "000 success") << fast_complete;
  // The slow channel is still waiting: its request has not ended yet.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  std::string slow_answer = NextText(slow);
  EXPECT_NE(slow_answer.find("IN-PROGRESS"), std::string::npos) << slow_answer;
  const std::string slow_complete = NextContainingText(slow, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(slow_complete.empty());
  EXPECT_EQ(HeaderOf(slow_complete, "Completion-Cause"), "006 recognizer-error") << slow_complete;
  unsetenv("AWS_ENDPOINT_URL_STS");
  close(silent);
}

// Recognition-Timeout bounds a caller who goes on talking.
TEST_F(ConversationTest, RecognitionTimeoutEndsALongInput) {
  OpenEngine();
  const std::string id = "rectimeout";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string complete = SpeakTurn(
      *this, channel, 1, Transcribe(),
      "I need a hotel room in Paris for three nights starting on Friday with a view of the river please",
      "Recognition-Timeout: 1500\r\n");
  ASSERT_FALSE(complete.empty());
  // Lex still answers the audio it was given.
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
}

}  // namespace
