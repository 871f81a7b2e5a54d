// The Lex event family: each event reaches its own handler of the method with a copy of its payload, on
// the engine's worker, in posting order, and outlives what the poster handed it.
#include "OvsLexStubV2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChannelHarness.h"

namespace {

// Records which handler ran, and what it was given.
class RecordingMethod : public LEX::APIV2::Method {
 public:
  RecordingMethod(LEX::Channel *channel, LEX::APIV2::Stub *stub) : Method(channel, stub) {}
  bool Invoke() override { return true; }
  void Clear() override {}
  bool Cancel() override { return false; }
  const std::string &GetName() const override {
    static const std::string name = "Recording";
    return name;
  }

  void ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                               const OrvHttp2Client::Http2Response &response) override {
    Add("ready", request, response.GetHeaders().count(":status") ? response.GetHeaders().at(":status") : "");
  }
  void ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                              const std::vector<uint8_t> &data) override {
    Add("data", request, std::string(data.begin(), data.end()));
  }
  void ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                               OrvHttp2Client::Http2Request::ErrorCause cause) override {
    Add("error", request, std::to_string(cause));
  }
  void ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *request,
                                   OrvHttp2Client::Http2Request::CompletionCause cause) override {
    Add("complete", request, std::to_string(cause));
  }
  void ProcessErrorEvent(const OrvAws::Lex::Error &error) override {
    Add("lex-error", nullptr, error.message);
  }
  void ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &event) override {
    Add("interruption", nullptr, event.eventReason.value_or(""));
  }
  void ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &event) override {
    Add("transcript", nullptr, event.transcript.value_or(""));
  }
  void ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &event) override {
    Add("text", nullptr, event.eventId.value_or(""));
  }
  void ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &event) override {
    Add("audio", nullptr, event.contentType.value_or(""));
  }
  void ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &event) override {
    Add("intent", nullptr, event.sessionId.value_or(""));
  }

  std::vector<std::string> seen;  // worker only

 private:
  void Add(const std::string &what, OrvHttp2Client::Http2Request *request, const std::string &payload) {
    seen.push_back(what + (request ? "@req" : "") + ":" + payload);
  }
};

TEST(LexEventTest, EachEventReachesItsHandlerInPostingOrder) {
  orv_test::ChannelHarness h;
  ASSERT_TRUE(h.OpenEngine("<streaming-recognition/>"));
  orv_channel_t *channel = h.OpenChannel();
  ASSERT_NE(nullptr, channel);
  LEX::Channel *lex = h.Lex(channel);
  auto owner = std::make_shared<RecordingMethod>(lex, lex->GetV2Stub().get());
  RecordingMethod &method = *owner;
  std::weak_ptr<LEX::APIV2::Method> weak = owner;
  // Any address will do: the events only carry it through.
  auto *request = reinterpret_cast<OrvHttp2Client::Http2Request *>(&method);

  // Payloads are the poster's temporaries, gone before the worker runs the events.
  {
    OrvHttp2Client::Http2Response response;
    response.AddHeader(":status", "200");
    std::vector<uint8_t> bytes = {'a', 'b'};
    OrvAws::Lex::Error error;
    error.message = "throttled";
    OrvAws::Lex::PlaybackInterruptionEvent interruption;
    interruption.eventReason = "DTMF_START_DETECTED";
    OrvAws::Lex::TranscriptEvent transcript;
    transcript.transcript = "large pizza";
    OrvAws::Lex::TextResponseEvent text;
    text.eventId = "t1";
    OrvAws::Lex::AudioResponseEvent audio;
    audio.contentType = "audio/pcm";
    OrvAws::Lex::IntentResultEvent intent;
    intent.sessionId = "s1";
    std::vector<std::unique_ptr<OrvEdpf::AsyncEvent>> events;
    events.push_back(std::make_unique<LEX::APIV2::LexStreamReadyEvent>(weak, request, response));
    events.push_back(std::make_unique<LEX::APIV2::LexStreamDataEvent>(weak, request, bytes));
    events.push_back(std::make_unique<LEX::APIV2::LexTranscriptEvent>(weak, transcript));
    events.push_back(std::make_unique<LEX::APIV2::LexStreamErrorEvent>(
        weak, request, OrvHttp2Client::Http2Request::STREAM_CLOSED));
    events.push_back(std::make_unique<LEX::APIV2::LexErrorEvent>(weak, error));
    events.push_back(std::make_unique<LEX::APIV2::LexPlaybackInterruptionEvent>(weak, interruption));
    events.push_back(std::make_unique<LEX::APIV2::LexTextResponseEvent>(weak, text));
    events.push_back(std::make_unique<LEX::APIV2::LexAudioResponseEvent>(weak, audio));
    events.push_back(std::make_unique<LEX::APIV2::LexIntentEvent>(weak, intent));
    events.push_back(std::make_unique<LEX::APIV2::LexRequestCompleteEvent>(
        weak, request, OrvHttp2Client::Http2Request::NO_STREAM));
    for (auto &event : events) ASSERT_TRUE(method.PostEvent(std::move(event)));
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(h.OnWorker([&] { seen = method.seen; }));
  EXPECT_EQ((std::vector<std::string>{"ready@req:200", "data@req:ab", "transcript:large pizza", "error@req:2",
                                      "lex-error:throttled", "interruption:DTMF_START_DETECTED", "text:t1",
                                      "audio:audio/pcm", "intent:s1", "complete@req:3"}),
            seen);
}

TEST(LexEventTest, EventsForAReleasedMethodAreDropped) {
  orv_test::ChannelHarness h;
  ASSERT_TRUE(h.OpenEngine("<streaming-recognition/>"));
  orv_channel_t *channel = h.OpenChannel();
  ASSERT_NE(nullptr, channel);
  LEX::Channel *lex = h.Lex(channel);
  auto method = std::make_shared<RecordingMethod>(lex, lex->GetV2Stub().get());
  OrvAws::Lex::TranscriptEvent transcript;
  transcript.transcript = "late";
  std::weak_ptr<LEX::APIV2::Method> weak = method;
  // Posted from the worker itself, so the method is gone before the event runs; with a plain pointer the
  // event would call into freed memory (ASan).
  OrvEdpf::SoftEventProcessor *worker = h.engine()->GetEventProcessor();
  ASSERT_TRUE(h.OnWorker([&] {
    ASSERT_TRUE(worker->Post(std::make_unique<LEX::APIV2::LexTranscriptEvent>(weak, transcript)));
    method.reset();  // the channel lets go of its method
  }));
  EXPECT_TRUE(h.OnWorker([] {}));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
