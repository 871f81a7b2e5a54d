// Event-stream throughput of the AWS layer, with the AWS SDK for JavaScript measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsLexStream.h"

using namespace OrvAws;

namespace {

// Fixed example keys in the form AWS uses in its own signing samples, with an empty session token.
// No request in this benchmark is sent to AWS, so the keys only have to give the signer something
// to compute with.
const SigningCredentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// Builds the same audio event for both sides: 320 bytes are 160 samples of 16 bits, which at 8000
// Hz is 20 ms of sound. The content type must keep describing that layout if the size or rate
// changes.
Lex::AudioInputEvent AudioEvent() {
  Lex::AudioInputEvent audio;
  audio.audioChunk = Lex::ByteBuffer(320);
  // The cast keeps the low 8 bits, so the bytes wrap: i = 36 gives 252 and i = 37 gives 259 - 256
  // = 3. The chunk is therefore the same on every run but not a constant fill.
  for (size_t i = 0; i < 320; ++i) (*audio.audioChunk)[i] = static_cast<uint8_t>(i * 7);
  audio.contentType =
      "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false";
  return audio;
}

// What Lex typically sends for one turn.
std::vector<uint8_t> TypicalLexEvents() {
  // Frames one JSON payload as a binary event-stream message. The three headers are what a decoder
  // needs to tell an event from an exception and to choose the event's type.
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
  // The frames are laid end to end with nothing between them, as they would arrive on the wire.
  // Braced lists evaluate from left to right, so the order is transcript, intent result, text
  // response.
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

// Measures the whole cost of one outgoing audio event: composing the message from the model,
// framing it and signing it. The signer and encoder live outside the loop, so their setup is not
// timed.
void BM_EncodeAndSignAudioEvent(benchmark::State &state) {
  EventStreamSigner signer(
      [](SigningCredentials &c) {
        // The signer asks this callback for credentials and gets a copy with no lookup or I/O, so
        // the cost of a real credential source stays out of the figures.
        c = kCreds;
        return true;
      },
      "us-east-1", "lex");
  EventStreamEncoder encoder(&signer);
  // Event signatures form a chain in which each one covers the one before, so the encoder needs a
  // starting value before the first event. It is 64 characters because a SHA-256 signature in hex
  // has that length. No request is signed here that could supply one.
  encoder.SetSignatureSeed(std::string(64, '0'));
  const Lex::AudioInputEvent audio = AudioEvent();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // The message is composed anew on each pass, so the model-to-message step is part of the time.
    // The output vector is reused, which lets its storage carry over between passes.
    if (!encoder.EncodeAndSign(Lex::ComposeEventMessage(audio), out)) state.SkipWithError("signing failed");
    // Makes the compiler treat the output as used, so that it cannot drop the work that produced
    // it.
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
  // Composed once, before the timed loop. This is the difference from BM_EncodeAndSignAudioEvent,
  // so subtracting the two times gives roughly the cost of composing the message.
  const OrvAws::Message framed = Lex::ComposeEventMessage(AudioEvent());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    encoder.EncodeAndSign(framed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignFramedAudioEvent);

// Pumps the same three-event turn through one decoder again and again. The turn holds only whole
// frames, so each pass starts at a frame boundary although the decoder is kept between passes.
void BM_DecodeTypicalLexEvents(benchmark::State &state) {
  const std::vector<uint8_t> stream = TypicalLexEvents();
  Lex::StartConversationHandler handler;
  // Counted by the callbacks, not derived from the iteration count, so the reported rate covers
  // only events that reached a handler: 1000 passes with all three delivered give 3000 items.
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

// Measures signing the HTTP request that opens a conversation, a cost paid once per stream and not
// once per event.
void BM_SignStartConversationRequest(benchmark::State &state) {
  EventStreamSigner signer(
      [](SigningCredentials &c) {
        c = kCreds;
        return true;
      },
      "us-east-1", "lex");
  for (auto _ : state) {
    // Built inside the loop because SignRequest works on the request itself; reusing one would
    // sign a request that had been signed before. The time therefore includes filling in the host,
    // path and header.
    HttpRequest req;
    req.host = "runtime-v2-lex.us-east-1.amazonaws.com";
    // The session id is already percent-encoded here, with %40 for the @ sign.
    req.path =
        "/bots/BOT12345/botAliases/TSTALIASID/botLocales/en_US/sessions/ch-0001%40speechrecog/conversation";
    req.SetHeader("Content-Type", "application/vnd.amazon.eventstream");
    if (!signer.SignRequest(req)) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(req.headers.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignStartConversationRequest);

// CPU time of all threads of this process together. Time spent waiting or descheduled does not
// count, which makes the figure comparable with one taken inside a separate node process.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Events per CPU-second of this process: one sample of n audio events encoded and signed.
double OurEncodeSignRate(int n) {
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
  const double t0 = ProcessCpuSeconds();
  for (int i = 0; i < n; ++i) {
    encoder.EncodeAndSign(Lex::ComposeEventMessage(audio), out);
    benchmark::DoNotOptimize(out.data());
  }
  return n / (ProcessCpuSeconds() - t0);
}

// Events per CPU-second of this process: one sample of n turns of Lex's events decoded into the model.
double OurDecodeRate(int n, const std::vector<uint8_t> &turn) {
  Lex::StartConversationHandler handler;
  size_t events = 0;
  handler.SetTranscriptEventCallback([&](const Lex::TranscriptEvent &e) { events += e.transcript ? 1u : 0u; });
  handler.SetIntentResultEventCallback(
      [&](const Lex::IntentResultEvent &e) { events += e.sessionState ? 1u : 0u; });
  handler.SetTextResponseEventCallback(
      [&](const Lex::TextResponseEvent &e) { events += e.messages ? 1u : 0u; });
  EventStreamDecoder decoder(&handler);
  const double t0 = ProcessCpuSeconds();
  for (int i = 0; i < n; ++i) decoder.Pump(turn);
  const double rate = static_cast<double>(events) / (ProcessCpuSeconds() - t0);
  // A turn has three events, so n = 20000 must give exactly 60000. Any other count yields 0, so
  // that a decoder which skips work cannot look fast; the caller treats a median of 0 as a failed
  // side. The factor 3 must follow TypicalLexEvents.
  return events == static_cast<size_t>(n) * 3 ? rate : 0;
}

// Takes its own copy because sorting reorders it. For five samples it returns the one at index 2;
// for an even count it returns the upper of the two middle values, and for none 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A median with its bounds; above 1 means our side handled more events per CPU-second.
struct Ratio {
  double median, low, high;
};

// Median of ours over median of theirs, and the spread from the extreme samples of both.
Ratio RatioOf(const std::vector<double> &ours, const std::vector<double> &theirs) {
  const auto [oMin, oMax] = std::minmax_element(ours.begin(), ours.end());
  const auto [tMin, tMax] = std::minmax_element(theirs.begin(), theirs.end());
  // The bounds pair the worst of one side with the best of the other. Ours {90, 100, 120} against
  // theirs {40, 50, 60} gives a median of 100/50 = 2.0, a low of 90/60 = 1.5 and a high of 120/40
  // = 3.0. Both lists must be non-empty, since the iterators are dereferenced.
  return {Median(ours) / Median(theirs), *oMin / *tMax, *oMax / *tMin};
}

// Anything that is not an array, including the null of an absent key, becomes an empty list, which
// the caller checks for before computing ratios.
std::vector<double> Samples(const nlohmann::json &j) {
  std::vector<double> v;
  if (j.is_array())
    for (const auto &e : j) v.push_back(e.get<double>());
  return v;
}

// The same encode-and-sign and decode work by the AWS SDK for JavaScript (node, the emulator's npm
// packages), several samples on each side, every rate per CPU-second of its process. Prints the ratios
// with their spread; the figures are also counters of this one iteration.
void BM_JavaScriptSdkSameWork(benchmark::State &state) {
  // Both constants also go to the node script in the input, so the two sides are asked for the
  // same amount of work.
  constexpr int kIterations = 20000;
  constexpr int kSamples = 5;
  const std::vector<uint8_t> turn = TypicalLexEvents();
  // JSON cannot carry raw bytes, so the turn travels as two hex digits per byte: 0x0a becomes
  // "0a". The three-character buffer leaves room for the terminating zero.
  std::string hex;
  for (uint8_t b : turn) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const nlohmann::json in = {{"iterations", kIterations},
                             {"samples", kSamples},
                             {"audio_event_json", Lex::ToJsonText(AudioEvent())},
                             {"decode_hex", hex}};
  char tmpl[] = "/tmp/orvaws-bench-XXXXXX";
  // mkstemp creates the file and writes its final name into tmpl. The descriptor is closed at once
  // because the stream below reopens the file by name.
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  const std::string inPath = tmpl;
  {
    // The enclosing block matters: leaving it destroys the stream, which flushes and closes the
    // file before node reads it.
    std::ofstream f(inPath);
    f << in.dump();
  }
  // NODE_PATH lets the script find the packages installed for the emulator, and the input arrives
  // on stdin. Error output is dropped, so a failed start is noticed only through the exit status
  // and the missing JSON.
  const std::string cmd = "NODE_PATH='" + std::string(ORV_SOURCE_DIR) +
                          "/tools/lex-emulator/node_modules' node '" + ORV_SOURCE_DIR +
                          "/bench/orvaws/smithy_bench.js' < '" + inPath + "' 2>/dev/null";
  for (auto _ : state) {
    std::vector<double> ourEncode;
    std::vector<double> ourDecode;
    // Our samples are all taken before node starts, so the two sides do not compete for the
    // processor.
    for (int s = 0; s < kSamples; ++s) {
      ourEncode.push_back(OurEncodeSignRate(kIterations));
      ourDecode.push_back(OurDecodeRate(kIterations, turn));
    }
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
      char buf[1024];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // Output is read to its end before pclose waits for the exit status. A non-zero status
      // discards even complete-looking output, which then fails to parse below.
      if (pclose(p) != 0) out.clear();
    }
    // With exceptions turned off, bad or empty text gives a discarded value. A popen that failed
    // ends here too, because out is still empty.
    auto result = nlohmann::json::parse(out, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
      state.SkipWithError("node benchmark did not run (tools/lex-emulator npm packages installed?)");
      // Leaves by break and not by return, so that the temporary file is still removed after the
      // loop.
      break;
    }
    // result is not const, so indexing an absent key inserts a null instead of being an error;
    // Samples turns that into an empty list.
    const std::vector<double> jsEncode = Samples(result["encode_sign_samples"]);
    const std::vector<double> jsDecode = Samples(result["decode_samples"]);
    const std::vector<double> jsCodec = Samples(result["decode_codec_json_samples"]);
    if (jsEncode.empty() || jsDecode.empty() || jsCodec.empty() || Median(ourDecode) == 0) {
      state.SkipWithError("a side gave no samples");
      break;
    }
    const Ratio encode = RatioOf(ourEncode, jsEncode);
    const Ratio decode = RatioOf(ourDecode, jsDecode);
    // Sets our full decoding into the model against a smaller job on the SDK's side, the codec and
    // JSON.parse alone, so this ratio is the stricter comparison.
    const Ratio codec = RatioOf(ourDecode, jsCodec);
    std::printf(
        "\nevents per CPU-second, median of %d samples [min..max], %u cores; ratio ours/SDK [spread]\n"
        "  encode+sign audio event   ours %9.0f [%.0f..%.0f]  JS SDK %9.0f [%.0f..%.0f]  %.2fx [%.2f..%.2f]\n"
        "  decode Lex events         ours %9.0f [%.0f..%.0f]  JS SDK %9.0f [%.0f..%.0f]  %.2fx [%.2f..%.2f]\n"
        "  (SDK codec+JSON.parse only)                              %9.0f [%.0f..%.0f]  %.2fx "
        "[%.2f..%.2f]\n\n",
        kSamples, std::thread::hardware_concurrency(), Median(ourEncode),
        *std::min_element(ourEncode.begin(), ourEncode.end()),
        *std::max_element(ourEncode.begin(), ourEncode.end()), Median(jsEncode),
        *std::min_element(jsEncode.begin(), jsEncode.end()),
        *std::max_element(jsEncode.begin(), jsEncode.end()), encode.median, encode.low, encode.high,
        Median(ourDecode), *std::min_element(ourDecode.begin(), ourDecode.end()),
        *std::max_element(ourDecode.begin(), ourDecode.end()), Median(jsDecode),
        *std::min_element(jsDecode.begin(), jsDecode.end()),
        *std::max_element(jsDecode.begin(), jsDecode.end()), decode.median, decode.low, decode.high,
        Median(jsCodec), *std::min_element(jsCodec.begin(), jsCodec.end()),
        *std::max_element(jsCodec.begin(), jsCodec.end()), codec.median, codec.low, codec.high);
    std::fflush(stdout);
    // The counters repeat the printed figures so that they also reach the library's
    // machine-readable output.
    state.counters["js_encode_sign_events_per_s"] = Median(jsEncode);
    state.counters["js_decode_events_per_s"] = Median(jsDecode);
    state.counters["encode_sign_ratio"] = encode.median;
    state.counters["decode_ratio"] = decode.median;
    state.counters["decode_ratio_min"] = decode.low;
    state.counters["decode_ratio_max"] = decode.high;
    state.counters["decode_ratio_codec_json"] = codec.median;
  }
  std::remove(inPath.c_str());
}
// One iteration is enough because the body takes its own five samples per side; letting the
// library choose a count would start node again on each pass.
BENCHMARK(BM_JavaScriptSdkSameWork)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
