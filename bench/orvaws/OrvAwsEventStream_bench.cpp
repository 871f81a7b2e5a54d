// Event-stream throughput of the AWS layer, with the AWS SDK for JavaScript measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsLexStream.h"

using namespace OrvAws;

namespace {

const SigningCredentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

Lex::AudioInputEvent AudioEvent() {
  Lex::AudioInputEvent audio;
  audio.audioChunk = Lex::ByteBuffer(320);
  for (size_t i = 0; i < 320; ++i) (*audio.audioChunk)[i] = static_cast<uint8_t>(i * 7);
  audio.contentType =
      "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false";
  return audio;
}

// What Lex typically sends for one turn.
std::vector<uint8_t> TypicalLexEvents() {
  auto event = [](const char *type, const std::string &json) {
    OrvAws::Message m;
    m.InsertHeader(":message-type", HeaderValue::String("event"));
    m.InsertHeader(":event-type", HeaderValue::String(type));
    m.InsertHeader(":content-type", HeaderValue::String("application/json"));
    m.SetPayload(json);
    std::vector<uint8_t> out;
    EncodeMessage(m, out);
    return out;
  };
  std::vector<uint8_t> all;
  for (
      const auto &bytes :
      {event("TranscriptEvent",
             R"({"transcript":"i would like to book a hotel in paris","eventId":"RESPONSE-2"})"),
       event(
           "IntentResultEvent",
           R"({"inputMode":"Speech","interpretations":[{"nluConfidence":{"score":0.91},"intent":{"name":"BookHotel",)"
           R"("slots":{"City":{"value":{"originalValue":"paris","interpretedValue":"Paris","resolvedValues":)"
           R"(["Paris"]}},"Nights":null},"state":"InProgress","confirmationState":"None"}},{"intent":{"name":)"
           R"("FallbackIntent","slots":{},"state":"InProgress","confirmationState":"None"}}],"sessionState":)"
           R"({"dialogAction":{"type":"ElicitSlot","slotToElicit":"Nights"},"intent":{"name":"BookHotel","slots":)"
           R"({"City":{"value":{"originalValue":"paris","interpretedValue":"Paris","resolvedValues":["Paris"]}},)"
           R"("Nights":null},"state":"InProgress","confirmationState":"None"},"sessionAttributes":)"
           R"({"x-amz-lex:channels:platform":"Orvane"},"originatingRequestId":"5a0c3f7e"},"requestAttributes":{},)"
           R"("sessionId":"ch-0001@speechrecog","eventId":"RESPONSE-3"})"),
       event("TextResponseEvent",
             R"({"messages":[{"content":"How many nights will you be staying?","contentType":"PlainText"}],)"
             R"("eventId":"RESPONSE-4"})")}) {
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

void BM_EncodeAndSignAudioEvent(benchmark::State &state) {
  EventStreamSigner signer(
      [](SigningCredentials &c) {
        c = kCreds;
        return true;
      },
      "us-east-1", "lex");
  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed(std::string(64, '0'));
  const Lex::AudioInputEvent audio = AudioEvent();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!encoder.EncodeAndSign(Lex::ComposeEventMessage(audio), out)) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAndSignAudioEvent);

// The signing envelope alone, for a message already framed.
void BM_SignFramedAudioEvent(benchmark::State &state) {
  EventStreamSigner signer(
      [](SigningCredentials &c) {
        c = kCreds;
        return true;
      },
      "us-east-1", "lex");
  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed(std::string(64, '0'));
  const OrvAws::Message framed = Lex::ComposeEventMessage(AudioEvent());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    encoder.EncodeAndSign(framed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignFramedAudioEvent);

void BM_DecodeTypicalLexEvents(benchmark::State &state) {
  const std::vector<uint8_t> stream = TypicalLexEvents();
  Lex::StartConversationHandler handler;
  size_t events = 0;
  handler.SetTranscriptEventCallback([&](const Lex::TranscriptEvent &) { ++events; });
  handler.SetIntentResultEventCallback([&](const Lex::IntentResultEvent &) { ++events; });
  handler.SetTextResponseEventCallback([&](const Lex::TextResponseEvent &) { ++events; });
  EventStreamDecoder decoder(&handler);
  for (auto _ : state) {
    if (!decoder.Pump(stream)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_DecodeTypicalLexEvents);

void BM_SignStartConversationRequest(benchmark::State &state) {
  EventStreamSigner signer(
      [](SigningCredentials &c) {
        c = kCreds;
        return true;
      },
      "us-east-1", "lex");
  for (auto _ : state) {
    HttpRequest req;
    req.host = "runtime-v2-lex.us-east-1.amazonaws.com";
    req.path =
        "/bots/BOT12345/botAliases/TSTALIASID/botLocales/en_US/sessions/ch-0001%40speechrecog/conversation";
    req.SetHeader("Content-Type", "application/vnd.amazon.eventstream");
    if (!signer.SignRequest(req)) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(req.headers.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignStartConversationRequest);

// The same encode-and-sign and decode work by the AWS SDK for JavaScript (node, the emulator's npm
// packages). Its rates are reported as counters of this one iteration.
void BM_JavaScriptSdkSameWork(benchmark::State &state) {
  std::string hex;
  for (uint8_t b : TypicalLexEvents()) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const nlohmann::json in = {
      {"iterations", 20000}, {"audio_event_json", Lex::ToJsonText(AudioEvent())}, {"decode_hex", hex}};
  char tmpl[] = "/tmp/orvaws-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  const std::string inPath = tmpl;
  {
    std::ofstream f(inPath);
    f << in.dump();
  }
  const std::string cmd = "NODE_PATH='" + std::string(ORV_SOURCE_DIR) +
                          "/tools/lex-emulator/node_modules' node '" + ORV_SOURCE_DIR +
                          "/bench/orvaws/smithy_bench.js' < '" + inPath + "'";
  for (auto _ : state) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
      char buf[1024];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (pclose(p) != 0) out.clear();
    }
    auto result = nlohmann::json::parse(out, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
      state.SkipWithError("node benchmark did not run (tools/lex-emulator npm packages installed?)");
      break;
    }
    state.counters["js_encode_sign_events_per_s"] = result["encode_sign_events_per_second"].get<double>();
    state.counters["js_decode_events_per_s"] = result["decode_events_per_second"].get<double>();
  }
  std::remove(inPath.c_str());
}
BENCHMARK(BM_JavaScriptSdkSameWork)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
