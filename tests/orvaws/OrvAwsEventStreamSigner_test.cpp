/*
 * Checks event-stream signing in two ways: against recorded vectors, and against a JavaScript
 * signer run under node. A chain starts from a seed, either the signature in a request's
 * Authorization header or a literal, and each signature produced becomes the prior signature of
 * the next event, so the order of calls is part of what is tested. The vector document is parsed
 * once and shared by the tests that read it, after their skip guard. Credentials and time are
 * passed in or come from callbacks, so no result depends on the real clock.
 */
#include "orvaws/OrvAwsEventStreamSigner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "OrvAwsTestFiles.h"
#include "orvaws/OrvAwsLexStream.h"
#include "support/TestUtil.h"

using namespace OrvAws;
using nlohmann::json;
using orv_test::ReadText;
using orv_test::SharedPath;

namespace {

// Returns milliseconds since the epoch for a UTC time written to the second:
// "2013-05-24T00:00:00Z" gives 1369353600000. A caller that needs a fraction adds it to the
// result. timegm reads the fields as UTC; a local-time conversion would make the signing dates
// depend on the machine's time zone.
int64_t IsoToMs(const std::string &iso) {
  // Zeroed first because strptime sets fields only as its format asks, and timegm reads the struct
  // afterwards.
  struct tm tm = {};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The cast comes before the multiplication so that the product is formed in 64 bits; seconds
  // times 1000 does not fit in 32.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// Bad hex is recorded as a failure that quotes the text, but the test goes on with whatever was
// decoded.
std::vector<uint8_t> Hex(const std::string &hex) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(HexDecode(hex, out)) << hex;
  return out;
}

std::string HexOf(const std::vector<uint8_t> &v) {
  return HexEncode(v.data(), v.size());
}

const char kVectorsFile[] = "testdata/eventstream-sigv4/vectors.json";

// A local static, so the file is read at the first call and not at program start. Call it after
// the skip guard. The document lives until the program ends, which lets Vector return references
// into it.
const json &Vectors() {
  static const json doc = json::parse(ReadText(SharedPath(kVectorsFile)));
  return doc;
}

const json &Vector(const std::string &prefix) {
  for (const auto &v : Vectors()["vectors"]) {
    // rfind with position 0 can match only at the start, so this is a starts-with test. The first
    // match wins, so a prefix has to be long enough to pick out one vector.
    if (v["id"].get<std::string>().rfind(prefix, 0) == 0) return v;
  }
  // Static so that the returned reference stays valid. It is a null value, so a caller that looks
  // up a key in it gets an exception after the failure below has been recorded.
  static const json none;
  ADD_FAILURE() << "no vector " << prefix;
  return none;
}

SigningCredentials CredsOf(const json &v) {
  return {v["credentials"]["access_key_id"], v["credentials"]["secret_access_key"], ""};
}

HttpRequest RequestOf(const json &r) {
  HttpRequest req;
  req.method = r["method"];
  req.path = r.value("path", "/");
  // The JSON library iterates an object by sorted key, so headers are added in that order and not
  // in the order of the file.
  for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it)
    req.headers.emplace_back(it.key(), it.value());
  // The vector has to list a host header, since the result of the lookup is dereferenced directly.
  req.host = *req.GetHeader("host");
  return req;
}

// Seed signature and then each event, envelope bytes included, through SignEvent.
TEST(EventStreamSignerVectors, CrtAndJavaChainFromTheRequestSeed) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectorsFile);
  const json &v = Vector("aws-c-auth_sigv4_event_signing_test");
  // No credentials callback and no clock: this test hands both to each signing call itself.
  EventStreamSigner signer(nullptr, v["region"], v["service"]);
  const SigningCredentials creds = CredsOf(v);

  HttpRequest req = RequestOf(v["request"]);
  Sigv4Trace trace;
  // Signing puts the Authorization header into req, which is read below. The trace keeps the
  // intermediate texts, so a mismatch shows whether the canonical request, the string to sign or
  // the final HMAC went wrong first.
  ASSERT_TRUE(signer.SignRequest(req, creds, IsoToMs(v["request"]["signing_date"]), &trace));
  EXPECT_EQ(trace.canonicalRequest, v["request"]["canonical_request_derived"].get<std::string>());
  EXPECT_EQ(trace.stringToSign, v["request"]["string_to_sign_derived"].get<std::string>());
  EXPECT_EQ(*req.GetHeader("Authorization"), v["request"]["authorization_header"].get<std::string>());

  std::string prior = SignatureFromAuthorization(*req.GetHeader("Authorization"));
  // Fatal, because a wrong seed would make each later comparison in the chain fail too.
  ASSERT_EQ(prior, v["request"]["signature"].get<std::string>());
  for (const auto &e : v["events"]) {
    SCOPED_TRACE(e["index"].get<int>());
    EXPECT_EQ(prior, e["prior_signature"].get<std::string>());
    const int64_t ms = e["date_ms"];
    EXPECT_EQ(HexOf(EncodeDateHeader(ms)), e["date_header_hex"].get<std::string>());
    auto payload = Hex(e["payload_hex"]);
    Message envelope;
    std::string sts;
    // prior is both input and output: before the call it holds the signature of the request or of
    // the preceding event, afterwards that of this event. The checks on either side pin both
    // values.
    ASSERT_TRUE(signer.SignEvent(payload.data(), payload.size(), prior, envelope, creds, ms, &sts));
    EXPECT_EQ(sts, e["string_to_sign"].get<std::string>());
    EXPECT_EQ(prior, e["signature"].get<std::string>());
    // Comparing the encoded envelope also covers the order of its headers and its checksums, which
    // the string to sign does not show.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeMessage(envelope, bytes));
    EXPECT_EQ(HexOf(bytes), e["envelope_hex_derived"].get<std::string>());
  }
}

// The whole path the plug-in uses: request seed, then EncodeAndSign of encoded inner messages
// across midnight, then the empty final frame.
TEST(EventStreamSignerVectors, EncoderChainRollsOverMidnightIntoTheNextScope) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectorsFile);
  const json &v = Vector("aws-sdk-java-v2_EventStreamAws4SignerTest_openStream");
  // One time per event, taken from the front at each clock call. This works only if the signer
  // reads its clock once per signed frame; a second read would shift the dates of the events after
  // it.
  std::deque<int64_t> clock;
  for (const auto &e : v["events"]) clock.push_back(e["date_ms"]);
  const SigningCredentials creds = CredsOf(v);
  EventStreamSigner signer(
      [&](SigningCredentials &out) {
        out = creds;
        return true;
      },
      v["region"], v["service"],
      [&] {
        int64_t t = clock.front();
        clock.pop_front();
        return t;
      });

  HttpRequest req = RequestOf(v["request"]);
  Sigv4Trace trace;
  // The request is signed in the last second of the day, with its time passed in, so it takes
  // nothing from the clock queue. Requests and events share one key cache: frames with the
  // request's date reuse its key, and those after midnight need one more, hence the two
  // derivations checked at the end.
  ASSERT_TRUE(signer.SignRequest(req, creds, IsoToMs("2020-01-01T23:59:59Z"), &trace));
  EXPECT_EQ(trace.canonicalRequest, v["request"]["canonical_request_derived"].get<std::string>());
  EXPECT_EQ(trace.signature, v["request"]["signature"].get<std::string>());

  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed(SignatureFromAuthorization(*req.GetHeader("Authorization")));
  OrvAws::Message inner;
  // No headers and three payload bytes: 16 + 3 = 19, which is the 00000013 at the start of the
  // inner message expected below.
  inner.SetPayload(std::string("foo"));

  const auto &events = v["events"];
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> out;
    // The last listed event is the closing frame, which has no inner message and goes through
    // EncodeAndSignFinal.
    const bool last = i + 1 == events.size();
    if (!last) {
      // Confirms that the vector wraps the same inner message as this test, so that a difference
      // in the envelope points at the signing. Decoding and encoding again evens out the letter
      // case.
      ASSERT_EQ(HexOf(Hex(events[i]["payload_hex"])), "00000013000000004262323b666f6fb504de9f");
      ASSERT_TRUE(encoder.EncodeAndSign(inner, out));
    } else {
      ASSERT_TRUE(encoder.EncodeAndSignFinal(out));
    }
    EXPECT_EQ(HexOf(out), events[i]["envelope_hex_derived"].get<std::string>());
    EXPECT_EQ(encoder.GetPriorSignature(), events[i]["signature"].get<std::string>());
    if (events[i].contains("chunk_signature_header_base64")) {
      // The encoder keeps its signature as hex text; the vector lists the Base64 of the raw bytes,
      // so the hex is decoded first.
      std::vector<uint8_t> raw = Hex(encoder.GetPriorSignature());
      EXPECT_EQ(Base64Encode(raw), events[i]["chunk_signature_header_base64"].get<std::string>());
    }
  }
  // Two dates, two keys.
  EXPECT_EQ(signer.RequestSigner().KeyCache().Derivations(), 2u);
}

// Arithmetic-only vectors: arbitrary header bytes, an empty prior signature, S3 chunks.
TEST(EventStreamSignerVectors, ChunkArithmetic) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectorsFile);
  struct Source {
    const char *prefix;
    const char *eventsKey;
  } sources[] = {{"aws-sdk-go_v1_TestStreamingChunkSigner", "events"},
                 {"smithy-typescript_SignatureV4_sign_event", "events"},
                 {"s3-sigv4-streaming-docs-example", "chunks"}};
  size_t checked = 0;
  for (const auto &src : sources) {
    const json &v = Vector(src.prefix);
    EventStreamSigner signer(nullptr, v["region"], v["service"]);
    for (const auto &e : v[src.eventsKey]) {
      SCOPED_TRACE(std::string(src.prefix) + " #" + std::to_string(e["index"].get<int>()));
      std::vector<uint8_t> headers;
      std::vector<uint8_t> payload;
      int64_t ms;
      // The sources describe their input in three forms: header bytes with an ISO date, an encoded
      // date header with milliseconds, or just a payload length.
      if (e.contains("headers_bytes_hex")) {
        headers = Hex(e["headers_bytes_hex"]);
        payload = Hex(e["payload_hex"]);
        ms = IsoToMs(e["date"]);
      } else if (e.contains("date_header_hex")) {
        headers = Hex(e["date_header_hex"]);
        payload = Hex(e["payload_hex"]);
        ms = e["signing_date_ms"];
      } else {
        // Only the length is listed, and the payload is that many 'a' characters. A length of 0
        // gives an empty payload. The headers stay empty in this form.
        payload.assign(e["payload_length"].get<size_t>(), 'a');
        ms = IsoToMs("2013-05-24T00:00:00Z");
      }
      std::string signature;
      std::string sts;
      Sha256Digest raw;
      // The prior signature comes from the vector and not from the previous round, so each entry
      // stands alone and one mismatch does not spread. The signature is returned twice, as hex
      // text and as raw digest, and the raw form is checked where the vector lists it.
      ASSERT_TRUE(signer.SignChunk(headers.data(), headers.size(), payload.data(), payload.size(),
                                   e["prior_signature"], CredsOf(v), ms, signature, raw, &sts));
      EXPECT_EQ(sts, e["string_to_sign"].get<std::string>());
      EXPECT_EQ(signature, e["signature"].get<std::string>());
      if (e.contains("chunk_signature_header_base64")) {
        EXPECT_EQ(Base64Encode(raw.data(), raw.size()),
                  e["chunk_signature_header_base64"].get<std::string>());
      }
      ++checked;
    }
  }
  // Guards against loops that pass because a list was empty.
  EXPECT_EQ(checked, 6u);
}

// The S3 request seed uses its own payload literal; the pure stages reach it.
TEST(EventStreamSignerVectors, S3SeedFromThePureStages) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectorsFile);
  const json &v = Vector("s3-sigv4-streaming-docs-example");
  HttpRequest req = RequestOf(v["request"]);
  Sigv4Options s3;
  // With both switched off, the path enters the canonical request as it is written.
  s3.normalizePath = false;
  s3.encodePath = false;
  // The literal takes the place of the payload hash, which is why the stages are called one by one
  // here and not through SignRequest.
  const std::string creq = CanonicalRequest(req, s3, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", nullptr);
  EXPECT_EQ(creq, v["request"]["canonical_request_derived"].get<std::string>());
  const std::string sts =
      StringToSign("20130524T000000Z", CredentialScope("20130524", "us-east-1", "s3"), creq);
  EXPECT_EQ(sts, v["request"]["string_to_sign_derived"].get<std::string>());
  Sha256Digest key, sig;
  // Date, region and service have to equal those in the scope above, because the key is bound to
  // them. The date is the first eight characters of the timestamp.
  ASSERT_TRUE(DeriveSigningKey(v["credentials"]["secret_access_key"], "20130524", "us-east-1", "s3", key));
  ASSERT_TRUE(HmacSha256Of(key.data(), key.size(), sts.data(), sts.size(), sig));
  EXPECT_EQ(HexEncode(sig), v["request"]["signature"].get<std::string>());
}

// A message that could not be signed must not move the chain on: the receiver has not seen it, so
// the next one still has to build on the old signature.
TEST(EventStreamEncoder, KeepsTheChainWhenSigningFails) {
  bool haveCreds = true;
  EventStreamSigner signer(
      [&](SigningCredentials &out) {
        // The credentials are filled in even when the callback reports failure, so the refusal
        // below rests on the return value alone.
        out = {"AK", "SK", ""};
        return haveCreds;
      },
      "us-east-1", "lex", [] { return int64_t(1700000000000); });
  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed("seed");
  OrvAws::Message m;
  m.SetPayload(std::string("{}"));
  std::vector<uint8_t> out;
  haveCreds = false;
  EXPECT_FALSE(encoder.EncodeAndSign(m, out));
  EXPECT_EQ(encoder.GetPriorSignature(), "seed");
  haveCreds = true;
  ASSERT_TRUE(encoder.EncodeAndSign(m, out));
  EXPECT_NE(encoder.GetPriorSignature(), "seed");

  // Decoding the envelope gives back the inner message and the signature that was chained.
  size_t used = 0;
  OrvAws::Message envelope;
  ASSERT_EQ(DecodeMessage(out.data(), out.size(), envelope, used), DecodeError::None);
  ASSERT_EQ(used, out.size());
  ASSERT_EQ(envelope.GetHeaders().size(), 2u);
  EXPECT_EQ(envelope.GetHeaders()[0].first, ":date");
  EXPECT_EQ(envelope.GetHeader(":date")->GetInteger(), 1700000000000);
  // The header holds the 32 raw bytes, while the encoder keeps the same signature as 64 hex
  // characters.
  EXPECT_EQ(HexEncode(envelope.GetHeader(":chunk-signature")->GetBytes().data(), 32),
            encoder.GetPriorSignature());
  OrvAws::Message inner;
  // The envelope's payload is the complete encoded inner message with its own prelude and
  // checksums, so it is decoded a second time.
  ASSERT_EQ(DecodeMessage(envelope.GetPayload().data(), envelope.GetPayload().size(), inner, used),
            DecodeError::None);
  EXPECT_TRUE(inner == m);

  // Without a signer, messages go out unsigned.
  EventStreamEncoder plain;
  std::vector<uint8_t> plainOut, direct;
  ASSERT_TRUE(plain.EncodeAndSign(m, plainOut));
  ASSERT_TRUE(EncodeMessage(m, direct));
  EXPECT_EQ(plainOut, direct);
}

// ---- the AWS SDK for JavaScript, from the emulator's npm packages, as an independent signer ----

std::string RunNode(const std::string &script, const std::string &input) {
  // The JSON goes through a file, which keeps it clear of shell quoting and of limits on command
  // length.
  const std::string inPath = std::string(ORV_BINARY_DIR) + "/orvaws_smithy_in.json";
  {
    // The inner scope closes and flushes the stream before node opens the file.
    std::ofstream f(inPath);
    f << input;
  }
  const std::string cmd = "NODE_PATH='" + std::string(ORV_SOURCE_DIR) +
                          "/tools/lex-emulator/node_modules' node '" + script + "' < '" + inPath + "'";
  orv_test::CommandResult result = orv_test::RunCommand(cmd);
  // A failed command comes back as empty text, which the caller reports as an oracle that did not
  // run.
  return result.ok() ? result.output : std::string();
}

TEST(EventStreamSignerOracle, JavaScriptSdkProducesTheSameEnvelopes) {
  // A conversation as the plug-in sends it, running across midnight UTC.
  const int64_t start = IsoToMs("2026-12-18T23:59:59Z") + 420;
  std::vector<OrvAws::Message> messages;
  Lex::ConfigurationEvent config;
  config.responseContentType = "text/plain; charset=utf-8";
  config.sessionState.emplace();
  config.sessionState->sessionAttributes = Lex::StringMap{{"x-amz-lex:channels:platform", "Orvane"}};
  config.disablePlayback = false;
  messages.push_back(Lex::ComposeEventMessage(config));
  for (int i = 0; i < 3; ++i) {
    Lex::AudioInputEvent audio;
    // Sizes are 320, 320 and 40 bytes, filled with 0x01, 0x11 and 0x21. At 8000 samples of 16 bits
    // per second, 320 bytes last 20 ms; the last chunk is a short remainder.
    audio.audioChunk = Lex::ByteBuffer(i == 2 ? 40 : 320, static_cast<uint8_t>(0x10 * i + 1));
    audio.contentType =
        "audio/lpcm; sample-rate=8000; sample-size-bits=16; channel-count=1; is-big-endian=false";
    messages.push_back(Lex::ComposeEventMessage(audio));
  }
  Lex::DTMFInputEvent dtmf;
  dtmf.inputCharacter = "#";
  messages.push_back(Lex::ComposeEventMessage(dtmf));
  messages.push_back(Lex::ComposeEventMessage(Lex::PlaybackCompletionEvent()));
  messages.push_back(Lex::ComposeEventMessage(Lex::DisconnectionEvent()));

  std::vector<int64_t> times;
  // One time more than there are messages, for the closing frame. From 23:59:59.420 in steps of
  // 150 ms, index 3 falls at 23:59:59.870 and index 4 at 00:00:00.020, so the DTMF event is the
  // first one signed on the new day.
  for (size_t i = 0; i <= messages.size(); ++i) times.push_back(start + static_cast<int64_t>(i) * 150);
  size_t tick = 0;
  const SigningCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  EventStreamSigner signer(
      [&](SigningCredentials &out) {
        out = creds;
        return true;
      },
      "eu-west-2", "lex", [&] { return times.at(tick++); });
  // Both signers start from this same seed, so no request has to be signed here.
  const std::string seed = "4ba7a1b5c95b3bcc7bfcfa8b40b3b0a0d97b89e02d1e8a5d6f0ac5ad0d3cd0e1";
  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed(seed);

  json in = {{"access_key", creds.accessKeyId},
             {"secret_key", creds.secretAccessKey},
             {"region", "eu-west-2"},
             {"service", "lex"},
             {"seed", seed},
             {"events", json::array()}};
  std::vector<std::string> ours;
  // The extra round past the last message produces the closing frame.
  for (size_t i = 0; i <= messages.size(); ++i) {
    std::vector<uint8_t> out;
    // The signer draws this same time through its own clock, so both sides sign with equal dates
    // as long as it reads the clock once per frame.
    json ev = {{"date_ms", times[i]}};
    if (i < messages.size()) {
      ASSERT_TRUE(encoder.EncodeAndSign(messages[i], out));
      ev["headers"] = json::array();
      for (const auto &h : messages[i].GetHeaders()) {
        ev["headers"].push_back({{"name", h.first}, {"value", h.second.GetString()}});
      }
      // Headers and payload are passed separately, not as encoded bytes, so the script has to
      // build the inner message itself and the encoding is compared along with the signature.
      ev["payload_hex"] = HexOf(messages[i].GetPayload());
    } else {
      ASSERT_TRUE(encoder.EncodeAndSignFinal(out));
      ev["final"] = true;
    }
    in["events"].push_back(ev);
    ours.push_back(HexOf(out));
  }
  const std::string result =
      RunNode(std::string(ORV_SOURCE_DIR) + "/tests/orvaws/oracle/smithy_sign_events.js", in.dump());
  ASSERT_FALSE(result.empty()) << "node oracle did not run (tools/lex-emulator npm packages installed?)";
  const auto theirs = json::parse(result)["envelopes"];
  // Fatal, since the loop below indexes both lists by the same position.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "event " << i;
  EXPECT_EQ(signer.RequestSigner().KeyCache().Derivations(), 2u);  // the chain crossed midnight
}

}  // namespace
