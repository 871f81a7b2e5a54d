/*
 * Applies one name=value pair to a request record by walking an ordered chain: plain string
 * settings from a table, then names that need their own parsing or side effects, then the two Lex
 * parameter families, then flags and numbers from two more tables. The first match ends the
 * search, so the order decides between overlapping names. What the record cannot settle alone goes
 * back to the caller as an action. The remaining functions turn a Vendor-Specific-Parameters array
 * into such pairs; the limit check is a separate call that the reader does not make itself.
 */
#include "OvsRequestParams.h"

#include "OvsLexSettings.h"
#include "OvsLexUtil.h"
#include "orvaneserver/apt_string.h"

namespace LEX {

namespace {

// Pointers to members let one loop serve a whole table: a row names the field, and
// settings.*param.second reaches it in the record at hand.
typedef std::string StreamingRecogSettings::*StringField;
typedef bool StreamingRecogSettings::*BoolField;
typedef int64_t StreamingRecogSettings::*IntField;

// Values from this table are stored as received, so an empty value replaces the setting too. A new
// plain string parameter needs only a row here.
const std::pair<const char *, StringField> kStringParams[] = {
    {"bot-name", &StreamingRecogSettings::bot_name},
    {"alias", &StreamingRecogSettings::alias},
    {"output-audio-format", &StreamingRecogSettings::output_audio_format},
    {"input-audio-format", &StreamingRecogSettings::input_audio_format},
    {"timezone", &StreamingRecogSettings::timezone},
    {"language", &StreamingRecogSettings::language},
    {"method", &StreamingRecogSettings::method},
    {"intent-name", &StreamingRecogSettings::intent_name},
    {"slot-name", &StreamingRecogSettings::slot_name},
    {"dialog-action", &StreamingRecogSettings::dialog_action},
    {"message", &StreamingRecogSettings::message},
    {"configuration", &StreamingRecogSettings::configuration},
};

const std::pair<const char *, BoolField> kBoolParams[] = {
    {"single-utterance", &StreamingRecogSettings::single_utterance},
    {"alternatives-below-threshold", &StreamingRecogSettings::alternatives_below_threshold},
    {"skip-empty-results", &StreamingRecogSettings::skip_empty_results},
    {"generate-output-audio", &StreamingRecogSettings::generate_output_audio},
    {"send-disconnect", &StreamingRecogSettings::send_disconnect},
    {"send-playback-complete", &StreamingRecogSettings::send_playback_complete},
};

const std::pair<const char *, IntField> kIntParams[] = {
    {"inter-result-timeout", &StreamingRecogSettings::inter_result_timeout},
    {"result-timeout", &StreamingRecogSettings::result_timeout},
    {"idle-timeout", &StreamingRecogSettings::idle_timeout},
};

RequestParamResult Result(RequestParamResult::Action action, uint64_t timeout = 0) {
  RequestParamResult result;
  result.action = action;
  result.timeout = timeout;
  return result;
}

}  // namespace

RequestParamResult ApplyRequestParameter(const std::string &name, const std::string &value,
                                         RdrManager::RecognitionDetails &record) {
  using Action = RequestParamResult::Action;
  StreamingRecogSettings &settings = record.settings;
  for (const auto &param : kStringParams) {
    if (name == param.first) {
      settings.*param.second = value;
      return Result(Action::None);
    }
  }
  if (name == "session-id") {
    record.session_id = value;
  } else if (name == "session-attributes") {
    record.session_attributes = value;
  } else if (name == "logging-tag") {
    record.logging_tag = value;
  } else if (name == "start-of-input") {
    // Any other value leaves the mode as it was, yet the parameter still counts as known and
    // returns None.
    if (value == "service-originated") {
      settings.start_of_input = StreamingRecogSettings::START_OF_INPUT_SERVICE_ORIGINATED;
    } else if (value == "internal") {
      settings.start_of_input = StreamingRecogSettings::START_OF_INPUT_INTERNAL;
    }
  } else if (name == "speech-start-timeout") {
    // The record has no field for this timeout, so it travels in the result: "800" comes back as
    // SpeechStartTimeout with timeout 800.
    return Result(Action::SpeechStartTimeout, static_cast<uint64_t>(ParseLeadingDecimal(value.c_str())));
  } else if (name == "aws-credentials-file") {
    // The path is already in the profile when this returns, so the action is the caller's cue to
    // check it before the profile is used.
    record.profile.credentials_file = value;
    return Result(Action::CredentialsFile);
  } else if (name == "aws-credentials-provider") {
    record.profile.ParseCredentialsProviderType(value.c_str());
  } else if (name == "aws-credentials-profile" || name == "aws-profile") {
    record.profile.profile_name = value;
  } else if (name == "aws-credentials-duration" || name == "aws-profile-lifetime") {
    record.profile.credentials_duration = ParseLeadingDecimal(value.c_str());
  } else if (name == "aws-arn-role") {
    // Naming a role also selects the STS provider, whatever type was set before, so the order in
    // which pairs are applied matters.
    record.profile.provider_type = ProfileDescriptor::CREDENTIALS_PROVIDER_STS;
    record.profile.role_arn = value;
  } else if (name == "aws-region") {
    record.profile.region = value;
  } else if (name == "secondary-region") {
    record.profile.secondary_region = value;
  } else if (name == "format") {
    record.results_settings.ParseFormat(value.c_str());
  } else if (name == "tag-format") {
    record.results_settings.ParseTagFormat(value.c_str());
  } else if (StreamingRecogSettings::IsValidLexParam(name.c_str())) {
    // A known name whose value is refused gets its own action, so the caller can tell it from an
    // unknown name.
    if (!settings.SetLexParam(name.c_str(), value.c_str())) return Result(Action::LexParamRefused);
  } else if (StreamingRecogSettings::IsValidLexCustomParam(name.c_str())) {
    if (!settings.SetLexCustomParam(name.c_str(), value.c_str()))
      return Result(Action::LexCustomParamRefused);
  } else {
    // Searched after the Lex parameter tests: a name that those accept never reaches these two
    // tables.
    for (const auto &param : kBoolParams) {
      if (name == param.first) {
        ParseBooleanString(value.c_str(), settings.*param.second);
        return Result(Action::None);
      }
    }
    for (const auto &param : kIntParams) {
      if (name == param.first) {
        settings.*param.second = ParseLeadingDecimal(value.c_str());
        return Result(Action::None);
      }
    }
    return Result(Action::Unknown);
  }
  return Result(Action::None);
}

std::string RemoveQuotes(const std::string &value) {
  // The length test keeps a lone quote character from counting as both ends. A pair of quotes with
  // nothing between gives an empty string, and of doubled quotes only the outer pair goes.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

namespace {

bool IsUsablePair(const apt_pair_t &pair) {
  return pair.name.buf && pair.value.buf;
}

}  // namespace

bool VendorSpecificParametersWithinLimit(const apr_array_header_t *params) {
  if (!params) return true;
  size_t pairs = 0;
  for (int i = 0; i < params->nelts; ++i) {
    // The increment sits behind the test, so incomplete pairs do not count. With the limit at
    // 1000, the 1001st usable pair returns false and the rest are not visited.
    if (IsUsablePair(APR_ARRAY_IDX(params, i, apt_pair_t)) && ++pairs > kMaxVendorSpecificParameters)
      return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ReadVendorSpecificParameters(
    const apr_array_header_t *params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!params) return pairs;
  for (int i = 0; i < params->nelts; ++i) {
    const apt_pair_t *pair = &APR_ARRAY_IDX(params, i, apt_pair_t);
    if (!IsUsablePair(*pair)) continue;
    // Name and value are copied by their stated length, so neither has to end in NUL and the
    // result does not depend on the header's memory. Repeated names are kept in order.
    pairs.emplace_back(std::string(pair->name.buf, pair->name.length),
                       RemoveQuotes(std::string(pair->value.buf, pair->value.length)));
  }
  return pairs;
}

}  // namespace LEX
