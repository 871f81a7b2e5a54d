// A client's DEFINE-GRAMMAR and RECOGNIZE as the channel reads them: the request is written as MRCP
// text around the input (Content-Type picked by the first byte, Vendor-Specific-Parameters and the
// body from the rest) and parsed by the host codec; its body then goes through the grammar body
// readers and its parameters (the header's and the builtin URIs') through the request parameter
// reader, with the settings the first byte picks. A RECOGNIZE reads "session:" references as well.
//
// Input: control byte, Vendor-Specific-Parameters value up to the first NUL, then the body.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OvsGrammarBody.h"
#include "OvsLexEngine.h"
#include "OvsRequestParams.h"
#include "fuzz_target.h"
#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/apt_log.h"
#include "orvaneserver/mrcp_codec.h"

namespace {

// The settings the readers take, as the engine configurations that differ in them would give them.
struct Settings {
  // Splits the parameters in a grammar list's URIs; handed to ParseGrammarList.
  char separator;
  // Tells ClassifyGrammarBody whether SRGS bodies are accepted.
  bool accept_srgs;
  // The one name a builtin speech grammar may have without a speech context, as CheckRef enforces.
  const char *transcription_grammar;
};
// Picked by the control byte's upper half modulo 4, so 0x20 gives row 2, with '&' and no SRGS. The
// first row appears twice and so gets half of the control values.
const Settings kSettings[] = {
    {';', true, "transcribe"},
    {';', true, "transcribe"},
    {'&', false, "transcribe"},
    {',', true, "dictation"},
};
constexpr size_t kSettingsCount = sizeof(kSettings) / sizeof(kSettings[0]);

// Indexed by three bits without a bounds check, so the table must keep eight entries. The null one
// leaves the Content-Type header out.
const char *const kContentTypes[] = {
    "text/uri-list",        "text/grammar-ref-list",   "application/xml",
    "application/srgs+xml", "application/grammar+xml", nullptr,
    "text/plain",           "text/uri-list",
};

// An array and not a pointer, because ApplyParameter relies on its sizeof.
constexpr char kDataDir[] = "/nonexistent/ovslex-fuzz/data";

// Checks where a client's credentials file may point (the one reader with engine state).
LEX::Engine *g_engine = nullptr;
// Static storage, so the fields LLVMFuzzerInitialize does not set are zero, and the engine can
// keep the address.
mrcp_engine_t g_host_engine;
LEX::SpeechContextMap *g_contexts = nullptr;
LEX::SpeechContext *g_context = nullptr;

// Writes the start line with "..." where the message length belongs; Parse has the codec fill it
// in. The vsp must be free of line breaks, or it would start headers of its own. The body is
// appended by size, so NUL bytes in it survive.
std::string Request(const char *method, const char *content_type, const std::string &vsp, const char *body,
                    size_t body_size) {
  std::string text = std::string("MRCP/2.0 ... ") + method +
                     " 1\r\nChannel-Identifier: 32AECB23433801@speechrecog\r\nContent-Id: <g1@fuzz>\r\n";
  if (content_type) text += std::string("Content-Type: ") + content_type + "\r\n";
  if (!vsp.empty()) text += "Vendor-Specific-Parameters: " + vsp + "\r\n";
  text += "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
  text.append(body, body_size);
  return text;
}

// The message lives in the pool. Null means that the length could not be filled in or that the
// codec refused the text.
mrcp_message_t *Parse(const std::string &text, apr_pool_t *pool) {
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool, &size);
  mrcp_message_t *message = nullptr;
  mrcp_codec_error_t error;
  if (!filled || !mrcp_message_parse(filled, size, pool, &message, nullptr, &error)) return nullptr;
  return message;
}

// Applies one parameter to the record and checks the outcome; header, builtin URI and SRGS
// parameters all pass through here. Only the speech start timeout action may carry a timeout.
void ApplyParameter(const std::string &name, const std::string &value,
                    LEX::RdrManager::RecognitionDetails &record, apr_pool_t *pool) {
  const LEX::RequestParamResult result = LEX::ApplyRequestParameter(name, value, record);
  using Action = LEX::RequestParamResult::Action;
  if (result.action != Action::SpeechStartTimeout && result.timeout != 0) abort();
  if (result.action == Action::CredentialsFile) {
    // The reader has to store the path as given; judging it is left to the engine, on the next
    // line.
    if (record.profile.credentials_file != value) abort();
    if (!g_engine->ValidateCredentialsFilePath(record.profile, pool)) record.credentials_file_refused = true;
  }
  // A credentials file named by the request stays inside the data folder, or is dropped.
  const std::string &file = record.profile.credentials_file;
  // The sizeof counts the terminating NUL, which makes it the length of the folder plus the slash:
  // 29 + 1 = 30 characters compared. A sibling such as "/nonexistent/ovslex-fuzz/database"
  // therefore fails.
  if (!file.empty() && file.compare(0, sizeof(kDataDir), std::string(kDataDir) + "/") != 0) abort();
}

// The reference a reader made: stored under the request's id (a builtin one under its name), of a
// category, with the context it should have.
void CheckRef(const LEX::GrammarRef *ref, const std::string &id, const Settings &settings) {
  // A reader may refuse its input, so null is a valid outcome.
  if (!ref) return;
  if (ref->id != id) abort();
  if (ref->category == LEX::GrammarRef::Category::Dtmf) {
    if (ref->name.empty()) abort();
  } else if (ref->category != LEX::GrammarRef::Category::Speech) {
    abort();
  }
  // Compared by address: a context marked as coming from the configuration must be the one object
  // loaded at start, not a copy. Contexts without that mark pass.
  if (ref->speech_context && ref->speech_context->IsLoadedFromConfig() && ref->speech_context != g_context)
    abort();
  if (ref->ref_type == LEX::GrammarRef::RefType::Builtin &&
      ref->category == LEX::GrammarRef::Category::Speech && !ref->speech_context &&
      ref->name != settings.transcription_grammar)
    abort();
}

}  // namespace

// Runs once before the first input. The pool is never destroyed, because the directory layout and
// host engine set up here serve every later input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apt_dir_layout_t *layout = apt_dir_layout_create(pool);
  apt_dir_layout_path_set(layout, APT_LAYOUT_DATA_DIR, kDataDir, pool);
  g_host_engine.dir_layout = layout;
  g_host_engine.pool = pool;
  static const char kConfig[] = "<ovslex><streaming-recognition/></ovslex>";
  g_engine = new LEX::Engine("fuzz");
  // The size leaves out the literal's terminating NUL.
  apr_xml_doc *config = LEX::ParseXmlBody(kConfig, sizeof(kConfig) - 1, pool);
  if (!config || !g_engine->LoadDocument("ovslex", config, pool)) abort();
  g_engine->SetHostEngine(&g_host_engine);
  static const char kContext[] =
      "<speech-context id=\"yes-no\"><phrase>yes</phrase><phrase>no</phrase></speech-context>";
  apr_xml_doc *doc = LEX::ParseXmlBody(kContext, sizeof(kContext) - 1, pool);
  g_context = new LEX::SpeechContext();
  if (!doc || !g_context->Load(doc->root, pool)) abort();
  g_contexts = new LEX::SpeechContextMap{{g_context->GetId(), g_context}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // Bit 0 picks the method, bits 1 to 3 the content type and bits 4 and 5 the settings. 0x2B is a
  // RECOGNIZE without Content-Type, under settings row 2.
  const uint8_t control = data[0];
  const bool recognize = control & 1;
  const char *content_type = kContentTypes[(control >> 1) & 7];
  const Settings &settings = kSettings[(control >> 4) % kSettingsCount];
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const size_t rest_size = size - 1;
  const char *nul = static_cast<const char *>(std::memchr(rest, '\0', rest_size));
  // Without a NUL there are no parameters and all the rest is body. "a=1", NUL, "xyz" gives the
  // parameters "a=1" and a body of 7 - 4 = 3 bytes.
  std::string vsp = nul ? std::string(rest, nul) : std::string();
  // Line breaks would end the header early and let the input write further headers.
  for (char &c : vsp)
    if (c == '\r' || c == '\n') c = ' ';
  const char *body = nul ? nul + 1 : rest;
  const size_t body_size = rest_size - static_cast<size_t>(body - rest);

  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  const char *method = recognize ? "RECOGNIZE" : "DEFINE-GRAMMAR";
  mrcp_message_t *request = Parse(Request(method, content_type, vsp, body, body_size), pool);
  // If the parameters kept the message from parsing, it is tried again without them, so that the
  // body still reaches its reader.
  if (!request) request = Parse(Request(method, content_type, std::string(), body, body_size), pool);
  if (request) {
    // Must name the same Content-Id that Request writes.
    const std::string id = LEX::GrammarRef::SessionGrammarId("<g1@fuzz>");
    const LEX::GrammarBodyType type =
        LEX::ClassifyGrammarBody(content_type ? content_type : "", settings.accept_srgs);
    // One record collects the header's parameters first and then those of the grammars.
    LEX::RdrManager::RecognitionDetails record;
    const mrcp_generic_header_t *generic = mrcp_generic_header_get(request);
    if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS)) {
      for (const auto &param : LEX::ReadVendorSpecificParameters(generic->vendor_specific_params)) {
        if (param.first.empty()) abort();
        ApplyParameter(param.first, param.second, record, pool);
      }
    }
    std::unique_ptr<LEX::GrammarRef> ref;
    switch (type) {
      case LEX::GrammarBodyType::UriList:
      case LEX::GrammarBodyType::GrammarRefList: {
        const LEX::GrammarList list =
            LEX::ParseGrammarList(request->body, type == LEX::GrammarBodyType::GrammarRefList,
                                  settings.separator, recognize, "fuzz");
        if (list.entries.size() > LEX::kMaxGrammarUris) abort();
        // An oversized list has to be refused whole, not cut down to its first entries.
        if (list.error == LEX::GrammarList::Error::TooLarge && !list.entries.empty()) abort();
        for (const LEX::GrammarListEntry &entry : list.entries) {
          if (entry.kind == LEX::GrammarListEntry::Kind::Session && !recognize) abort();
          if (entry.kind != LEX::GrammarListEntry::Kind::Builtin) continue;
          if (entry.name.empty() || entry.params.size() > LEX::kMaxGrammarUriParameters + 1) abort();
          // RECOGNIZE uses a builtin under its own name, while DEFINE-GRAMMAR stores it as a
          // session grammar under the request's id.
          const std::string ref_id = recognize ? entry.name : id;
          ref = LEX::MakeBuiltinGrammar(
              entry, ref_id,
              recognize ? LEX::GrammarRef::RefType::Builtin : LEX::GrammarRef::RefType::Session, *g_contexts,
              settings.transcription_grammar, "fuzz");
          CheckRef(ref.get(), ref_id, settings);
          if (ref && ref->category != entry.category) abort();
          for (const auto &param : entry.params) ApplyParameter(param.first, param.second, record, pool);
        }
        break;
      }
      case LEX::GrammarBodyType::SpeechContext:
        ref = LEX::ParseSpeechContextGrammar(request->body, id, pool, "fuzz");
        CheckRef(ref.get(), id, settings);
        // A speech context body that is accepted must bring at least one phrase.
        if (ref && (!ref->speech_context || ref->speech_context->GetPhrases().empty())) abort();
        break;
      case LEX::GrammarBodyType::Srgs:
        ref = LEX::ParseSrgsGrammar(request->body, id, *g_contexts, settings.transcription_grammar, pool,
                                    "fuzz");
        CheckRef(ref.get(), id, settings);
        if (ref)
          for (const auto &param : ref->params) ApplyParameter(param.first, param.second, record, pool);
        break;
      case LEX::GrammarBodyType::Unsupported:
        break;
    }
  }
  // Comes last: the record and the reference went out of scope with the block above, so neither
  // outlives the pool they were built with.
  apr_pool_destroy(pool);
  return 0;
}
