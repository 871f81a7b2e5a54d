// The Lex event family: each event reaches its own handler of the method with a copy of its payload, on
// the engine's worker, in posting order, and outlives what the poster handed it.
#include "OvsLexStubV2.h"

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/ChannelHarness.h"

namespace {

// Records which handler ran, and what it was given.
class RecordingMethod : public LEX::APIV2::Method {
 public:
  // The base is handed the harness channel and its V2 stub. Events are posted straight to this
  // object, so no test here goes through Invoke, Clear or Cancel and their bodies can stay
  // trivial.
  RecordingMethod(LEX::Channel *channel, LEX::APIV2::Stub *stub) : Method(channel, stub) {}
  bool Invoke() override { return true; }
  void Clear() override {}
  bool Cancel() override { return false; }
  // Returns a reference, so the string has to outlive the call; a function-local static does, and
  // is built once.
  const std::string &GetName() const override {
    static const std::string name = "Recording";
    return name;
  }

  void ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *request,
                               const OrvHttp2Client::Http2Response &response) override {
    // Only the status is kept. A response without ":status" is recorded with an empty payload,
    // giving "ready@req:".
    Add("ready", request, response.GetHeaders().count(":status") ? response.GetHeaders().at(":status") : "");
  }
  void ProcessStreamDataEvent(OrvHttp2Client::Http2Request *request,
                              const std::vector<uint8_t> &data) override {
    // Built from the byte range, not as a C string, so zero bytes in the data would be kept.
    Add("data", request, std::string(data.begin(), data.end()));
  }
  void ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *request,
                               OrvHttp2Client::Http2Request::ErrorCause cause,
                               const std::string &reason) override {
    // The cause is written as its number, and the reason follows after a space only when there is
    // one: "2 the server ended the stream", but plain "2" for an empty reason.
    Add("error", request, std::to_string(cause) + (reason.empty() ? "" : " " + reason));
  }
  void ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *request,
                                   OrvHttp2Client::Http2Request::CompletionCause cause) override {
    Add("complete", request, std::to_string(cause));
  }
  void ProcessErrorEvent(const OrvAws::Lex::Error &error) override {
    Add("lex-error", nullptr, error.message);
  }
  void ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &event) override {
    // An absent optional and an empty string are recorded alike, so a payload that got lost on the
    // way shows up as "interruption:" and fails the comparison.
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

  // Has no lock. The handlers append to it on the worker, and a test must copy it out through
  // OnWorker instead of reading it directly.
  std::vector<std::string> seen;  // worker only

 private:
  // Builds one entry as handler, then "@req" if a request came along, then ":" and the payload,
  // such as "data@req:ab" or "text:t1". The pointer is only tested for null and never followed,
  // which is what lets the test pass a made-up address.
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
  // Owned by a shared_ptr because the events take a weak_ptr. This owner lives to the end of the
  // test, so the weak reference still resolves when the worker gets to the events.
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
    // The vector's order is the posting order. Stream events and Lex events are deliberately
    // interleaved, so handling one kind ahead of the other would change the recorded sequence.
    std::vector<std::unique_ptr<OrvEdpf::AsyncEvent>> events;
    events.push_back(std::make_unique<LEX::APIV2::LexStreamReadyEvent>(weak, request, response));
    events.push_back(std::make_unique<LEX::APIV2::LexStreamDataEvent>(weak, request, bytes));
    events.push_back(std::make_unique<LEX::APIV2::LexTranscriptEvent>(weak, transcript));
    events.push_back(std::make_unique<LEX::APIV2::LexStreamErrorEvent>(
        weak, request, OrvHttp2Client::Http2Request::STREAM_CLOSED, "the server ended the stream"));
    events.push_back(std::make_unique<LEX::APIV2::LexErrorEvent>(weak, error));
    events.push_back(std::make_unique<LEX::APIV2::LexPlaybackInterruptionEvent>(weak, interruption));
    events.push_back(std::make_unique<LEX::APIV2::LexTextResponseEvent>(weak, text));
    events.push_back(std::make_unique<LEX::APIV2::LexAudioResponseEvent>(weak, audio));
    events.push_back(std::make_unique<LEX::APIV2::LexIntentEvent>(weak, intent));
    events.push_back(std::make_unique<LEX::APIV2::LexRequestCompleteEvent>(
        weak, request, OrvHttp2Client::Http2Request::NO_STREAM));
    // Each event is moved out and leaves a null pointer behind. A refused post ends the test here,
    // before it could look like a lost event further down.
    for (auto &event : events) ASSERT_TRUE(method.PostEvent(std::move(event)));
  }
  std::vector<std::string> seen;
  // This job is queued behind the ten events, so by the time it copies the list their handlers
  // have run.
  ASSERT_TRUE(h.OnWorker([&] { seen = method.seen; }));
  // Comparing the whole list catches a missing, repeated, misrouted or reordered event. The 2 and
  // 3 are the numeric values of STREAM_CLOSED and NO_STREAM, so renumbering those enumerators
  // breaks this expectation.
  EXPECT_EQ((std::vector<std::string>{"ready@req:200", "data@req:ab", "transcript:large pizza",
                                      "error@req:2 the server ended the stream", "lex-error:throttled",
                                      "interruption:DTMF_START_DETECTED", "text:t1", "audio:audio/pcm",
                                      "intent:s1", "complete@req:3"}),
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
  // An ASSERT inside the lambda returns from the lambda only. If the post were refused, the reset
  // would be skipped and the expiry check at the end would fail as well.
  ASSERT_TRUE(h.OnWorker([&] {
    ASSERT_TRUE(worker->Post(std::make_unique<LEX::APIV2::LexTranscriptEvent>(weak, transcript)));
    method.reset();  // the channel lets go of its method
  }));
  // An empty job behind the event: once it has run, the event has been through the worker too.
  // Without it the test could finish before the event was tried.
  EXPECT_TRUE(h.OnWorker([] {}));
  // Shows that the reset dropped the last owner and that nothing, the event included, kept the
  // method alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace

// The composer's messages are the model's own for the same event, byte for byte: every content type
// (none, plain, one with characters JSON escapes), piece sizes around the Base64 padding, event ids of
// every character Lex allows and times of any width.
TEST(AudioEventComposerTest, MessagesAreTheModelsOwnByteForByte) {
  // No content type and an empty one are separate cases, since a present but empty value need not
  // be encoded like an absent one.
  const std::vector<std::optional<std::string>> types = {
      std::nullopt, std::string(), std::string("audio/lpcm; sample-rate=8000; sample-size-bits=16"),
      std::string("a \"quoted\" \\ type\n\x01")};
  std::vector<uint8_t> audio(320);
  // 37 is odd, so any 256 neighbouring bytes are all different and the first 256 cover every byte
  // value. The sequence starts 11, 48, 85 and wraps at index 7, where 270 becomes 14.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const auto &type : types) {
    // One composer serves all sizes of a type, so anything left over from the previous message
    // would show in the next.
    LEX::APIV2::AudioEventComposer composer;
    composer.Configure(type);
    // Remainders modulo 3 decide the Base64 padding: 1, 160 and 319 leave one byte (two pad
    // characters), 2 and 320 leave two (one pad character), and 3 leaves none.
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{160}, size_t{319}, size_t{320}}) {
      const std::string id = "Ab9._:-session-a" + std::to_string(size);
      // The time is the single digit 0 for size 1 and thirteen digits otherwise, for example
      // 1767225600125 for size 2.
      const int64_t time_ms = size == 1 ? 0 : 1767225600123 + static_cast<int64_t>(size);
      OrvAws::Lex::AudioInputEvent event;
      event.contentType = type;
      event.audioChunk = OrvAws::Lex::ByteBuffer(audio.begin(), audio.begin() + static_cast<long>(size));
      event.eventId = id;
      event.clientTimestampMillis = time_ms;
      std::vector<uint8_t> expected, actual;
      // Both messages are compared in encoded form, so a difference in headers counts as much as
      // one in the payload.
      ASSERT_TRUE(OrvAws::EncodeMessage(OrvAws::Lex::ComposeEventMessage(event), expected));
      ASSERT_TRUE(OrvAws::EncodeMessage(composer.Compose(audio.data(), size, id, time_ms), actual));
      EXPECT_EQ(std::string(actual.begin(), actual.end()), std::string(expected.begin(), expected.end()))
          << (type ? *type : "(none)") << " / " << size;
    }
  }
}

// Halving gives the resampler's samples to the bit, with its output counts, for any cut of the input
// (whole chunks, odd sizes, a few samples) and for loud and clipping audio, both fresh and after the
// converter is configured again for the next conversation (the resampler's memory reset), on the
// eight-wide path where the processor has it and on the four-wide path.
TEST(AudioRateConverterTest, HalvingIsTheResamplersOwnToTheBit) {
  struct Case {
    const char *name;
    // Gives the number of samples for the next call. The random cuts add 1 after the modulo, so a
    // call is never empty: rng() % 7 + 1 yields 1 to 7.
    std::function<size_t(std::mt19937 &)> cut;
    bool clipping;
  };
  const std::vector<Case> cases = {
      {"chunks", [](std::mt19937 &) { return size_t{1280}; }, false},
      {"any size", [](std::mt19937 &rng) { return size_t{rng() % 3000 + 1}; }, false},
      {"few samples", [](std::mt19937 &rng) { return size_t{rng() % 7 + 1}; }, false},
      {"clipping", [](std::mt19937 &rng) { return size_t{rng() % 2000 + 1}; }, true},
  };
  for (const Case &c : cases) {
    for (bool wide : {true, false}) {
      SCOPED_TRACE(wide ? "wide allowed" : "four-wide");
      // Seeded afresh for each pass, so the wide and four-wide runs of a case see the same cuts
      // and samples.
      std::mt19937 rng(11);
      LEX::APIV2::AudioRateConverter converter;
      int err = 0;
      SpeexResamplerState *reference = speex_resampler_init(1, 16000, 8000, 5, &err);
      ASSERT_NE(reference, nullptr);
      // Skips the filter's leading zeros and has to come before the first samples are processed.
      // It is not repeated after the memory reset below, and the converter has to match the
      // reference there too.
      speex_resampler_skip_zeros(reference);
      ASSERT_TRUE(converter.Configure(16000, 8000, wide));
#if defined(__SSE__)
      // Without this check the comparison could pass while the halving code was never used.
      EXPECT_TRUE(converter.IsHalving());
#endif
#if defined(__x86_64__) || defined(__i386__)
      // The wide path needs both permission and a processor with AVX. Where AVX is missing, both
      // passes run four-wide.
      EXPECT_EQ(converter.IsWide(), wide && __builtin_cpu_supports("avx"));
#endif
      size_t compared = 0;
      for (int conversation = 0; conversation < 2; ++conversation) {
        if (conversation == 1) {
          // Converter and reference must be reset at the same point, or the filter history of the
          // first conversation would remain in only one of them.
          ASSERT_TRUE(converter.Configure(16000, 8000, wide));
          speex_resampler_reset_mem(reference);
        }
        for (int call = 0; call < 40; ++call) {
          const size_t n = c.cut(rng);
          std::vector<int16_t> in(n);
          for (size_t i = 0; i < n; ++i) {
            // Clipping input jumps at random between the two extremes of the 16-bit range. The
            // other is a sine of 12000 with noise from -1000 to 1000, so it stays within 13000 and
            // the cast cannot overflow.
            in[i] = c.clipping
                        ? static_cast<int16_t>(rng() % 2 ? 32767 : -32768)
                        : static_cast<int16_t>(
                              12000 * std::sin(0.013 *
                                               static_cast<double>(static_cast<size_t>(call) * 3000 + i)) +
                              static_cast<int>(rng() % 2001) - 1000);
          }
          std::vector<int16_t> expected(n + 200);
          // Both lengths go in as limits and come back as samples consumed and produced. Halving
          // needs about n / 2 places, so n + 200 never holds the output back; a very short input
          // may produce nothing.
          spx_uint32_t in_len = static_cast<spx_uint32_t>(n),
                       out_len = static_cast<spx_uint32_t>(expected.size());
          speex_resampler_process_int(reference, 0, in.data(), &in_len, expected.data(), &out_len);
          expected.resize(out_len);
          const std::vector<uint8_t> &out =
              converter.Convert(reinterpret_cast<const uint8_t *>(in.data()), n * 2);
          // The sizes must agree first, as memcmp reads out.size() bytes from both buffers.
          // Convert counts in bytes, hence the factor of two.
          ASSERT_EQ(out.size(), expected.size() * 2) << c.name << " call " << call;
          ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0) << c.name << " call " << call;
          compared += expected.size();
        }
      }
      speex_resampler_destroy(reference);
      // Guards against a pass in which hardly any output was compared. The tightest case is "few
      // samples": 80 calls averaging four samples are about 320 in, so at most around 160 out.
      EXPECT_GT(compared, size_t{100}) << c.name;
    }
  }
}
