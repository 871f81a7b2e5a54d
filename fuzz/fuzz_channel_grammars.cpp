// A client's DEFINE-GRAMMAR and RECOGNIZE as the channel reads them: the request is written as MRCP
// text around the input (Content-Type picked by the first byte, Vendor-Specific-Parameters and the
// body from the rest), parsed by the host codec, and handed to a fresh channel's grammar and
// parameter parsers. A RECOGNIZE finds one session grammar defined before it.
//
// Input: control byte, Vendor-Specific-Parameters value up to the first NUL, then the body.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OvsLexChannel.h"
#include "OvsLexEngine.h"
#include "fuzz_target.h"
#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/apt_log.h"
#include "orvaneserver/mrcp_codec.h"

namespace {

// Engines that differ in the settings the grammar parsers read.
const char *const kConfigs[] = {
    "<ovslex><streaming-recognition/></ovslex>",
    "<ovslex><streaming-recognition skip-unsupported-grammars=\"false\"/></ovslex>",
    "<ovslex><streaming-recognition grammar-param-separator=\"&amp;\" accept-srgs=\"false\"/></ovslex>",
    ("<ovslex><streaming-recognition skip-unsupported-grammars=\"false\" grammar-param-separator=\",\""
     " transcription-grammar=\"dictation\"/></ovslex>"),
};
constexpr size_t kEngines = sizeof(kConfigs) / sizeof(kConfigs[0]);

const char *const kContentTypes[] = {
    "text/uri-list",        "text/grammar-ref-list",   "application/xml",
    "application/srgs+xml", "application/grammar+xml", nullptr,
    "text/plain",           "text/uri-list",
};

constexpr char kDataDir[] = "/nonexistent/ovslex-fuzz/data";

LEX::Engine *g_engines[kEngines];
mrcp_engine_t g_host_engine;
LEX::SpeechContextMap *g_contexts = nullptr;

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

mrcp_message_t *Parse(const std::string &text, apr_pool_t *pool) {
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(text.data(), text.size(), pool, &size);
  mrcp_message_t *message = nullptr;
  mrcp_codec_error_t error;
  if (!filled || !mrcp_message_parse(filled, size, pool, &message, nullptr, &error)) return nullptr;
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apt_dir_layout_t *layout = apt_dir_layout_create(pool);
  apt_dir_layout_path_set(layout, APT_LAYOUT_DATA_DIR, kDataDir, pool);
  g_host_engine.dir_layout = layout;
  g_host_engine.pool = pool;
  for (size_t i = 0; i < kEngines; ++i) {
    g_engines[i] = new LEX::Engine("fuzz");
    apr_xml_doc *doc = LEX::Channel::ParseXmlDocument(kConfigs[i], std::strlen(kConfigs[i]), pool);
    if (!doc || !g_engines[i]->LoadDocument("ovslex", doc, pool)) abort();
    g_engines[i]->SetHostEngine(&g_host_engine);
  }
  static const char kContext[] =
      "<speech-context id=\"yes-no\"><phrase>yes</phrase><phrase>no</phrase></speech-context>";
  apr_xml_doc *doc = LEX::Channel::ParseXmlDocument(kContext, sizeof(kContext) - 1, pool);
  auto *context = new LEX::SpeechContext();
  if (!doc || !context->Load(doc->root, pool)) abort();
  g_contexts = new LEX::SpeechContextMap{{context->GetId(), context}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const bool recognize = control & 1;
  const char *content_type = kContentTypes[(control >> 1) & 7];
  LEX::Engine *engine = g_engines[(control >> 4) % kEngines];
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const size_t rest_size = size - 1;
  const char *nul = static_cast<const char *>(std::memchr(rest, '\0', rest_size));
  std::string vsp = nul ? std::string(rest, nul) : std::string();
  for (char &c : vsp)
    if (c == '\r' || c == '\n') c = ' ';
  const char *body = nul ? nul + 1 : rest;
  const size_t body_size = rest_size - static_cast<size_t>(body - rest);

  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  mrcp_engine_channel_t host_channel;
  std::memset(&host_channel, 0, sizeof(host_channel));
  host_channel.id = "32AECB23433801";
  host_channel.mrcp_version = MRCP_VERSION_2;
  host_channel.pool = pool;
  host_channel.engine = &g_host_engine;
  {
    LEX::Channel channel(engine);
    channel.SetHostChannel(&host_channel);
    channel.SetSpeechContexts(g_contexts);
    const char *method = recognize ? "RECOGNIZE" : "DEFINE-GRAMMAR";
    mrcp_message_t *request = Parse(Request(method, content_type, vsp, body, body_size), pool);
    if (!request) request = Parse(Request(method, content_type, std::string(), body, body_size), pool);
    if (request && !recognize) {
      channel.DefineGrammar(request, mrcp_response_create(request, pool));
      // One Content-Id, so at most one grammar, stored under the id without its brackets.
      if (channel.GetGrammars().size() > 1) abort();
      for (const auto &entry : channel.GetGrammars())
        if (entry.first != "g1@fuzz" || !entry.second || entry.second->id != entry.first) abort();
    } else if (request) {
      static const char kDefine[] = "builtin:speech/transcribe?alias=a;bot-name=b";
      mrcp_message_t *define = Parse(
          Request("DEFINE-GRAMMAR", "text/uri-list", std::string(), kDefine, sizeof(kDefine) - 1), pool);
      if (!define) abort();
      channel.DefineGrammar(define, mrcp_response_create(define, pool));
      LEX::RdrManager::RecognitionDetails &details = channel.GetRecognitionDetails();
      if (channel.SetActiveGrammar(request) == MRCP_STATUS_CODE_SUCCESS) {
        const LEX::GrammarRef *speech = channel.GetActiveSpeechGrammar();
        const LEX::GrammarRef *dtmf = channel.GetActiveDtmfGrammar();
        if (dtmf && dtmf->category != LEX::GrammarRef::Category::Dtmf) abort();
        if (speech && speech == dtmf) abort();
        const mrcp_generic_header_t *generic = mrcp_generic_header_get(request);
        if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS))
          channel.ParseVendorSpecificParameters(generic->vendor_specific_params, details, pool);
        if (LEX::GrammarRef *g = channel.GetActiveSpeechGrammar())
          channel.SetGrammarParameters(g->params, details);
        if (LEX::GrammarRef *g = channel.GetActiveDtmfGrammar())
          channel.SetGrammarParameters(g->params, details);
        // A credentials file named by the request stays inside the data folder, or is dropped.
        const std::string &file = details.profile.credentials_file;
        if (!file.empty() && file.compare(0, sizeof(kDataDir), std::string(kDataDir) + "/") != 0) abort();
      }
    }
  }
  apr_pool_destroy(pool);
  return 0;
}
