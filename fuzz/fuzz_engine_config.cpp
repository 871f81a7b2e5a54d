// Arbitrary text as the plug-in's configuration document: parsed as the engine parses its file,
// loaded into a fresh engine (every element and the settings it feeds: recognition, results,
// speech contexts, archives, monitoring, detector) and checked against a folder layout; the same text
// through the offline checker, whose positions come from scanning the raw start tags.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "OvsGrammarBody.h"
#include "OvsLexConfigCheck.h"
#include "OvsLexEngine.h"
#include "fuzz_target.h"
#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/apt_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_xml_doc *doc = LEX::ParseXmlBody(reinterpret_cast<const char *>(data), size, pool);
  if (doc) {
    LEX::Engine engine("fuzz");
    if (engine.LoadDocument("ovslex", doc, pool)) {
      const apt_dir_layout_t *layout = apt_default_dir_layout_create("/nonexistent/ovslex-fuzz", pool);
      engine.ValidateConfig(layout, pool);
      for (const auto &entry : engine.GetSpeechContexts()) {
        if (!entry.second || entry.second->GetId() != entry.first || !entry.second->IsLoadedFromConfig())
          abort();
      }
    }
  }
  apr_pool_destroy(pool);
  LEX::ConfigCheckOptions options;
  options.data_dir = "/nonexistent/ovslex-fuzz/data";
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (const LEX::ConfigFinding &finding : LEX::CheckConfigText(text, options)) {
    if (finding.line == 0 || finding.column == 0 || finding.message.empty()) abort();
  }
  return 0;
}
