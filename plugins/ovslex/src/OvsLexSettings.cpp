#include "OvsLexSettings.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

namespace {

constexpr char kLexParamPrefix[] = "x-amz-lex";
constexpr char kLexCustomParamPrefix[] = "lex.";

// Any thread pool size outside this range falls back to one thread.
constexpr int64_t kMinThreadPoolSize = 1;
constexpr int64_t kMaxThreadPoolSize = 10;

bool NameIs(const char *name, const char *expected) {
  return strcasecmp(name, expected) == 0;
}

bool StartsWith(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void WarnBoolean(const apr_xml_attr *attr) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
          attr->value, attr->name);
}

void WarnValue(const apr_xml_attr *attr) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Attribute <%s>", attr->value,
          attr->name);
}

void LoadBoolean(const apr_xml_attr *attr, bool &field) {
  if (!ParseBooleanString(attr->value, field)) WarnBoolean(attr);
}

// One attribute of `streaming-recognition` that maps to a field of one of the two records.
struct StreamingAttribute {
  const char *name;
  void (*apply)(const apr_xml_attr *attr, StreamingRecogSettings &settings, ProfileDescriptor &profile);
};

#define OVSLEX_BOOL_ATTR(attr_name, field)                                                 \
  {                                                                                        \
    attr_name, [](const apr_xml_attr *a, StreamingRecogSettings &s, ProfileDescriptor &) { \
      LoadBoolean(a, s.field);                                                             \
    }                                                                                      \
  }
#define OVSLEX_INT_ATTR(attr_name, field)                                                  \
  {                                                                                        \
    attr_name, [](const apr_xml_attr *a, StreamingRecogSettings &s, ProfileDescriptor &) { \
      s.field = ParseLeadingDecimal(a->value);                                             \
    }                                                                                      \
  }
#define OVSLEX_STRING_ATTR(attr_name, field)                                                              \
  {                                                                                                       \
    attr_name,                                                                                            \
        [](const apr_xml_attr *a, StreamingRecogSettings &s, ProfileDescriptor &) { s.field = a->value; } \
  }
#define OVSLEX_PROFILE_STRING_ATTR(attr_name, field)                                                      \
  {                                                                                                       \
    attr_name,                                                                                            \
        [](const apr_xml_attr *a, StreamingRecogSettings &, ProfileDescriptor &p) { p.field = a->value; } \
  }

// Matched in this order; the first name that matches is applied.
const StreamingAttribute kStreamingAttributes[] = {
    OVSLEX_BOOL_ATTR("single-utterance", single_utterance),
    OVSLEX_BOOL_ATTR("interim-results", interim_results),
    OVSLEX_INT_ATTR("max-alternatives", max_alternatives),
    OVSLEX_BOOL_ATTR("alternatives-below-threshold", alternatives_below_threshold),
    OVSLEX_INT_ATTR("inter-result-timeout", inter_result_timeout),
    OVSLEX_INT_ATTR("idle-timeout", idle_timeout),
    OVSLEX_STRING_ATTR("language", language),
    OVSLEX_STRING_ATTR("method", method),
    OVSLEX_STRING_ATTR("intent-name", intent_name),
    OVSLEX_STRING_ATTR("slot-name", slot_name),
    OVSLEX_STRING_ATTR("dialog-action", dialog_action),
    OVSLEX_STRING_ATTR("message", message),
    OVSLEX_STRING_ATTR("configuration", configuration),
    {"start-of-input",
     [](const apr_xml_attr *a, StreamingRecogSettings &s, ProfileDescriptor &) {
       if (strcasecmp(a->value, "service-originated") == 0) {
         s.start_of_input = StreamingRecogSettings::START_OF_INPUT_SERVICE_ORIGINATED;
       } else if (strcasecmp(a->value, "internal") == 0) {
         s.start_of_input = StreamingRecogSettings::START_OF_INPUT_INTERNAL;
       } else {
         WarnValue(a);
       }
     }},
    OVSLEX_STRING_ATTR("transcription-grammar", transcription_grammar),
    {"grammar-param-separator",
     [](const apr_xml_attr *a, StreamingRecogSettings &s, ProfileDescriptor &) {
       // An empty value has no first character; a NUL separator would silently stop grammar
       // parameters from splitting, so it is rejected like any other bad value.
       if (a->value[0] == '\0') {
         WarnValue(a);
       } else {
         s.grammar_param_separator = a->value[0];
       }
     }},
    OVSLEX_BOOL_ATTR("accept-srgs", accept_srgs),
    OVSLEX_BOOL_ATTR("skip-unsupported-grammars", skip_unsupported_grammars),
    OVSLEX_BOOL_ATTR("skip-empty-results", skip_empty_results),
    OVSLEX_BOOL_ATTR("generate-output-audio", generate_output_audio),
    OVSLEX_BOOL_ATTR("send-disconnect", send_disconnect),
    OVSLEX_BOOL_ATTR("send-playback-complete", send_playback_complete),
    {"thread-pool-size",
     [](const apr_xml_attr *a, StreamingRecogSettings &, ProfileDescriptor &p) {
       const int64_t size = ParseLeadingDecimal(a->value);
       p.thread_pool_size = (size < kMinThreadPoolSize || size > kMaxThreadPoolSize) ? 1 : size;
     }},
    OVSLEX_PROFILE_STRING_ATTR("region", region),
    OVSLEX_STRING_ATTR("bot-name", bot_name),
    OVSLEX_STRING_ATTR("alias", alias),
    OVSLEX_STRING_ATTR("output-audio-format", output_audio_format),
    OVSLEX_STRING_ATTR("input-audio-format", input_audio_format),
    OVSLEX_STRING_ATTR("timezone", timezone),
    OVSLEX_PROFILE_STRING_ATTR("proxy-host", proxy_host),
    {"proxy-port",
     [](const apr_xml_attr *a, StreamingRecogSettings &, ProfileDescriptor &p) {
       p.proxy_port = static_cast<uint16_t>(ParseLeadingDecimal(a->value));
     }},
    OVSLEX_PROFILE_STRING_ATTR("proxy-username", proxy_username),
    OVSLEX_PROFILE_STRING_ATTR("proxy-password", proxy_password),
    OVSLEX_PROFILE_STRING_ATTR("proxy-scheme", proxy_scheme),
    OVSLEX_BOOL_ATTR("debug-logging", debug_logging),
    OVSLEX_STRING_ATTR("platform-tag", platform_tag),
};

#undef OVSLEX_BOOL_ATTR
#undef OVSLEX_INT_ATTR
#undef OVSLEX_STRING_ATTR
#undef OVSLEX_PROFILE_STRING_ATTR

}  // namespace

std::vector<const apr_xml_attr *> AttributesInDocumentOrder(const apr_xml_elem *element) {
  std::vector<const apr_xml_attr *> attrs;
  if (!element) return attrs;
  for (const apr_xml_attr *attr = element->attr; attr; attr = attr->next) attrs.push_back(attr);
  std::reverse(attrs.begin(), attrs.end());
  return attrs;
}

int64_t ParseLeadingDecimal(const char *text) {
  return text ? std::strtoll(text, nullptr, 10) : 0;
}

bool ProfileDescriptor::ParseCredentialsProviderType(const char *text) {
  if (text && std::strcmp(text, "custom") == 0) {
    provider_type = CREDENTIALS_PROVIDER_CUSTOM;
  } else if (text && std::strcmp(text, "default") == 0) {
    provider_type = CREDENTIALS_PROVIDER_DEFAULT;
  } else if (text && std::strcmp(text, "sts") == 0) {
    provider_type = CREDENTIALS_PROVIDER_STS;
  } else {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Credentials Provider [%s]",
            text ? text : "");
    return false;
  }
  return true;
}

bool StreamingRecogSettings::Load(const apr_xml_elem *element, ProfileDescriptor &profile) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Streaming Recognition Attribute: %s = %s",
            attr->name, LoggableAttributeValue(attr->name, attr->value));
    const StreamingAttribute *match = nullptr;
    for (const StreamingAttribute &candidate : kStreamingAttributes) {
      if (NameIs(attr->name, candidate.name)) {
        match = &candidate;
        break;
      }
    }
    if (match) {
      match->apply(attr, *this, profile);
    } else if (IsValidLexParam(attr->name)) {
      if (!SetLexParam(attr->name, attr->value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Param [%s, %s]", attr->name,
                LoggableAttributeValue(attr->name, attr->value));
      }
    } else if (IsValidLexCustomParam(attr->name)) {
      if (!SetLexCustomParam(attr->name, attr->value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Custom Param [%s, %s]",
                attr->name, LoggableAttributeValue(attr->name, attr->value));
      }
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Streaming Recognition Attribute <%s>",
              attr->name);
    }
  }
  return true;
}

bool StreamingRecogSettings::IsValidLexParam(const char *name) {
  return StartsWith(name, kLexParamPrefix);
}

bool StreamingRecogSettings::IsValidLexCustomParam(const char *name) {
  return StartsWith(name, kLexCustomParamPrefix);
}

bool StreamingRecogSettings::SetLexParam(const char *name, const char *value) {
  if (!IsValidLexParam(name) || !value) return false;
  std::string key(name);
  std::replace(key.begin(), key.end(), '.', ':');
  lex_params[key] = value;
  return true;
}

bool StreamingRecogSettings::SetLexCustomParam(const char *name, const char *value) {
  if (!IsValidLexCustomParam(name) || !value) return false;
  lex_params[std::string(name + std::strlen(kLexCustomParamPrefix))] = value;
  return true;
}

bool ResultsSettings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Results Attribute: %s = %s", attr->name,
            LoggableAttributeValue(attr->name, attr->value));
    const char *name = attr->name;
    if (NameIs(name, "skip-empty-elemnets")) {
      LoadBoolean(attr, skip_empty_elements);
    } else if (NameIs(name, "replace-dots")) {
      LoadBoolean(attr, replace_dots);
    } else if (NameIs(name, "replace-dashes")) {
      LoadBoolean(attr, replace_dashes);
    } else if (NameIs(name, "replace-new-lines")) {
      LoadBoolean(attr, replace_new_lines);
    } else if (NameIs(name, "indent")) {
      indent = static_cast<int32_t>(ParseLeadingDecimal(attr->value));
    } else if (NameIs(name, "format")) {
      if (!ParseFormat(attr->value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Format Attribute <%s>",
                attr->value, attr->name);
      }
    } else if (NameIs(name, "confidence-format")) {
      if (!ParseConfidenceFormat(attr->value)) WarnValue(attr);
    } else if (NameIs(name, "tag-format")) {
      if (!ParseTagFormat(attr->value)) WarnValue(attr);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Results Attribute <%s>", attr->name);
    }
  }
  return true;
}

bool ResultsSettings::ParseFormat(const char *text) {
  if (!text) return false;
  if (std::strcmp(text, "standard") == 0) {
    format = FORMAT_STANDARD;
  } else if (std::strcmp(text, "json") == 0) {
    format = FORMAT_JSON;
  } else {
    return false;
  }
  return true;
}

bool ResultsSettings::ParseTagFormat(const char *text) {
  struct TagFormat {
    const char *text;
    bool swi;
    bool json;
  };
  static const TagFormat kTagFormats[] = {
      {"semantics/xml", false, false},
      {"swi-semantics/xml", true, false},
      {"semantics/json", false, true},
      {"swi-semantics/json", true, true},
  };
  if (!text) return false;
  for (const TagFormat &candidate : kTagFormats) {
    if (std::strcmp(text, candidate.text) == 0) {
      tag_format_swi = candidate.swi;
      tag_format_json = candidate.json;
      return true;
    }
  }
  return false;
}

bool ResultsSettings::ParseConfidenceFormat(const char *text) {
  if (!text) return false;
  if (std::strcmp(text, "auto") == 0) {
    confidence_format = CONFIDENCE_FORMAT_AUTO;
  } else if (std::strcmp(text, "mrcpv1") == 0) {
    confidence_format = CONFIDENCE_FORMAT_MRCPV1;
  } else if (std::strcmp(text, "mrcpv2") == 0) {
    confidence_format = CONFIDENCE_FORMAT_MRCPV2;
  } else {
    return false;
  }
  return true;
}

}  // namespace LEX
