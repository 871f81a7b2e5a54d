/*
 * Checks the event-stream codec with recorded vectors, hand-built broken messages and its size
 * limits. Bytes go through a decoder into a collector that stores messages and errors, and the
 * tests compare those with what was expected or encode them again. Many inputs are fed both whole
 * and one byte at a time, because the outcome must not depend on how the stream is cut. A decoder
 * that has reported an error stays failed until it is reset.
 */
#include "orvaws/OrvAwsEventStream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OrvAwsTestFiles.h"
#include "orvaws/OrvAwsCrypto.h"

using namespace OrvAws;
using orv_test::ReadBytes;
using orv_test::ReadText;
using orv_test::SharedPath;

namespace {

const std::string kVectors = "testdata/eventstream/testdata";

// Collects what a decoder hands out.
struct Collector : EventStreamHandler {
  std::vector<Message> messages;
  std::vector<DecodeError> errors;
  // The decoder gives the message away, so it can be moved into the list without copying the
  // payload.
  void OnMessage(Message &&m) override { messages.push_back(std::move(m)); }
  void OnDecodeError(DecodeError e) override { errors.push_back(e); }
};

// The two extremes of arrival: all bytes in one call, or a call for each byte, which puts a
// boundary inside each field.
enum class Feed { Whole, ByteByByte };

// The results of Pump are ignored here; a refusal shows in the collected errors. In the bytewise
// feed, pumping goes on after an error, so a test that expects exactly one error also shows that
// later bytes add none.
Collector DecodeAll(const std::vector<uint8_t> &bytes, Feed feed) {
  Collector c;
  EventStreamDecoder decoder(&c);
  if (feed == Feed::Whole) {
    decoder.Pump(bytes);
  } else {
    for (uint8_t b : bytes) decoder.Pump(&b, 1);
  }
  return c;
}

void PutU32(std::vector<uint8_t> &v, uint32_t x) {
  // Most significant byte first: 19 is written as 0, 0, 0, 0x13. The shift is signed because the
  // loop ends when it drops below zero.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// A message with arbitrary header bytes and correct checksums; lengths can be overridden so the
// prelude lies while its checksum stays right.
std::vector<uint8_t> RawMessage(const std::vector<uint8_t> &headers, const std::string &payload,
                                int64_t totalOverride = -1, int64_t headersOverride = -1) {
  // The 16 fixed bytes are the prelude of 12 (two lengths and their checksum) and the closing
  // checksum of 4. Nine header bytes and a one-byte payload make 26. An override of -1 keeps the
  // true length.
  uint32_t total = static_cast<uint32_t>(16 + headers.size() + payload.size());
  std::vector<uint8_t> out;
  PutU32(out, totalOverride >= 0 ? static_cast<uint32_t>(totalOverride) : total);
  PutU32(out, headersOverride >= 0 ? static_cast<uint32_t>(headersOverride)
                                   : static_cast<uint32_t>(headers.size()));
  // Computed after the overrides are written, so a false length still carries a matching checksum
  // and the decoder gets as far as judging the length itself.
  PutU32(out, Crc32(0, out.data(), 8));
  out.insert(out.end(), headers.begin(), headers.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Covers all that comes before it, the prelude checksum included; in a message of 26 bytes that
  // is the first 22.
  PutU32(out, Crc32(0, out.data(), out.size()));
  return out;
}

// The parameters are a file name and a way of feeding it; the fixture itself holds no state.
class Positive : public ::testing::TestWithParam<std::tuple<std::string, Feed>> {};

TEST_P(Positive, DecodesToTheDescriptionAndEncodesBack) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectors);
  const std::string name = std::get<0>(GetParam());
  // An encoded message and its description have the same file name in sibling directories.
  const auto bytes = ReadBytes(SharedPath(kVectors + "/encoded/positive/" + name));
  const auto expected = nlohmann::json::parse(ReadText(SharedPath(kVectors + "/decoded/positive/" + name)));
  ASSERT_FALSE(bytes.empty());

  Collector c = DecodeAll(bytes, std::get<1>(GetParam()));
  // Checked before the message count so that a failure names the decode error. The text after <<
  // is evaluated only on failure, when front() has something to return.
  ASSERT_TRUE(c.errors.empty()) << DecodeErrorName(c.errors.front());
  ASSERT_EQ(c.messages.size(), 1u);
  const Message &m = c.messages[0];

  EXPECT_EQ(bytes.size(), expected["total_length"].get<size_t>());
  // The size is worked out again from the decoded headers, so a header that was lost or changed in
  // length shows up here.
  EXPECT_EQ(EncodedHeadersSize(m.GetHeaders()), expected["headers_length"].get<size_t>());
  // The description writes some checksums as signed 32-bit numbers.
  auto crcAt = [&](size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
  };
  // Reading as 64 bits accepts both notations, and the cast brings them together: -1 and
  // 4294967295 both become 0xFFFFFFFF. The prelude checksum sits at offset 8, behind the two
  // lengths.
  EXPECT_EQ(crcAt(8), static_cast<uint32_t>(expected["prelude_crc"].get<int64_t>()));
  EXPECT_EQ(crcAt(bytes.size() - 4), static_cast<uint32_t>(expected["message_crc"].get<int64_t>()));

  std::vector<uint8_t> payload;
  ASSERT_TRUE(Base64Decode(expected["payload"].get<std::string>(), payload));
  EXPECT_EQ(m.GetPayload(), payload);

  const auto &want = expected["headers"];
  ASSERT_EQ(m.GetHeaders().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto &h = m.GetHeaders()[i];
    SCOPED_TRACE(want[i]["name"].get<std::string>());
    EXPECT_EQ(h.first, want[i]["name"].get<std::string>());
    const int type = want[i]["type"].get<int>();
    // Fatal, because the switch below picks the accessor by this type.
    ASSERT_EQ(static_cast<int>(h.second.GetType()), type);
    const auto &value = want[i]["value"];
    switch (static_cast<HeaderValueType>(type)) {
      case HeaderValueType::BoolTrue:
      case HeaderValueType::BoolFalse:
        EXPECT_EQ(h.second.GetBool(), value.get<bool>());
        break;
      case HeaderValueType::ByteBuf:
      case HeaderValueType::String:
      case HeaderValueType::Uuid: {
        // The description gives text, byte buffers and UUIDs alike in Base64, so all three are
        // compared as raw bytes.
        std::vector<uint8_t> raw;
        ASSERT_TRUE(Base64Decode(value.get<std::string>(), raw));
        EXPECT_EQ(h.second.GetBytes(), raw);
        break;
      }
      case HeaderValueType::Byte:
      case HeaderValueType::Int16:
      case HeaderValueType::Int32:
      case HeaderValueType::Int64:
      case HeaderValueType::Timestamp:
        EXPECT_EQ(h.second.GetInteger(), value.get<int64_t>());
        break;
    }
  }

  std::vector<uint8_t> again;
  // Encoding the decoded message has to give the input byte for byte, which also fixes the order
  // of the headers and the choice of their types.
  ASSERT_TRUE(EncodeMessage(m, again));
  EXPECT_EQ(again, bytes);
}

std::string FeedName(Feed f) {
  return f == Feed::Whole ? "whole" : "bytewise";
}

// Runs each listed file with both feeds. The directory is listed while tests are being registered,
// before the skip guard in the test body can act, so the listing has to cope with missing data.
INSTANTIATE_TEST_SUITE_P(Vectors, Positive,
                         ::testing::Combine(::testing::ValuesIn(orv_test::CasesOrPlaceholder(
                                                orv_test::ListDir(SharedPath(kVectors + "/encoded/positive"),
                                                                  false))),
                                            ::testing::Values(Feed::Whole, Feed::ByteByByte)),
                         [](const auto &param_info) {
                           // The feed is part of the name because each file occurs twice and test
                           // names within a suite must be unique.
                           return orv_test::TestName(std::get<0>(param_info.param)) + "_" +
                                  FeedName(std::get<1>(param_info.param));
                         });

class Negative : public ::testing::TestWithParam<std::tuple<std::string, Feed>> {};

TEST_P(Negative, IsRefusedWithTheExpectedError) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kVectors);
  const std::string name = std::get<0>(GetParam());
  const auto bytes = ReadBytes(SharedPath(kVectors + "/encoded/negative/" + name));
  // The expected result is a text file holding the name of the error; line ends at its close are
  // removed before comparing.
  std::string expected = ReadText(SharedPath(kVectors + "/decoded/negative/" + name));
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();

  Collector c = DecodeAll(bytes, std::get<1>(GetParam()));
  EXPECT_TRUE(c.messages.empty());
  // Exactly one error, even though the bytewise feed keeps sending after the refusal.
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(DecodeErrorName(c.errors[0]), expected);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Negative,
                         ::testing::Combine(::testing::ValuesIn(orv_test::CasesOrPlaceholder(
                                                orv_test::ListDir(SharedPath(kVectors + "/encoded/negative"),
                                                                  false))),
                                            ::testing::Values(Feed::Whole, Feed::ByteByByte)),
                         [](const auto &param_info) {
                           return orv_test::TestName(std::get<0>(param_info.param)) + "_" +
                                  FeedName(std::get<1>(param_info.param));
                         });

TEST(EventStreamExtraVectors, EncodeToTheListedBytesAndDecodeBack) {
  ORV_SKIP_WITHOUT_SHARED_DATA("testdata/eventstream/extra-vectors.json");
  auto doc = nlohmann::json::parse(ReadText(SharedPath("testdata/eventstream/extra-vectors.json")));
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto &v : doc["vectors"]) {
    SCOPED_TRACE(v["id"].get<std::string>());
    Message m;
    for (const auto &h : v["headers"]) {
      // Type 7 is a string, the only kind of header this test builds, so another type stops it
      // instead of being encoded wrongly.
      ASSERT_EQ(h["type"].get<int>(), 7);
      m.AppendHeader(h["name"], HeaderValue::String(h["value_utf8"].get<std::string>()));
    }
    m.SetPayload(v["payload_utf8"].get<std::string>());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeMessage(m, bytes));
    EXPECT_EQ(HexEncode(bytes.data(), bytes.size()), v["encoded_hex"].get<std::string>());
    for (Feed f : {Feed::Whole, Feed::ByteByByte}) {
      Collector c = DecodeAll(bytes, f);
      ASSERT_EQ(c.messages.size(), 1u);
      EXPECT_TRUE(c.messages[0] == m);
    }
  }
}

// ---- hostile input ----

TEST(EventStreamDecoder, RefusesHostileInput) {
  // One well-formed header: name length 3, the name, type 7 for a string, a two-byte length of 2
  // and the text. The broken header cases are variations on this layout.
  const std::vector<uint8_t> strHeader = {3, 'a', 'b', 'c', 7, 0, 2, 'h', 'i'};
  // Each case is built to break one rule only. For the header limit, 200000 payload bytes make the
  // message long enough to hold the 131073 header bytes it announces, so the limit is what refuses
  // it. With a payload of four bytes the total is 20, which leaves 4 for headers, so an announced
  // 5 overflows. In the header block cases the lengths in the prelude are true and the fault lies
  // inside the block, such as a string of 9 bytes with only 2 present.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    DecodeError error;
  } cases[] = {
      {"total over 16 MiB", RawMessage({}, "x", 16 * 1024 * 1024 + 1), DecodeError::MessageTooLong},
      {"total under the minimum", RawMessage({}, "", 15), DecodeError::MessageTooShort},
      {"headers over 128 KiB", RawMessage({}, std::string(200000, 'x'), -1, 128 * 1024 + 1),
       DecodeError::HeadersTooLong},
      {"headers longer than the message", RawMessage({}, "abcd", -1, 5), DecodeError::HeadersOverflow},
      {"string length past the block", RawMessage({3, 'a', 'b', 'c', 7, 0, 9, 'h', 'i'}, ""),
       DecodeError::TruncatedHeader},
      {"name past the block", RawMessage({9, 'a', 'b'}, ""), DecodeError::TruncatedHeader},
      {"type byte missing", RawMessage({1, 'a'}, ""), DecodeError::TruncatedHeader},
      {"int64 cut short", RawMessage({1, 'a', 5, 0, 0, 0}, ""), DecodeError::TruncatedHeader},
      {"uuid cut short", RawMessage({1, 'a', 9, 1, 2, 3, 4, 5, 6, 7, 8}, ""), DecodeError::TruncatedHeader},
      {"length field cut short", RawMessage({1, 'a', 6, 0}, ""), DecodeError::TruncatedHeader},
      {"unknown type 10", RawMessage({1, 'a', 10, 0}, ""), DecodeError::UnknownHeaderType},
      {"unknown type 255", RawMessage({1, 'a', 255}, ""), DecodeError::UnknownHeaderType},
  };
  for (const auto &c : cases) {
    for (Feed f : {Feed::Whole, Feed::ByteByByte}) {
      SCOPED_TRACE(std::string(c.what) + " " + FeedName(f));
      Collector got = DecodeAll(c.bytes, f);
      // The verdict has to be the same for both feeds, and no part of a refused message may be
      // handed out.
      EXPECT_TRUE(got.messages.empty());
      ASSERT_EQ(got.errors.size(), 1u);
      EXPECT_EQ(got.errors[0], c.error) << DecodeErrorName(got.errors[0]);
    }
  }
  // The well-formed twin of the header cases decodes.
  Collector ok = DecodeAll(RawMessage(strHeader, "p"), Feed::ByteByByte);
  ASSERT_EQ(ok.messages.size(), 1u);
  EXPECT_EQ(ok.messages[0].GetStringHeader("abc"), "hi");
}

TEST(EventStreamDecoder, RefusesAnOversizedMessageFromItsPreludeAlone) {
  // Only the 12-byte prelude arrives: the decoder must not wait for (or buffer) 16 MiB.
  auto bytes = RawMessage({}, "", 0x7fffffff);
  Collector c;
  EventStreamDecoder d(&c);
  // The announced total is just under 2 GiB. With the two lengths and their checksum complete,
  // there is enough to refuse it.
  EXPECT_FALSE(d.Pump(bytes.data(), 12));
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0], DecodeError::MessageTooLong);
  // A refusal also gives up the bytes that were held.
  EXPECT_EQ(d.Buffered(), 0u);
}

TEST(EventStreamDecoder, HoldsWhatHasArrivedNotWhatThePreludeAnnounces) {
  // The largest message allowed, of which only the start comes: memory follows the bytes received.
  Message big;
  // Together with the 16 fixed bytes this makes exactly 16 MiB, so the size itself gives no reason
  // to refuse.
  big.SetPayload(std::vector<uint8_t>(16 * 1024 * 1024 - 16, 7));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeMessage(big, bytes));
  for (Feed f : {Feed::Whole, Feed::ByteByByte}) {
    SCOPED_TRACE(FeedName(f));
    Collector c;
    EventStreamDecoder d(&c);
    // Enough to include the whole prelude, so the decoder already knows the announced size and
    // could have reserved it.
    const size_t sent = 1000;
    if (f == Feed::Whole) {
      ASSERT_TRUE(d.Pump(bytes.data(), sent));
    } else {
      for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(d.Pump(bytes.data() + i, 1));
    }
    EXPECT_EQ(d.Buffered(), sent);
    // A wide margin above the 1000 bytes sent, which leaves room for any reasonable growth step,
    // yet far below the 16 MiB announced.
    EXPECT_LE(d.BufferCapacity(), size_t{1024 * 1024});
    // The rest still completes it.
    ASSERT_TRUE(d.Pump(bytes.data() + sent, bytes.size() - sent));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].GetPayload().size(), big.GetPayload().size());
  }
}

TEST(EventStreamDecoder, ReportsTheFirstErrorOnceAndStaysFailed) {
  Message good;
  good.InsertHeader(":event-type", HeaderValue::String("TranscriptEvent"));
  good.SetPayload(std::string("{}"));
  std::vector<uint8_t> goodBytes;
  ASSERT_TRUE(EncodeMessage(good, goodBytes));
  auto bad = goodBytes;
  // The last four bytes are the checksum and the payload is "{}", so size - 6 is the opening
  // brace. The lengths and the prelude checksum stay right, and the damage is found only once the
  // whole message has arrived.
  bad[bad.size() - 6] ^= 0x01;  // payload byte: message checksum fails

  Collector c;
  EventStreamDecoder d(&c);
  EXPECT_TRUE(d.Pump(goodBytes));
  // A good message follows the bad one in the same call. It must not come out: after an error the
  // decoder does not look for the next message.
  std::vector<uint8_t> stream = bad;
  stream.insert(stream.end(), goodBytes.begin(), goodBytes.end());
  EXPECT_FALSE(d.Pump(stream));
  EXPECT_FALSE(d.Pump(goodBytes));
  EXPECT_FALSE(d.Pump(goodBytes.data(), 3));
  EXPECT_TRUE(d.Failed());
  EXPECT_EQ(d.Error(), DecodeError::MessageChecksumMismatch);
  // Only the message from before the damage. The later calls added neither a message nor a second
  // error.
  EXPECT_EQ(c.messages.size(), 1u);
  ASSERT_EQ(c.errors.size(), 1u);

  // Reset clears the failure and the decoder can be used again. The collector keeps what it had,
  // so the count goes from 1 to 2.
  d.Reset();
  EXPECT_TRUE(d.Pump(goodBytes));
  EXPECT_EQ(c.messages.size(), 2u);
}

TEST(EventStreamDecoder, HandsOutEveryMessageWhereverTheStreamIsCut) {
  std::vector<Message> sent;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 4; ++i) {
    Message m;
    m.InsertHeader(":message-type", HeaderValue::String("event"));
    m.InsertHeader("n", HeaderValue::Int32(i));
    m.InsertHeader("t", HeaderValue::Timestamp(1700000000000LL + i));
    // Payloads of 0, 37, 74 and 111 bytes, so an empty one is among them and message boundaries
    // fall at uneven offsets.
    m.SetPayload(std::string(static_cast<size_t>(i * 37), static_cast<char>('a' + i)));
    std::vector<uint8_t> one;
    ASSERT_TRUE(EncodeMessage(m, one));
    stream.insert(stream.end(), one.begin(), one.end());
    sent.push_back(m);
  }
  // Two cuts make three pieces. The first cut visits each position; the second advances by 7 to
  // keep the number of runs down. Where a is 0 or b equals a, a piece is empty, so Pump has to
  // accept a length of zero.
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); b += 7) {
      Collector c;
      EventStreamDecoder d(&c);
      ASSERT_TRUE(d.Pump(stream.data(), a));
      ASSERT_TRUE(d.Pump(stream.data() + a, b - a));
      ASSERT_TRUE(d.Pump(stream.data() + b, stream.size() - b));
      ASSERT_EQ(c.messages.size(), sent.size()) << "cuts at " << a << " and " << b;
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(c.messages[i] == sent[i]) << i;
      EXPECT_EQ(d.Buffered(), 0u);
    }
  }
}

TEST(EventStreamEncoder, RefusesWhatCannotBeEncoded) {
  struct Case {
    const char *what;
    Message message;
  };
  std::vector<Case> cases;
  {
    Message m;
    // The length of a name is stored in one byte, so 256 is the first length that does not fit.
    m.InsertHeader(std::string(256, 'n'), HeaderValue::Bool(true));
    cases.push_back({"name over 255 bytes", m});
  }
  {
    Message m;
    // One more than a two-byte length can express.
    m.InsertHeader("v", HeaderValue::Bytes(std::vector<uint8_t>(65536, 1)));
    cases.push_back({"value over 65535 bytes", m});
  }
  {
    Message m;
    // Each value is within its own limit; only the sum of 180000 bytes exceeds the 131072 allowed
    // for all headers.
    for (int i = 0; i < 3; ++i) {
      m.AppendHeader("h" + std::to_string(i), HeaderValue::Bytes(std::vector<uint8_t>(60000, 1)));
    }
    cases.push_back({"headers over 128 KiB", m});
  }
  {
    Message m;
    // With the 16 fixed bytes this comes to one byte over 16 MiB; the payload further down is one
    // byte smaller and passes.
    m.SetPayload(std::vector<uint8_t>(16 * 1024 * 1024 - 15, 0));
    cases.push_back({"message over 16 MiB", m});
  }
  for (const auto &c : cases) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(EncodeMessage(c.message, out)) << c.what;
  }
  // The largest message allowed encodes and decodes.
  Message big;
  big.SetPayload(std::vector<uint8_t>(16 * 1024 * 1024 - 16, 7));
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeMessage(big, out));
  EXPECT_EQ(out.size(), 16u * 1024 * 1024);
  Collector c = DecodeAll(out, Feed::Whole);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].GetPayload().size(), big.GetPayload().size());
}

TEST(EventStreamMessage, HeaderAccessors) {
  Message m;
  m.InsertHeader("a", HeaderValue::String("1"));
  m.InsertHeader("b", HeaderValue::Int16(-2));
  m.InsertHeader("a", HeaderValue::String("3"));  // replaces, keeps position
  ASSERT_EQ(m.GetHeaders().size(), 2u);
  EXPECT_EQ(m.GetHeaders()[0].first, "a");
  EXPECT_EQ(m.GetStringHeader("a"), "3");
  // A header of another type reads as empty text, so this accessor cannot tell it from an empty
  // string.
  EXPECT_EQ(m.GetStringHeader("b"), "");  // not a string
  EXPECT_EQ(m.GetHeader("b")->GetInteger(), -2);
  // A missing header gives a null pointer, which callers have to check before they dereference it.
  EXPECT_EQ(m.GetHeader("c"), nullptr);
}

}  // namespace
