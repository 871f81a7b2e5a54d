/*
 * Turns the attributes of two configuration elements into typed settings fields. Both Load methods
 * read their element through ReadAttributes, which restores document order and replaces NULL
 * values, then pass each attribute to code that parses its text and writes a field.
 * StreamingRecogSettings finds that code in a table of small apply functions, which write either
 * to the settings or to the profile passed beside them; names not in the table go to the Lex
 * parameter map if their prefix fits. ResultsSettings uses a chain of name comparisons and its own
 * parsers. Values are applied over what the records already hold, so the outcome depends on the
 * order of attributes and of Load calls.
 */
#include "OvsLexSettings.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "OvsLexUtil.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

namespace {

constexpr char kLexParamPrefix[] = "x-amz-lex";
// SetLexCustomParam cuts exactly this many characters off the name, so the test and the cut must
// go on using the same constant.
constexpr char kLexCustomParamPrefix[] = "lex.";

// Any thread pool size outside this range falls back to one thread.
constexpr int64_t kMinThreadPoolSize = 1;
constexpr int64_t kMaxThreadPoolSize = 10;

// Neither argument may be NULL, since strcasecmp reads both.
bool NameIs(const char *name, const char *expected) {
  return strcasecmp(name, expected) == 0;
}

// A text shorter than the prefix fails at its terminating NUL, so "lex" does not start with
// "lex.". A text equal to the prefix passes.
bool StartsWith(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// One attribute as the loaders see it: never a NULL value, so no branch below has to care.
struct Attr {
  // Both pointers are borrowed: they point into the parsed XML tree, or to a literal for a missing
  // value, so an Attr must not outlive the document.
  const char *name;
  const char *value;
};

void WarnBoolean(const Attr &attr) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
          attr.value, attr.name);
}

void WarnValue(const Attr &attr) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Attribute <%s>", attr.value,
          attr.name);
}

// ParseBooleanString tells by its return value whether it accepted the text; the warning is given
// here because only the attribute knows its own name.
void LoadBoolean(const Attr &attr, bool &field) {
  if (!ParseBooleanString(attr.value, field)) WarnBoolean(attr);
}

// One signature for all apply functions lets a single table hold them. Each gets both possible
// targets and leaves alone the one it does not need.
typedef void (*ApplyFn)(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &profile);

// The member pointer is a template argument, so each field gets a function of its own whose plain
// address fits ApplyFn. The field is fixed at compile time and no state has to travel with the
// table entry.
template <bool StreamingRecogSettings::*Field>
void ApplyBool(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &) {
  LoadBoolean(attr, settings.*Field);
}

// Nothing is refused here, so no warning is logged: "250ms" stores 250, and "none" stores 0 over
// the default.
template <int64_t StreamingRecogSettings::*Field>
void ApplyInt(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &) {
  settings.*Field = ParseLeadingDecimal(attr.value);
}

// An empty value is stored like any other, so language="" replaces the default "en-US" with an
// empty string.
template <std::string StreamingRecogSettings::*Field>
void ApplyString(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &) {
  settings.*Field = attr.value;
}

template <std::string ProfileDescriptor::*Field>
void ApplyProfileString(const Attr &attr, StreamingRecogSettings &, ProfileDescriptor &profile) {
  profile.*Field = attr.value;
}

// An unknown word leaves the earlier choice in force and is only logged.
void ApplyStartOfInput(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &) {
  if (strcasecmp(attr.value, "service-originated") == 0) {
    settings.start_of_input = StreamingRecogSettings::START_OF_INPUT_SERVICE_ORIGINATED;
  } else if (strcasecmp(attr.value, "internal") == 0) {
    settings.start_of_input = StreamingRecogSettings::START_OF_INPUT_INTERNAL;
  } else {
    WarnValue(attr);
  }
}

void ApplySeparator(const Attr &attr, StreamingRecogSettings &settings, ProfileDescriptor &) {
  // An empty value has no first character; a NUL separator would silently stop grammar parameters
  // from splitting, so it is refused like any other bad value.
  if (attr.value[0] == '\0') {
    WarnValue(attr);
  } else {
    // Only the first character counts: "||" sets '|'.
    settings.grammar_param_separator = attr.value[0];
  }
}

void ApplyThreadPoolSize(const Attr &attr, StreamingRecogSettings &, ProfileDescriptor &profile) {
  const int64_t size = ParseLeadingDecimal(attr.value);
  // The range is checked on the full 64-bit number, before anything narrows it. Text without
  // leading digits reads as 0 and so also ends as 1: "10" is kept, while "0", "11" and "many" all
  // give 1, without a warning.
  profile.thread_pool_size = (size < kMinThreadPoolSize || size > kMaxThreadPoolSize) ? 1 : size;
}

void ApplyProxyPort(const Attr &attr, StreamingRecogSettings &, ProfileDescriptor &profile) {
  profile.proxy_port = static_cast<uint16_t>(ParseLeadingDecimal(attr.value));
}

typedef StreamingRecogSettings S;
typedef ProfileDescriptor P;

// Links an attribute name, compared without regard to case, to the function that stores its value.
// A new attribute needs only a new row, provided its field type has an apply function.
struct StreamingAttribute {
  const char *name;
  ApplyFn apply;
};

// Matched in this order; the first name that matches is applied.
const StreamingAttribute kStreamingAttributes[] = {
    {"single-utterance", &ApplyBool<&S::single_utterance>},
    {"interim-results", &ApplyBool<&S::interim_results>},
    {"max-alternatives", &ApplyInt<&S::max_alternatives>},
    {"alternatives-below-threshold", &ApplyBool<&S::alternatives_below_threshold>},
    {"inter-result-timeout", &ApplyInt<&S::inter_result_timeout>},
    {"result-timeout", &ApplyInt<&S::result_timeout>},
    {"idle-timeout", &ApplyInt<&S::idle_timeout>},
    {"language", &ApplyString<&S::language>},
    {"method", &ApplyString<&S::method>},
    {"intent-name", &ApplyString<&S::intent_name>},
    {"slot-name", &ApplyString<&S::slot_name>},
    {"dialog-action", &ApplyString<&S::dialog_action>},
    {"message", &ApplyString<&S::message>},
    {"configuration", &ApplyString<&S::configuration>},
    {"start-of-input", &ApplyStartOfInput},
    {"transcription-grammar", &ApplyString<&S::transcription_grammar>},
    {"grammar-param-separator", &ApplySeparator},
    {"accept-srgs", &ApplyBool<&S::accept_srgs>},
    {"skip-unsupported-grammars", &ApplyBool<&S::skip_unsupported_grammars>},
    {"skip-empty-results", &ApplyBool<&S::skip_empty_results>},
    {"generate-output-audio", &ApplyBool<&S::generate_output_audio>},
    {"send-disconnect", &ApplyBool<&S::send_disconnect>},
    {"send-playback-complete", &ApplyBool<&S::send_playback_complete>},
    {"thread-pool-size", &ApplyThreadPoolSize},
    {"region", &ApplyProfileString<&P::region>},
    {"endpoint-override", &ApplyProfileString<&P::endpoint_override>},
    {"secondary-region", &ApplyProfileString<&P::secondary_region>},
    {"secondary-endpoint-override", &ApplyProfileString<&P::secondary_endpoint_override>},
    {"failover-threshold", &ApplyInt<&S::failover_threshold>},
    {"failover-cooldown", &ApplyInt<&S::failover_cooldown>},
    {"ca-file", &ApplyProfileString<&P::ca_file>},
    {"bot-name", &ApplyString<&S::bot_name>},
    {"alias", &ApplyString<&S::alias>},
    {"output-audio-format", &ApplyString<&S::output_audio_format>},
    {"input-audio-format", &ApplyString<&S::input_audio_format>},
    {"timezone", &ApplyString<&S::timezone>},
    {"proxy-host", &ApplyProfileString<&P::proxy_host>},
    {"proxy-port", &ApplyProxyPort},
    {"proxy-username", &ApplyProfileString<&P::proxy_username>},
    {"proxy-password", &ApplyProfileString<&P::proxy_password>},
    {"proxy-scheme", &ApplyProfileString<&P::proxy_scheme>},
    {"debug-logging", &ApplyBool<&S::debug_logging>},
    {"connect-timeout", &ApplyInt<&S::connect_timeout>},
    {"tls-timeout", &ApplyInt<&S::tls_timeout>},
    {"proxy-answer-timeout", &ApplyInt<&S::proxy_answer_timeout>},
    {"keepalive-interval", &ApplyInt<&S::keepalive_interval>},
    {"keepalive-timeout", &ApplyInt<&S::keepalive_timeout>},
    {"reuse-ping-after", &ApplyInt<&S::reuse_ping_after>},
    {"reuse-ping-timeout", &ApplyInt<&S::reuse_ping_timeout>},
    {"platform-tag", &ApplyString<&S::platform_tag>},
};

// The element's attributes in document order, values never NULL.
std::vector<Attr> ReadAttributes(const apr_xml_elem *element) {
  std::vector<Attr> attrs;
  // A NULL element yields an empty list, so both Load methods then change nothing.
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    attrs.push_back({attr->name, attr->value ? attr->value : ""});
  }
  return attrs;
}

}  // namespace

std::vector<const apr_xml_attr *> AttributesInDocumentOrder(const apr_xml_elem *element) {
  std::vector<const apr_xml_attr *> attrs;
  if (!element) return attrs;
  for (const apr_xml_attr *attr = element->attr; attr; attr = attr->next) attrs.push_back(attr);
  // For an element written as a="1" b="2" the parser's list runs b, a; collecting it and reversing
  // gives a, b.
  std::reverse(attrs.begin(), attrs.end());
  return attrs;
}

int64_t ParseLeadingDecimal(const char *text) {
  if (!text) return 0;
  int64_t value = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // The test is value * 10 + digit > max rearranged, so that the check itself cannot overflow.
    // With value 922337203685477580, the digit 7 passes and gives exactly the maximum,
    // 9223372036854775807; the digit 8 lowers the limit to 922337203685477579 and the result
    // saturates.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
      return std::numeric_limits<int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

bool ProfileDescriptor::ParseCredentialsProviderType(const char *text) {
  if (text && std::strcmp(text, "custom") == 0) {
    provider_type = CREDENTIALS_PROVIDER_CUSTOM;
  } else if (text && std::strcmp(text, "default") == 0) {
    provider_type = CREDENTIALS_PROVIDER_DEFAULT;
  } else if (text && std::strcmp(text, "sts") == 0) {
    provider_type = CREDENTIALS_PROVIDER_STS;
  } else {
    // NULL is printed as an empty string, because passing NULL for %s is undefined.
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Credentials Provider [%s]",
            text ? text : "");
    return false;
  }
  return true;
}

void StreamingRecogSettings::Load(const apr_xml_elem *element, ProfileDescriptor &profile) {
  for (const Attr &attr : ReadAttributes(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Streaming Recognition Attribute: %s = %s",
            attr.name, LoggableAttributeValue(attr.name, attr.value).c_str());
    const StreamingAttribute *match = nullptr;
    for (const StreamingAttribute &candidate : kStreamingAttributes) {
      if (NameIs(attr.name, candidate.name)) {
        match = &candidate;
        break;
      }
    }
    // The table is tried before the prefixes, and the two differ on case: "REGION" finds its row,
    // but "X-Amz-Lex.foo" matches neither prefix and ends in the unknown-attribute warning.
    if (match) {
      match->apply(attr, *this, profile);
    } else if (IsValidLexParam(attr.name)) {
      if (!SetLexParam(attr.name, attr.value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Param [%s, %s]", attr.name,
                LoggableAttributeValue(attr.name, attr.value).c_str());
      }
    } else if (IsValidLexCustomParam(attr.name)) {
      if (!SetLexCustomParam(attr.name, attr.value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Lex Custom Param [%s, %s]",
                attr.name, LoggableAttributeValue(attr.name, attr.value).c_str());
      }
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Streaming Recognition Attribute <%s>",
              attr.name);
    }
  }
}

bool StreamingRecogSettings::IsValidLexParam(const char *name) {
  return StartsWith(name, kLexParamPrefix);
}

bool StreamingRecogSettings::IsValidLexCustomParam(const char *name) {
  return StartsWith(name, kLexCustomParamPrefix);
}

bool StreamingRecogSettings::SetLexParam(const char *name, const char *value) {
  // The name is tested first because building a std::string from NULL is undefined; the prefix
  // test already rejects a NULL name.
  if (!IsValidLexParam(name) || !value) return false;
  std::string key(name);
  // Since dots become colons, "x-amz-lex.foo" and "x-amz-lex:foo" are the same key, and the later
  // one wins. The value is stored untouched.
  std::replace(key.begin(), key.end(), '.', ':');
  lex_params[key] = value;
  return true;
}

bool StreamingRecogSettings::SetLexCustomParam(const char *name, const char *value) {
  if (!IsValidLexCustomParam(name) || !value) return false;
  // The check above guarantees that the prefix is present, so the offset stays within the string.
  // Dots in the rest are kept: "lex.a.b" is stored as "a.b". The map is shared with SetLexParam,
  // so "lex.x-amz-lex:foo" replaces what "x-amz-lex.foo" stored.
  lex_params[std::string(name + std::strlen(kLexCustomParamPrefix))] = value;
  return true;
}

// Attribute names ignore case here but the parsers' words do not: FORMAT="json" is applied, while
// format="JSON" is logged and the earlier format stays.
void ResultsSettings::Load(const apr_xml_elem *element) {
  for (const Attr &attr : ReadAttributes(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Results Attribute: %s = %s", attr.name,
            LoggableAttributeValue(attr.name, attr.value).c_str());
    const char *name = attr.name;
    if (NameIs(name, "skip-empty-elemnets")) {
      LoadBoolean(attr, skip_empty_elements);
    } else if (NameIs(name, "replace-dots")) {
      LoadBoolean(attr, replace_dots);
    } else if (NameIs(name, "replace-dashes")) {
      LoadBoolean(attr, replace_dashes);
    } else if (NameIs(name, "replace-new-lines")) {
      LoadBoolean(attr, replace_new_lines);
    } else if (NameIs(name, "indent")) {
      indent = static_cast<int32_t>(ParseLeadingDecimal(attr.value));
    } else if (NameIs(name, "format")) {
      // The parsers log nothing themselves, so the warning has to come from this caller, which has
      // the attribute name.
      if (!ParseFormat(attr.value)) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Format Attribute <%s>",
                attr.value, attr.name);
      }
    } else if (NameIs(name, "confidence-format")) {
      if (!ParseConfidenceFormat(attr.value)) WarnValue(attr);
    } else if (NameIs(name, "tag-format")) {
      if (!ParseTagFormat(attr.value)) WarnValue(attr);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Results Attribute <%s>", attr.name);
    }
  }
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
  // Each accepted text fixes both flags at once, so a later tag format fully replaces an earlier
  // one: "swi-semantics/json" sets both, and "semantics/xml" after it clears both.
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

// The field is assigned only in a matching branch, so after "mrcpv2" a rejected "MRCPv1" leaves
// CONFIDENCE_FORMAT_MRCPV2 in place.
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
