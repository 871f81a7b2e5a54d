// The conversation when things go wrong or leave the plain speech path, through the built module against
// the Lex emulator: refusals and broken streams, DTMF keys, Lex's spoken output saved as a WAV file, a caller
// who speaks over Lex's prompt, and closing while a conversation is open.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ConversationFixture.h"
#include "support/TestUtil.h"

namespace {

using namespace ovslex_e2e;

// An MRCPv2 request; the body, when given, is a grammar URI list.
std::string MrcpRequest(const std::string &method, int id, const std::string &headers,
                        const std::string &body = "") {
  std::string text =
      "MRCP/2.0 ... " + method + " " + std::to_string(id) + "\r\nChannel-Identifier: 1@speechrecog\r\n";
  text += headers;
  if (!body.empty()) {
    text += "Content-Type: text/uri-list\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

std::string Cause(const std::string &message) {
  return HeaderOf(message, "Completion-Cause");
}

// Output of a shell command, or empty when it fails.
std::string Shell(const std::string &command) {
  orv_test::CommandResult result = orv_test::RunCommand(command);
  return result.ok() ? orv_test::TrimTrailing(result.output) : std::string();
}

class ConversationFaultsTest : public ConversationTest {
 protected:
  // RECOGNIZE |id|, answered IN-PROGRESS.
  ::testing::AssertionResult StartRecognize(orv_channel_t *channel, int id, const std::string &grammar,
                                            const std::string &headers = "") {
    if (!Send(channel, MrcpRequest("RECOGNIZE", id, headers, grammar))) {
      return ::testing::AssertionFailure() << "RECOGNIZE not sent";
    }
    const std::string answer = Next(channel);
    if (answer.find(" " + std::to_string(id) + " 200 IN-PROGRESS") == std::string::npos) {
      return ::testing::AssertionFailure() << "RECOGNIZE answered: " << answer;
    }
    return ::testing::AssertionSuccess();
  }

  // One spoken turn; the RECOGNITION-COMPLETE, empty when none came in |timeout_ms|.
  std::string SpokenTurn(orv_channel_t *channel, int id, const std::string &grammar,
                         const std::string &speech, const std::string &headers = "",
                         apr_size_t timeout_ms = 8000) {
    EXPECT_TRUE(StartRecognize(channel, id, grammar, headers));
    PlaySpeech(channel, speech, 8000);
    return NextContaining(channel, "RECOGNITION-COMPLETE", timeout_ms);
  }

  // The channel's next RECOGNIZE is recognised as usual.
  void ExpectChannelServesNextTurn(orv_channel_t *channel, const std::string &session_id, int id,
                                   const std::string &grammar) {
    ASSERT_TRUE(emulator_->SetTranscripts(session_id, {"book a hotel"}));
    const std::string complete = SpokenTurn(channel, id, grammar, "Book a hotel");
    ASSERT_FALSE(complete.empty()) << "no RECOGNITION-COMPLETE for the turn after the failure";
    EXPECT_EQ(Cause(complete), "000 success") << complete;
    EXPECT_EQ(InputText(ContentOf(complete)), "book a hotel") << complete;
  }

  // The emulator's record of the session: every event of every stream.
  std::string SessionDump(const std::string &session_id) const {
    return emulator_->Session(session_id).dump();
  }

  // Whether the emulator still has a stream open on the session (waits up to |wait_ms| for it to end).
  bool StreamStillOpen(const std::string &session_id, int wait_ms = 0) const {
    for (int waited = 0;; waited += 50) {
      nlohmann::json sessions = emulator_->Session(session_id);
      bool active = false;
      if (sessions.is_array()) {
        for (const auto &s : sessions) active = active || s.value("active", false);
      }
      if (!active || waited >= wait_ms) return active;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Closes and destroys |channel| here rather than in TearDown.
  bool CloseChannel(orv_channel_t *channel, apr_size_t timeout_ms = 5000) {
    channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
    const bool closed = orv_server_channel_close(server_, channel, timeout_ms);
    orv_server_channel_destroy(server_, channel);
    return closed;
  }
};

// ---- failures: each ends the recognition with cause 6, and the channel serves the next RECOGNIZE ----

struct FaultCase {
  const char *name;
  const char *fault;                // the emulator's fault object, without the session id
  const char *streaming;            // extra attributes of streaming-recognition
  bool stream_started;              // whether the failing stream got as far as the configuration event
  const char *exception;            // the exception Lex sent on the stream, if any
  const char *reason;               // without an exception: what the failure's WARNING names
  const char *or_reason = nullptr;  // another reason the same fault may show, by the race it runs
};
void PrintTo(const FaultCase &c, std::ostream *out) {
  *out << c.name;
}

class ConversationFaultsErrorTest : public ConversationFaultsTest,
                                    public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConversationFaultsErrorTest, EndsWithRecognizerErrorThenTheChannelServesTheNextTurn) {
  const FaultCase &c = GetParam();
  OpenEngine(c.streaming);
  const std::string id = std::string("fault-") + c.name;
  nlohmann::json fault = nlohmann::json::parse(c.fault);
  fault["sessionId"] = id;
  ASSERT_TRUE(emulator_->AddFault(fault));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;

  const std::string complete = SpokenTurn(channel, 1, Transcribe(), "I need a hotel room");
  ASSERT_FALSE(complete.empty()) << "the failed conversation never completed the recognition";
  EXPECT_EQ(Cause(complete), "006 recognizer-error") << complete;
  EXPECT_TRUE(ContentOf(complete).empty()) << complete;
  if (c.exception) {
    std::vector<nlohmann::json> exceptions = EventsOf(id, "exception");
    ASSERT_EQ(exceptions.size(), 1u) << SessionDump(id);
    EXPECT_EQ(exceptions[0].value("type", ""), c.exception);
    // The plug-in took it for what it was, by name and message.
    bool reported = false;
    for (const orv_test::CfgLogLine &line : log.Lines()) {
      reported = reported || (line.message.find("Process Error [") != std::string::npos &&
                              line.message.find(c.exception) != std::string::npos &&
                              line.message.find("Injected failure.") != std::string::npos);
    }
    EXPECT_TRUE(reported) << "no Process Error line naming " << c.exception;
  }
  if (std::string(c.name) == "stall") {
    EXPECT_TRUE(log.Contains("Result Timeout Elapsed [1500 ms]"));
  }
  // Operators run at WARNING: the failed turn gives exactly one line there, which says why.
  const std::vector<std::string> warnings = log.CallWarnings();
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("Recognition Failed: ", 0), 0u) << warnings[0];
  const bool named = warnings[0].find(c.exception ? c.exception : c.reason) != std::string::npos ||
                     (c.or_reason && warnings[0].find(c.or_reason) != std::string::npos);
  EXPECT_TRUE(named) << warnings[0];
  EXPECT_NE(warnings[0].find("[session " + id + ", "), std::string::npos) << warnings[0];
  // The rest of the caller's audio plays out before the next turn.
  orv_server_channel_media_wait(server_, channel, 5000);

  ExpectChannelServesNextTurn(channel, id, 2, Transcribe());
  if (std::string(c.name) == "stall") {
    // The connection that let the turn time out is not trusted with the next: that one came on a fresh one.
    EXPECT_TRUE(log.Contains("Connection distrusted: no new stream on it"));
    size_t connections = 0;
    for (const orv_test::CfgLogLine &line : log.Lines()) {
      if (line.message.rfind("Create HTTP/2 connection [", 0) == 0) ++connections;
    }
    EXPECT_EQ(connections, 2u);
  }
  // A stream Lex has ended is not used again: the next turn came on a stream of its own.
  EXPECT_EQ(EventsOf(id, "ConfigurationEvent").size(), c.stream_started ? 2u : 1u) << SessionDump(id);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConversationFaultsErrorTest,
    ::testing::Values(
        FaultCase{"http403", R"({"httpStatus": 403, "errorType": "AccessDeniedException"})", "", false,
                  nullptr, "HTTP 403 AccessDeniedException: Injected failure."},
        FaultCase{"AccessDenied", R"({"exceptionAfterEvents": 3, "exceptionType": "AccessDeniedException"})",
                  "", true, "AccessDeniedException", nullptr},
        FaultCase{"BadGateway", R"({"exceptionAfterEvents": 3, "exceptionType": "BadGatewayException"})", "",
                  true, "BadGatewayException", nullptr},
        FaultCase{"DependencyFailed",
                  R"({"exceptionAfterEvents": 3, "exceptionType": "DependencyFailedException"})", "", true,
                  "DependencyFailedException", nullptr},
        FaultCase{"InternalServer",
                  R"({"exceptionAfterEvents": 3, "exceptionType": "InternalServerException"})", "", true,
                  "InternalServerException", nullptr},
        FaultCase{"ResourceNotFound",
                  R"({"exceptionAfterEvents": 3, "exceptionType": "ResourceNotFoundException"})", "", true,
                  "ResourceNotFoundException", nullptr},
        FaultCase{"Throttling", R"({"exceptionAfterEvents": 3, "exceptionType": "ThrottlingException"})", "",
                  true, "ThrottlingException", nullptr},
        FaultCase{"Validation", R"({"exceptionAfterEvents": 3, "exceptionType": "ValidationException"})", "",
                  true, "ValidationException", nullptr},
        FaultCase{"reset", R"({"rstAfterEvents": 3})", "", true, nullptr, "STREAM_CLOSED: the server "},
        // A close that finds our events still unread in the peer's socket reaches us as a reset.
        FaultCase{"dropped", R"({"closeAfterEvents": 3})", "", true, nullptr,
                  "DISCONNECTED: [localhost] port [", "] failed: Connection reset by peer"},
        // Lex never answers: only the result timeout ends the wait.
        FaultCase{"stall", R"({"stall": true})", "result-timeout=\"1500\"", false, nullptr,
                  "Result Timeout Elapsed [1500 ms]"},
        FaultCase{"crc", R"({"corruptCrcAfterEvents": 1})", "", true, nullptr, "EventStreamDecodeError: "}),
    [](const ::testing::TestParamInfo<FaultCase> &param_info) { return std::string(param_info.param.name); });

// ---- a session whose old stream Lex still holds: the conversation is opened again while time allows ----

struct ConflictCase {
  const char *name;
  int refusals;       // opens the emulator refuses with ConflictException; -1: every one
  bool as_http;       // refused with HTTP 409 before the stream rather than by an exception on it
  const char *cause;  // of the recognition
};
void PrintTo(const ConflictCase &c, std::ostream *out) {
  *out << c.name;
}

class ConversationConflictTest : public ConversationFaultsTest,
                                 public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConversationConflictTest, RefusedOpeningIsRetriedWithinTheResultTimeout) {
  const ConflictCase &c = GetParam();
  OpenEngine("result-timeout=\"2500\"");
  const std::string id = std::string("conflict-") + c.name;
  nlohmann::json fault = {{"sessionId", id}, {"times", c.refusals}};
  if (c.as_http) {
    fault["httpStatus"] = 409;
    fault["message"] = "Session " + id + " already has an active conversation stream.";
  } else {
    fault["conflict"] = true;
  }
  ASSERT_TRUE(emulator_->AddFault(fault));
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;

  const std::string complete = SpokenTurn(channel, 1, Transcribe(), "Book a hotel");
  ASSERT_FALSE(complete.empty()) << "no RECOGNITION-COMPLETE";
  EXPECT_EQ(Cause(complete), c.cause) << complete << SessionDump(id);
  // The emulator records a refusal on the stream in the session; one before the stream, in its log.
  size_t conflicts = EventsOf(id, "conflict").size();
  if (c.as_http) {
    const std::string marker = "fault http 409 ConflictException session=" + id + "\n";
    const std::string text = emulator_->Log();
    conflicts = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++conflicts;
  }
  const std::vector<std::string> warnings = log.CallWarnings();
  if (c.refusals > 0) {
    // Every refusal was followed by another try, and the one that was let in heard the whole input.
    EXPECT_EQ(conflicts, static_cast<size_t>(c.refusals)) << SessionDump(id);
    EXPECT_EQ(InputText(ContentOf(complete)), "book a hotel") << complete;
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    return;
  }
  // Refused until the time ran out: tried more than once, then one WARNING that names the reason.
  EXPECT_GE(conflicts, 3u) << SessionDump(id);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind(std::string("Recognition Failed: ") + (c.as_http ? "HTTP 409 " : "") +
                                  "ConflictException: Session " + id +
                                  " already has an active conversation stream.",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("[session " + id + ", "), std::string::npos) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(Conflicts, ConversationConflictTest,
                         ::testing::Values(ConflictCase{"once", 1, false, "000 success"},
                                           ConflictCase{"thrice", 3, false, "000 success"},
                                           ConflictCase{"held", -1, false, "006 recognizer-error"},
                                           ConflictCase{"http_twice", 2, true, "000 success"},
                                           ConflictCase{"http_held", -1, true, "006 recognizer-error"}),
                         [](const ::testing::TestParamInfo<ConflictCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- DTMF: one DTMFInputEvent per key, the input ending with "#" ----

struct DtmfCase {
  const char *name;
  const char *grammar;
  const char *script;   // the caller's keys as frame events
  const char *headers;  // of the RECOGNIZE
};
void PrintTo(const DtmfCase &c, std::ostream *out) {
  *out << c.name;
}

class ConversationFaultsDtmfTest : public ConversationFaultsTest,
                                   public ::testing::WithParamInterface<DtmfCase> {};

TEST_P(ConversationFaultsDtmfTest, KeysReachLexOneByOneAndTheResultIsDtmf) {
  const DtmfCase &c = GetParam();
  OpenEngine("bot-name=\"ORDERBOT01\" alias=\"ORDERALIAS\"");
  const std::string id = std::string("dtmf-") + c.name;
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(StartRecognize(channel, 1, c.grammar, c.headers));
  PlayScript(channel, c.script);
  const std::string start = NextContaining(channel, "START-OF-INPUT", 5000);
  EXPECT_FALSE(start.empty());
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(Cause(complete), "000 success") << complete;
  const std::string nlsml = ContentOf(complete);
  EXPECT_NE(nlsml.find("<interpretation grammar=\"builtin:dtmf/digits\""), std::string::npos) << nlsml;
  EXPECT_NE(nlsml.find("<input mode=\"dtmf\">"), std::string::npos) << nlsml;
  nlohmann::json instance = Instance(nlsml);
  ASSERT_TRUE(instance.is_object()) << nlsml;
  EXPECT_EQ(instance["intentResult"]["inputMode"], "DTMF") << instance.dump();

  std::string keys;
  for (const nlohmann::json &event : EventsOf(id, "DTMFInputEvent"))
    keys += event.value("inputCharacter", "?");
  EXPECT_EQ(keys, "12#") << SessionDump(id);
  // The keys made one turn of Lex's dialog, and no empty one after it.
  size_t turns = 0;
  for (const nlohmann::json &turn : EventsOf(id, "turn")) turns += turn.value("mode", "") == "DTMF";
  EXPECT_EQ(turns, 1u) << SessionDump(id);
  EXPECT_TRUE(EventsOf(id, "exception").empty()) << SessionDump(id);
}

INSTANTIATE_TEST_SUITE_P(
    Dtmf, ConversationFaultsDtmfTest,
    ::testing::Values(
        // The caller ends the keys with "#", the terminating key.
        DtmfCase{"only", "builtin:dtmf/digits", "silence:300 dtmf:12#:80 silence:1000",
                 "DTMF-Term-Char: #\r\n"},
        DtmfCase{"speechOrDtmf",
                 "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=ORDERALIAS\nbuiltin:dtmf/digits",
                 "silence:300 dtmf:12#:80 silence:1000", "DTMF-Term-Char: #\r\n"},
        // The keys end by the inter-digit timeout: the plug-in ends Lex's input with "#" itself.
        DtmfCase{"interdigitTimeout", "builtin:dtmf/digits", "silence:300 dtmf:12:80 silence:1500",
                 "DTMF-Interdigit-Timeout: 600\r\n"}),
    [](const ::testing::TestParamInfo<DtmfCase> &param_info) { return std::string(param_info.param.name); });

// ---- Lex's spoken answer saved as the output WAV file, its URI in the result ----

TEST_F(ConversationFaultsTest, OutputAudioIsSavedAsAWavFileNamedInTheResult) {
  OpenEngine("generate-output-audio=\"true\"", "<utterance-manager save-waveforms=\"true\"/>");
  const std::string id = "output-audio";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  const std::string complete = SpokenTurn(channel, 1, Transcribe(), "I need a hotel room");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(Cause(complete), "000 success") << complete;

  std::vector<nlohmann::json> configs = EventsOf(id, "ConfigurationEvent");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].value("responseContentType", ""), "audio/pcm; sample-rate=8000") << configs[0].dump();

  // The JSON's last member names the output file.
  std::smatch m;
  const std::string nlsml = XmlText(ContentOf(complete));
  static const std::regex last_member(",\"outputAudioURI\":\"([^\"]+)\"\\}\\s*</instance>");
  ASSERT_TRUE(std::regex_search(nlsml, m, last_member)) << nlsml;
  const std::string uri = m[1].str();
  const std::string name = uri.substr(uri.rfind('/') + 1);
  const std::string path = tree_.Path("var/" + name);
  EXPECT_EQ(Shell("soxi -r '" + path + "'"), "8000") << path;
  EXPECT_EQ(Shell("soxi -c '" + path + "'"), "1");
  const std::string samples = Shell("soxi -s '" + path + "'");
  ASSERT_FALSE(samples.empty()) << "soxi cannot read " << path;
  // The prompt ("which city ...") lasts well over half a second.
  EXPECT_GT(std::stol(samples), 4000) << path;
  EXPECT_FALSE(Shell("sox '" + path + "' -n stat 2>&1").empty());
}

// ---- barge-in: the caller speaks over Lex's prompt before its playback has completed ----

TEST_F(ConversationFaultsTest, SpeechOverThePromptStillCompletes) {
  OpenEngine();
  const std::string id = "barge-in";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room", "paris"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  orv_test::CfgLogCapture log;
  std::string complete = SpokenTurn(channel, 1, Transcribe(), "I need a hotel room");
  ASSERT_FALSE(complete.empty());
  ASSERT_EQ(Cause(complete), "000 success") << complete;
  log.Clear();
  // Lex now prompts for the city. The client plays the prompt with the input timers off, and the caller
  // answers over it; the client's START-INPUT-TIMERS comes only once the caller has started speaking.
  ASSERT_TRUE(StartRecognize(channel, 2, Transcribe(), "Start-Input-Timers: false\r\n"));
  PlaySpeech(channel, "Paris", 8000);
  ASSERT_FALSE(NextContaining(channel, "START-OF-INPUT", 5000).empty());
  // Lex's own onset detection may lag our detector's on a loaded machine: the prompt ends (the timers
  // start) only once Lex has said it heard the caller over it.
  for (int waited_ms = 0; waited_ms < 5000 && !log.Contains("Process Playback Interruption");
       waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Send(channel, MrcpRequest("START-INPUT-TIMERS", 3, "")));
  const std::string timers = NextContaining(channel, " 3 ", 5000);
  EXPECT_NE(timers.find(" 3 200 COMPLETE"), std::string::npos) << timers;
  complete = NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(Cause(complete), "000 success") << complete;
  EXPECT_EQ(InputText(ContentOf(complete)), "paris") << complete;
  // Lex heard the caller while its prompt was still playing.
  EXPECT_TRUE(log.Contains("Process Playback Interruption")) << SessionDump(id);
  EXPECT_EQ(EventsOf(id, "exception").size(), 0u) << SessionDump(id);
  // Lex named the event it heard the caller in, and the plug-in says which of its own that was.
  bool named = false;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    named =
        named || line.message.find("Playback Interrupted [VOICE_START_DETECTED] by Event [" + id + "-a") == 0;
  }
  EXPECT_TRUE(named) << "no Playback Interrupted line naming an audio event of " << id;
  EXPECT_TRUE(log.Contains("(AudioInputEvent)"));
}

// ---- closing while a conversation is open ----

class ConversationFaultsCloseTest : public ConversationFaultsTest,
                                    public ::testing::WithParamInterface<bool> {};

// The close is answered once the stream has ended: the emulator saw the disconnection and has no stream
// left on the session when the close returns.
TEST_P(ConversationFaultsCloseTest, CloseIsAnsweredAfterTheStreamHasEnded) {
  const bool mid_recognition = GetParam();
  OpenEngine();
  const std::string id = mid_recognition ? "close-speaking" : "close-idle";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  if (mid_recognition) {
    ASSERT_TRUE(StartRecognize(channel, 1, Transcribe()));
    PlaySpeech(channel, "I would like to book a hotel room in Paris for three nights please", 8000);
    ASSERT_FALSE(NextContaining(channel, "START-OF-INPUT", 5000).empty());
  } else {
    const std::string complete = SpokenTurn(channel, 1, Transcribe(), "I need a hotel room");
    ASSERT_EQ(Cause(complete), "000 success") << complete;
  }
  ASSERT_TRUE(StreamStillOpen(id));
  EXPECT_TRUE(CloseChannel(channel));
  EXPECT_EQ(EventsOf(id, "DisconnectionEvent").size(), 1u) << SessionDump(id);
  EXPECT_FALSE(StreamStillOpen(id)) << "the close was answered while the stream was still open";
}

INSTANTIATE_TEST_SUITE_P(Close, ConversationFaultsCloseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                           return std::string(param_info.param ? "MidRecognition" : "Idle");
                         });

// The engine is closed while its channels still hold conversations, one of them mid-recognition: the
// close completes and the streams end.
TEST_F(ConversationFaultsTest, EngineCloseWithOpenConversationsDoesNotHang) {
  OpenEngine();
  const std::string idle = "engine-close-idle";
  const std::string speaking = "engine-close-speaking";
  const std::string grammar = Transcribe("BOOKINGBOT", "BOOKALIAS1");
  ASSERT_TRUE(emulator_->SetTranscripts(idle, {"i need a hotel room"}));
  orv_channel_t *first = OpenChannel(idle);
  orv_channel_t *second = OpenChannel(speaking);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string complete = SpokenTurn(first, 1, grammar, "I need a hotel room");
  ASSERT_EQ(Cause(complete), "000 success") << complete;
  ASSERT_TRUE(StartRecognize(second, 1, grammar));
  PlaySpeech(second, "I would like to book a hotel room in Paris for three nights please", 8000);
  ASSERT_FALSE(NextContaining(second, "START-OF-INPUT", 5000).empty());
  ASSERT_TRUE(StreamStillOpen(idle));
  ASSERT_TRUE(StreamStillOpen(speaking));

  EXPECT_TRUE(orv_server_engine_close(server_, engine_, 5000));
  EXPECT_FALSE(StreamStillOpen(idle, 3000));
  EXPECT_FALSE(StreamStillOpen(speaking, 3000));
  // The channels go after their engine: with its worker gone a close may be refused, and destroying them
  // must still be safe.
  for (orv_channel_t *channel : {first, second}) CloseChannel(channel, 2000);
  orv_server_engine_destroy(server_, engine_);
  engine_ = nullptr;
}

}  // namespace
