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

// Random bytes almost never carry valid checksums; with the control byte's top bit set the input
// gets correct ones, so the length checks and the header parser behind them are reached too.
std::vector<uint8_t> WithChecksums(const uint8_t *data, size_t size) {
  std::vector<uint8_t> v(data, data + size);
  auto put = [&v](size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  };
  if (v.size() >= 12) put(8, OrvAws::Crc32(0, v.data(), 8));
  if (v.size() >= 16) {
    size_t total = size_t(v[0]) << 24 | size_t(v[1]) << 16 | size_t(v[2]) << 8 | v[3];
    if (total >= 16 && total <= v.size()) put(total - 4, OrvAws::Crc32(0, v.data(), total - 4));
  }
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawSize) {
  if (rawSize < 1) return 0;
  const size_t step = 1 + (raw[0] & 0x7f) % 61;
  std::vector<uint8_t> input =
      raw[0] & 0x80 ? WithChecksums(raw + 1, rawSize - 1) : std::vector<uint8_t>(raw + 1, raw + rawSize);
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
