// Feeds arbitrary bytes to the event-stream decoder and the Lex event handler, cut into pieces
// chosen by the input itself, and checks what the decoder promises: the same messages whatever the
// cuts, at most one error, and every message it hands out encodes back to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "OrvAwsCrypto.h"
#include "OrvAwsEventStream.h"
#include "OrvAwsLexStream.h"

namespace {

struct Collector : OrvAws::EventStreamHandler {
  std::vector<OrvAws::Message> messages;
  int errors = 0;
  OrvAws::Lex::StartConversationHandler lex;
  void OnMessage(OrvAws::Message &&m) override {
    OrvAws::Message copy = m;
    lex.OnMessage(std::move(copy));
    messages.push_back(std::move(m));
  }
  void OnDecodeError(OrvAws::DecodeError e) override {
    ++errors;
    lex.OnDecodeError(e);
  }
};

}  // namespace

// Random bytes almost never carry valid preludes and checksums. With the control byte's top bit set
// the input describes messages instead, and gets them framed correctly: each is a flags byte, the
// headers' and the payload's lengths (16 bits each, cut to what is left) and their bytes. The flags
// may still spoil one field (either checksum, either length), so the checks behind a valid prelude are
// reached with headers and payloads that the mutations shape.
static std::vector<uint8_t> Framed(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  auto put = [&out](size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  };
  size_t pos = 0;
  while (pos + 5 <= size) {
    const uint8_t flags = data[pos];
    size_t headers = size_t(data[pos + 1]) << 8 | data[pos + 2];
    size_t payload = size_t(data[pos + 3]) << 8 | data[pos + 4];
    pos += 5;
    headers = std::min(headers, size - pos);
    payload = std::min(payload, size - pos - headers);
    const size_t start = out.size();
    const size_t total = 16 + headers + payload;
    out.resize(start + 12);
    put(start, static_cast<uint32_t>(total));
    put(start + 4, static_cast<uint32_t>(headers));
    if (flags & 0x04) put(start, static_cast<uint32_t>(total + (flags >> 4) - 8));
    if (flags & 0x08) put(start + 4, static_cast<uint32_t>(headers + (flags >> 4) - 8));
    put(start + 8, OrvAws::Crc32(0, out.data() + start, 8) ^ (flags & 0x01));
    out.insert(out.end(), data + pos, data + pos + headers + payload);
    pos += headers + payload;
    out.resize(out.size() + 4);
    put(out.size() - 4, OrvAws::Crc32(0, out.data() + start, out.size() - 4 - start) ^ ((flags >> 1) & 1));
  }
  out.insert(out.end(), data + pos, data + size);  // a trailing piece of a message
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawSize) {
  if (rawSize < 1) return 0;
  const size_t step = 1 + (raw[0] & 0x7f) % 61;
  std::vector<uint8_t> input =
      raw[0] & 0x80 ? Framed(raw + 1, rawSize - 1) : std::vector<uint8_t>(raw + 1, raw + rawSize);
  const uint8_t *data = input.data();
  const size_t size = input.size();

  Collector whole;
  OrvAws::EventStreamDecoder a(&whole);
  a.Pump(data, size);

  Collector pieces;
  OrvAws::EventStreamDecoder b(&pieces);
  for (size_t off = 0; off < size; off += step) b.Pump(data + off, size - off < step ? size - off : step);

  if (whole.errors > 1 || pieces.errors > 1) abort();
  if (whole.messages.size() != pieces.messages.size() || whole.errors != pieces.errors) abort();
  size_t offset = 0;
  for (size_t i = 0; i < whole.messages.size(); ++i) {
    if (!(whole.messages[i] == pieces.messages[i])) abort();
    std::vector<uint8_t> bytes;
    if (!OrvAws::EncodeMessage(whole.messages[i], bytes)) abort();
    if (offset + bytes.size() > size || !std::equal(bytes.begin(), bytes.end(), data + offset)) abort();
    offset += bytes.size();
  }
  return 0;
}
