#include "orvaws/OrvAwsLexStream.h"

#include <gtest/gtest.h>

#include "orvaws/OrvAwsSigv4.h"

using namespace OrvAws;
using namespace OrvAws::Lex;

namespace {

OrvAws::Message Event(const std::string &type, const std::string &payload) {
  OrvAws::Message m;
  m.InsertHeader(":message-type", HeaderValue::String("event"));
  m.InsertHeader(":event-type", HeaderValue::String(type));
  m.InsertHeader(":content-type", HeaderValue::String("application/json"));
  m.SetPayload(payload);
  return m;
}

OrvAws::Message Exception(const std::string &name, const std::string &payload) {
  OrvAws::Message m;
  m.InsertHeader(":message-type", HeaderValue::String("exception"));
  m.InsertHeader(":exception-type", HeaderValue::String(name));
  m.InsertHeader(":content-type", HeaderValue::String("application/json"));
  m.SetPayload(payload);
  return m;
}

std::vector<uint8_t> Encode(const std::vector<OrvAws::Message> &messages) {
  std::vector<uint8_t> out;
  for (const auto &m : messages) {
    std::vector<uint8_t> one;
    EXPECT_TRUE(EncodeMessage(m, one));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Records every callback in arrival order, as "Kind:detail".
struct Recorder {
  StartConversationHandler handler;
  std::vector<std::string> calls;
  std::vector<Error> errors;
  Recorder() {
    handler.SetTranscriptEventCallback(
        [this](const TranscriptEvent &e) { calls.push_back("Transcript:" + e.transcript.value_or("-")); });
    handler.SetIntentResultEventCallback([this](const IntentResultEvent &e) {
      calls.push_back("Intent:" + (e.sessionState && e.sessionState->intent
                                       ? e.sessionState->intent->name.value_or("")
                                       : std::string("-")));
    });
    handler.SetTextResponseEventCallback([this](const TextResponseEvent &e) {
      calls.push_back("Text:" + std::to_string(e.messages ? e.messages->size() : 0));
    });
    handler.SetAudioResponseEventCallback([this](const AudioResponseEvent &e) {
      calls.push_back("Audio:" + std::to_string(e.audioChunk ? e.audioChunk->size() : 0));
    });
    handler.SetPlaybackInterruptionEventCallback([this](const PlaybackInterruptionEvent &e) {
      calls.push_back("Interruption:" + e.eventReason.value_or("-"));
    });
    handler.SetHeartbeatEventCallback([this](const HeartbeatEvent &) { calls.emplace_back("Heartbeat"); });
    handler.SetOnErrorCallback([this](const Error &e) {
      calls.push_back(std::string("Error:") + ErrorTypeName(e.errorType));
      errors.push_back(e);
    });
  }
};

TEST(StartConversationHandler, DispatchesEachEventToItsCallbackInOrder) {
  const auto bytes = Encode({
      Event("HeartbeatEvent", R"({"eventId":"h1"})"),
      Event("TranscriptEvent", R"({"transcript":"book a hotel","eventId":"e1"})"),
      Event("IntentResultEvent", R"({"sessionState":{"intent":{"name":"BookHotel"}},"inputMode":"Speech"})"),
      Event("TextResponseEvent", R"({"messages":[{"content":"Which city?","contentType":"PlainText"}]})"),
      Event("AudioResponseEvent", R"({"audioChunk":"AAECAw==","contentType":"audio/pcm"})"),
      Event("AudioResponseEvent", R"({"audioChunk":"","contentType":"audio/pcm"})"),
      Event("PlaybackInterruptionEvent", R"({"eventReason":"DTMF_START_DETECTED"})"),
      Event("SomethingNewEvent", R"({"x":1})"),  // from a newer service: dropped
      Event("ConfigurationEvent", R"({})"),      // our own direction: dropped
      Event("HeartbeatEvent", ""),               // no payload at all
  });
  const std::vector<std::string> expected = {
      "Heartbeat", "Transcript:book a hotel",          "Intent:BookHotel", "Text:1", "Audio:4",
      "Audio:0",   "Interruption:DTMF_START_DETECTED", "Heartbeat"};
  for (bool bytewise : {false, true}) {
    Recorder r;
    EventStreamDecoder decoder(&r.handler);
    if (bytewise) {
      for (uint8_t b : bytes) ASSERT_TRUE(decoder.Pump(&b, 1));
    } else {
      ASSERT_TRUE(decoder.Pump(bytes));
    }
    EXPECT_EQ(r.calls, expected) << (bytewise ? "bytewise" : "whole");
  }
}

TEST(StartConversationHandler, ServiceExceptionsBecomeErrors) {
  struct Case {
    const char *name;
    LexRuntimeV2Errors type;
    int status;
    bool retryable;
  } cases[] = {
      {"AccessDeniedException", LexRuntimeV2Errors::AccessDenied, 403, false},
      {"ResourceNotFoundException", LexRuntimeV2Errors::ResourceNotFound, 404, false},
      {"ValidationException", LexRuntimeV2Errors::Validation, 400, false},
      {"ThrottlingException", LexRuntimeV2Errors::Throttling, 429, true},
      {"InternalServerException", LexRuntimeV2Errors::InternalServer, 500, true},
      {"ConflictException", LexRuntimeV2Errors::Conflict, 409, false},
      {"DependencyFailedException", LexRuntimeV2Errors::DependencyFailed, 424, false},
      {"BadGatewayException", LexRuntimeV2Errors::BadGateway, 502, true},
      {"BrandNewException", LexRuntimeV2Errors::Unknown, 0, false},
  };
  bool capital = false;
  for (const auto &c : cases) {
    Recorder r;
    EventStreamDecoder decoder(&r.handler);
    capital = !capital;  // both spellings of the member occur
    const std::string payload =
        std::string(capital ? R"({"Message":"went wrong: )" : R"({"message":"went wrong: )") + c.name +
        R"("})";
    ASSERT_TRUE(decoder.Pump(Encode({Exception(c.name, payload)})));
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    const Error &e = r.errors[0];
    EXPECT_EQ(e.errorType, c.type) << c.name;
    EXPECT_EQ(e.exceptionName, c.name);
    EXPECT_EQ(e.message, std::string("went wrong: ") + c.name);
    EXPECT_EQ(e.responseCode, c.status) << c.name;
    EXPECT_EQ(e.retryable, c.retryable) << c.name;
    EXPECT_EQ(e.payloadType, Error::PayloadType::JsonText);
    EXPECT_EQ(e.jsonPayload, payload);
  }
  Recorder r;
  EventStreamDecoder decoder(&r.handler);
  ASSERT_TRUE(decoder.Pump(Encode({Exception("ThrottlingException", "slow down")})));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "slow down");  // a body that is not JSON is the message itself
}

TEST(StartConversationHandler, BadPayloadsAndBrokenStreamsAreErrorsNotSilence) {
  OrvAws::Message errorMessage;
  errorMessage.InsertHeader(":message-type", HeaderValue::String("error"));
  errorMessage.InsertHeader(":error-code", HeaderValue::String("InternalFailure"));
  errorMessage.InsertHeader(":error-message", HeaderValue::String("try later"));

  Recorder r;
  EventStreamDecoder decoder(&r.handler);
  ASSERT_TRUE(decoder.Pump(Encode({Event("TranscriptEvent", "{not json"),
                                   Event("IntentResultEvent", R"({"interpretations":"many"})"),
                                   Event("AudioResponseEvent", R"({"audioChunk":"***"})"), errorMessage,
                                   Event("TranscriptEvent", R"({"transcript":"still here"})")})));
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"Error:MalformedEvent", "Error:MalformedEvent", "Error:MalformedEvent",
                                      "Error:Unknown", "Transcript:still here"}));
  EXPECT_EQ(r.errors[0].exceptionName, "TranscriptEvent");
  EXPECT_EQ(r.errors[3].exceptionName, "InternalFailure");
  EXPECT_EQ(r.errors[3].message, "try later");

  // A corrupted frame ends the stream with one error; later bytes change nothing.
  auto good = Encode({Event("TranscriptEvent", R"({"transcript":"x"})")});
  auto bad = good;
  bad[4] ^= 0xff;  // headers length: the prelude checksum fails
  EXPECT_FALSE(decoder.Pump(bad));
  EXPECT_FALSE(decoder.Pump(good));
  ASSERT_EQ(r.errors.size(), 5u);
  EXPECT_EQ(r.errors[4].errorType, LexRuntimeV2Errors::StreamDecode);
  EXPECT_EQ(r.errors[4].message, "Prelude checksum mismatch");
  EXPECT_EQ(r.calls.back(), "Error:StreamDecode");
}

TEST(ComposeEventMessage, FramesWithTheThreeHeadersAndCompactJson) {
  DTMFInputEvent dtmf;
  dtmf.inputCharacter = "4";
  OrvAws::Message m = ComposeEventMessage(dtmf);
  ASSERT_EQ(m.GetHeaders().size(), 3u);
  EXPECT_EQ(m.GetHeaders()[0].first, ":message-type");
  EXPECT_EQ(m.GetStringHeader(":message-type"), "event");
  EXPECT_EQ(m.GetHeaders()[1].first, ":event-type");
  EXPECT_EQ(m.GetStringHeader(":event-type"), "DTMFInputEvent");
  EXPECT_EQ(m.GetHeaders()[2].first, ":content-type");
  EXPECT_EQ(m.GetStringHeader(":content-type"), "application/json");
  EXPECT_EQ(std::string(m.GetPayload().begin(), m.GetPayload().end()), R"({"inputCharacter":"4"})");
  EXPECT_EQ(ComposeEventMessage(PlaybackCompletionEvent()).GetStringHeader(":event-type"),
            "PlaybackCompletionEvent");
  EXPECT_EQ(ComposeEventMessage(DisconnectionEvent()).GetStringHeader(":event-type"), "DisconnectionEvent");
  EXPECT_EQ(ComposeEventMessage(ConfigurationEvent()).GetStringHeader(":event-type"), "ConfigurationEvent");
  EXPECT_EQ(ComposeEventMessage(AudioInputEvent()).GetStringHeader(":event-type"), "AudioInputEvent");
  EXPECT_EQ(ComposeEventMessage(TextInputEvent()).GetStringHeader(":event-type"), "TextInputEvent");
}

TEST(StartConversationRequest, BuildsTheOperationPathUnderTheEndpoint) {
  StartConversationRequest start;
  start.botId = "BOT1";
  start.botAliasId = "ALIAS";
  start.localeId = "en_US";
  start.sessionId = "ch/1@speech recog";
  HttpRequest req;
  ASSERT_TRUE(start.BuildHttpRequest("http://127.0.0.1:8443/prefix/", req));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.scheme, "http");
  EXPECT_EQ(req.host, "127.0.0.1:8443");
  EXPECT_EQ(
      req.path,
      "/prefix/bots/BOT1/botAliases/ALIAS/botLocales/en_US/sessions/ch%2F1%40speech%20recog/conversation");
  EXPECT_EQ(req.FullUri(), "http://127.0.0.1:8443" + req.path);
  EXPECT_EQ(*req.GetHeader("content-type"), "application/vnd.amazon.eventstream");
  EXPECT_EQ(*req.GetHeader("host"), "127.0.0.1:8443");
  EXPECT_EQ(req.GetHeader("x-amz-lex-conversation-mode"), nullptr);

  // Every identifier is required.
  for (auto member : {&StartConversationRequest::botId, &StartConversationRequest::botAliasId,
                      &StartConversationRequest::localeId, &StartConversationRequest::sessionId}) {
    StartConversationRequest missing = start;
    (missing.*member).reset();
    HttpRequest untouched;
    EXPECT_FALSE(missing.BuildHttpRequest("https://h", untouched));
    EXPECT_TRUE(untouched.path.empty());
  }
  EXPECT_FALSE(start.BuildHttpRequest("not a uri", req));
}

}  // namespace
