// How the plug-in ends its half of a conversation stream, held to what the AWS SDK for JavaScript does (the
// emulator's own tests capture the SDK's sequence): the last event, the empty signed message whose signature
// chains from that event's, then END_STREAM, never a reset. The emulator records the end as it received it;
// the final message's signature is computed again here from its bytes.
#include "ConversationFixture.h"
#include "orvaws/OrvAwsCrypto.h"
#include "orvaws/OrvAwsEventStream.h"
#include "orvaws/OrvAwsEventStreamSigner.h"
#include "support/CfgLogCapture.h"

namespace {

using namespace ovslex_e2e;

enum class EndPath { kDisconnection, kStop, kException };

struct StreamEndCase {
  const char *name;
  EndPath path;
  const char *extra;       // grammar parameters
  const char *last_event;  // what the emulator logged last before the end
};

class StreamEndTest : public ConversationTest, public ::testing::WithParamInterface<StreamEndCase> {
 protected:
  // What the emulator logged of |session_id|, heartbeats and Lex's own records aside, in order.
  std::vector<nlohmann::json> Log(const std::string &session_id) const {
    std::vector<nlohmann::json> out;
    nlohmann::json sessions = emulator_->Session(session_id);
    if (!sessions.is_array()) return out;
    for (const auto &session : sessions) {
      for (const auto &event : session.value("events", nlohmann::json::array())) {
        const std::string type = event.value("type", std::string());
        if (type != "HeartbeatEvent" && type != "turn") out.push_back(event);
      }
    }
    return out;
  }
};

// The encoded size of the SDK's final message: prelude and its CRC, ":date" (name, type, 8-byte time),
// ":chunk-signature" (name, type, length, 32 bytes), no payload, the message CRC.
constexpr size_t kFinalMessageBytes = 12 + (1 + 5 + 1 + 8) + (1 + 16 + 1 + 2 + 32) + 4;

TEST_P(StreamEndTest, EndsAsTheSdkDoes) {
  const StreamEndCase &c = GetParam();
  orv_test::CfgLogCapture log;
  OpenEngine();
  const std::string id = std::string("end-") + c.name;
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
  if (c.path == EndPath::kException) {
    ASSERT_TRUE(emulator_->AddFault(
        {{"sessionId", id}, {"exceptionAfterEvents", 1}, {"exceptionType", "ValidationException"}}));
  }
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe("BOOKINGBOT", "TSTALIASID", c.extra))));
  ASSERT_NE(Next(channel).find("IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "I need a hotel room", 8000);
  std::string complete;
  if (c.path == EndPath::kStop) {
    ASSERT_FALSE(NextContaining(channel, "START-OF-INPUT").empty());
    ASSERT_TRUE(Send(channel, "MRCP/2.0 ... STOP 2\r\nChannel-Identifier: 1@speechrecog\r\n\r\n"));
    complete = NextContaining(channel, " 2 200 COMPLETE");
  } else {
    complete = NextContaining(channel, "RECOGNITION-COMPLETE");
    const char *cause = c.path == EndPath::kException ? "006 recognizer-error" : "000 success";
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), cause) << complete;
  }
  ASSERT_FALSE(complete.empty());
  CloseChannelsAndEngine();

  const std::vector<nlohmann::json> events = Log(id);
  auto end = std::find_if(events.begin(), events.end(), [](const nlohmann::json &e) {
    return e.value("type", std::string()) == "end-of-stream";
  });
  ASSERT_NE(end, events.end()) << nlohmann::json(events).dump();
  ASSERT_NE(end, events.begin());
  EXPECT_EQ((end - 1)->value("type", std::string()), c.last_event) << nlohmann::json(events).dump();
  // END_STREAM right after it; nothing else, and no reset.
  ASSERT_EQ(events.end() - end, 2) << nlohmann::json(events).dump();
  EXPECT_EQ((end + 1)->value("type", std::string()), "client-end");
  EXPECT_EQ((end + 1)->value("detail", nlohmann::json()).value("afterSignedEnd", false), true);
  for (const auto &e : events) EXPECT_NE(e.value("type", std::string()), "client-reset") << e.dump();
  EXPECT_FALSE(log.Contains("Resetting It"));

  // The message itself: the SDK's two headers, no payload, and a signature chained from the last event's.
  const nlohmann::json detail = end->value("detail", nlohmann::json());
  EXPECT_EQ(detail.value("headers", nlohmann::json()), nlohmann::json({":date", ":chunk-signature"}));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(OrvAws::HexDecode(detail.value("envelope", std::string()), bytes));
  EXPECT_EQ(bytes.size(), kFinalMessageBytes);
  OrvAws::Message message;
  size_t consumed = 0;
  ASSERT_EQ(OrvAws::DecodeMessage(bytes.data(), bytes.size(), message, consumed), OrvAws::DecodeError::None);
  EXPECT_TRUE(message.GetPayload().empty());
  const OrvAws::HeaderValue *date = message.GetHeader(":date");
  const OrvAws::HeaderValue *signature = message.GetHeader(":chunk-signature");
  ASSERT_TRUE(date && signature);
  OrvAws::SigningCredentials credentials;
  credentials.accessKeyId = emulator_->access_key_id();
  credentials.secretAccessKey = emulator_->secret_access_key();
  OrvAws::EventStreamSigner signer(
      [credentials](OrvAws::SigningCredentials &out) { return (out = credentials), true; }, "us-east-1",
      "lex");
  const std::vector<uint8_t> date_header = OrvAws::EncodeDateHeader(date->GetInteger());
  std::string expected;
  OrvAws::Sha256Digest raw{};
  ASSERT_TRUE(signer.SignChunk(date_header.data(), date_header.size(), nullptr, 0,
                               detail.value("priorSignature", std::string()), credentials, date->GetInteger(),
                               expected, raw));
  EXPECT_EQ(OrvAws::HexEncode(signature->GetBytes().data(), signature->GetBytes().size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StreamEndTest,
    ::testing::Values(
        // The channel closes after a recognition: its DisconnectionEvent is the last event.
        StreamEndCase{"disconnection", EndPath::kDisconnection, "", "DisconnectionEvent"},
        // A STOP while the caller speaks, and no disconnection event: the end-of-input audio event is the
        // last.
        StreamEndCase{"stop", EndPath::kStop, ";send-disconnect=false", "AudioInputEvent"},
        // Lex answers the configuration with an exception and ends its side; the plug-in then ends its own.
        StreamEndCase{"exception", EndPath::kException, "", "exception"}),
    [](const ::testing::TestParamInfo<StreamEndCase> &param) { return std::string(param.param.name); });

}  // namespace
