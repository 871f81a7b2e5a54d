/*
 * Turns configuration text into values and log-ready strings; the one shared variable is the log
 * source, null until assigned elsewhere.
 */
#include "OvsLexUtil.h"

#include <strings.h>

#include <cstring>

#include "orvaws/OrvAwsRedact.h"

apt_log_source_t *LEX_PLUGIN = nullptr;

namespace LEX {

namespace {

// strncasecmp stops at the terminator of text, so a match tried near the end never reads past it.
bool ContainsNoCase(const char *text, const char *word) {
  const size_t word_len = std::strlen(word);
  for (const char *p = text; *p; ++p) {
    if (strncasecmp(p, word, word_len) == 0) return true;
  }
  return false;
}

}  // namespace

bool ParseBooleanString(const char *text, bool &value) {
  if (!text) return false;
  if (std::strcmp(text, "true") == 0) {
    value = true;
    return true;
  }
  if (std::strcmp(text, "false") == 0) {
    value = false;
    return true;
  }
  return false;
}

bool IsSecretAttribute(const char *name) {
  if (!name) return false;
  return ContainsNoCase(name, "password") || ContainsNoCase(name, "secret");
}

// The name is tested first, so a secret attribute with a NULL value still shows the mask.
std::string LoggableAttributeValue(const char *name, const char *value) {
  if (IsSecretAttribute(name)) return "********";
  return value ? OrvAws::MaskUriUserInfo(value) : std::string();
}

}  // namespace LEX
