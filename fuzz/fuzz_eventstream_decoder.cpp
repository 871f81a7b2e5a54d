// Feeds arbitrary bytes to the event-stream decoder and the Lex event handler, cut into pieces
// chosen by the input itself, and checks what the decoder promises: the same messages whatever the
// cuts, at most one error, and every message it hands out encodes back to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eventstream_input.h"
#include "fuzz_target.h"
#include "orvaws/OrvAwsCrypto.h"
#include "orvaws/OrvAwsEventStream.h"
#include "orvaws/OrvAwsLexStream.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawSize) {
  std::vector<uint8_t> input;
  size_t step = 1;
  if (!OrvFuzz::EventStreamInput(raw, rawSize, input, step)) return 0;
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
