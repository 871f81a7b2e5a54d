// Arbitrary text as the JSON of each event Lex sends. The scanner must give what the DOM route it
// replaced gives (the same verdict, the same value member by member); what parses must write back to
// JSON that parses to the same value, and writing twice gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/orvaws/LexJsonOracle.h"
#include "fuzz_target.h"
#include "orvaws/OrvAwsLexModel.h"

namespace {

template <class T>
void Check(const std::string &text) {
  const std::string diff = orv_test::CompareWithOracle<T>(text);
  if (!diff.empty()) {
    std::fprintf(stderr, "scanner and DOM route disagree: %s\n", diff.c_str());
    abort();
  }
  T first;
  if (!OrvAws::Lex::FromJsonText(text, first)) return;
  const std::string once = OrvAws::Lex::ToJsonText(first);
  T second;
  if (!OrvAws::Lex::FromJsonText(once, second)) abort();
  if (OrvAws::Lex::ToJsonText(second) != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  Check<OrvAws::Lex::IntentResultEvent>(text);
  Check<OrvAws::Lex::TranscriptEvent>(text);
  Check<OrvAws::Lex::TextResponseEvent>(text);
  Check<OrvAws::Lex::AudioResponseEvent>(text);
  Check<OrvAws::Lex::PlaybackInterruptionEvent>(text);
  Check<OrvAws::Lex::ConfigurationEvent>(text);
  return 0;
}
