// The grammar parsers a client reaches, fed directly: a builtin grammar URI with its parameters
// (and the "<uri>" form of grammar reference lists), an SRGS document, a speech-context document.
// The first byte picks the parser and, for URIs, the parameter separator.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "OvsGrammar.h"
#include "OvsGrammarBody.h"
#include "fuzz_target.h"
#include "orvaneserver/apt_log.h"

namespace {

LEX::SpeechContextMap *g_contexts = nullptr;

void CheckPhrases(const LEX::SpeechContext &context) {
  for (const auto &phrase : context.GetPhrases()) {
    bool complete = false;
    std::string tag;
    if (!context.FindPhrase(phrase.first, complete) || !context.FindPhrase(phrase.first, tag)) abort();
    if (tag != phrase.second) abort();
  }
}

void FuzzBuiltinUri(const uint8_t *data, size_t size, uint8_t control) {
  static const char kSeparators[] = {';', '&', ',', '|'};
  const char separator = kSeparators[control & 3];
  // The stream is read in place, so it gets a buffer of its own (writable, exactly the input's size).
  std::string text(reinterpret_cast<const char *>(data), size);
  apt_text_stream_t stream;
  apt_text_stream_init(&stream, &text[0], text.size());
  if (control & 4) LEX::GrammarRef::UnquoteGrammarUri(&stream);
  if (stream.pos > stream.end || stream.end > stream.text.buf + text.size()) abort();
  LEX::GrammarRef::Category category = LEX::GrammarRef::Category::None;
  std::string type, name;
  LEX::GrammarParams params;
  if (LEX::GrammarRef::ReadBuiltinGrammar(&stream, category, type, name, params, separator, nullptr)) {
    if (name.empty() || category == LEX::GrammarRef::Category::None) abort();
    for (const auto &param : params)
      if (param.first.empty()) abort();
    LEX::DtmfContext dtmf;
    dtmf.SetParams(params);
  }
  LEX::GrammarRef::SessionGrammarId(text);
}

void FuzzDocument(const uint8_t *data, size_t size, bool srgs) {
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_xml_doc *doc = LEX::ParseXmlBody(reinterpret_cast<const char *>(data), size, pool);
  if (doc) {
    if (srgs) {
      LEX::GrammarRef ref;
      ref.id = "fuzz";
      if (ref.LoadSrgsGrammar(doc->root, *g_contexts, "transcribe")) {
        if (ref.category == LEX::GrammarRef::Category::None) abort();
        if (ref.speech_context) CheckPhrases(*ref.speech_context);
      }
    } else {
      LEX::SpeechContext context;
      if (context.Load(doc->root, pool) && context.GetId().empty()) abort();
      CheckPhrases(context);
    }
  }
  apr_pool_destroy(pool);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  // A configured context that SRGS documents may name as a builtin scope; it lives for the process.
  static const char kContext[] =
      "<speech-context id=\"yes-no\" scope=\"strict\"><phrase>yes</phrase><phrase tag=\"n\">no</phrase>"
      "</speech-context>";
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_xml_doc *doc = LEX::ParseXmlBody(kContext, sizeof(kContext) - 1, pool);
  auto *context = new LEX::SpeechContext();
  if (!doc || !context->Load(doc->root, pool)) abort();
  g_contexts = new LEX::SpeechContextMap{{context->GetId(), context}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  switch ((control >> 4) % 3) {
    case 0:
      FuzzBuiltinUri(data + 1, size - 1, control);
      break;
    case 1:
      FuzzDocument(data + 1, size - 1, true);
      break;
    default:
      FuzzDocument(data + 1, size - 1, false);
      break;
  }
  return 0;
}
