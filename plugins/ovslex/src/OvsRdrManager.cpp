#include "OvsRdrManager.h"

#include <apr_file_info.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <vector>

#include "OvsLexUtil.h"

namespace LEX {

namespace {

// 100 years of 366 days give 52,704,000 minutes, about 3.2e15 microseconds, which fits easily in a
// signed 64-bit time.
constexpr int64_t kMaxFileAgeMinutes = 100LL * 366 * 24 * 60;

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at |p| (|left| bytes available), 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char *p, size_t left) {
  // Reads one byte unconditionally, so left must be at least 1.
  const unsigned char c = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that p[1] is not read when the sequence is cut off by the end
  // of the text. The narrowed range then rejects, for example, E0 80 80, whose second byte is
  // below 0xA0.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(p[i])) return 0;
  }
  return length;
}

}  // namespace

bool IsValidUtf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = p[i] < 0x80 ? 1 : Utf8SequenceLength(p + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string JsonEscape(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(p + i, size - i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Attribute names are matched without regard to case, and attributes that are absent keep the
// values already in the structure. If two names differ only in case, the later one wins.
void RdrManager::Settings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    const char *name = attr->name;
    const char *value = attr->value ? attr->value : "";
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load RDR Manager Attribute: %s = %s", name,
            LoggableAttributeValue(name, value).c_str());
    // Boolean branches only choose the target here; the parsing and its warning are shared after
    // the chain. It stays null for other attributes, which skips that step.
    bool *flag = nullptr;
    if (strcasecmp(name, "save-records") == 0) {
      flag = &save_records;
    } else if (strcasecmp(name, "purge-existing") == 0) {
      flag = &purge_existing;
    } else if (strcasecmp(name, "use-logging-tag") == 0) {
      flag = &use_logging_tag;
    } else if (strcasecmp(name, "record-folder") == 0) {
      record_folder = value;
    } else if (strcasecmp(name, "file-prefix") == 0) {
      file_prefix = value;
    } else if (strcasecmp(name, "file-ext") == 0) {
      file_ext = value;
    } else if (strcasecmp(name, "max-file-age") == 0) {
      // A century at most: the folder's timers count in microseconds and must not overflow.
      max_file_age = static_cast<uint64_t>(std::min<int64_t>(ParseLeadingDecimal(value), kMaxFileAgeMinutes));
    } else if (strcasecmp(name, "max-file-count") == 0) {
      max_file_count = static_cast<uint64_t>(ParseLeadingDecimal(value));
    } else if (strcasecmp(name, "log-level") == 0) {
      // An empty value keeps the current level.
      if (*value) OrvEdpf::TranslateLogLevel(value, log_level);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown RDR Manager Attribute <%s>", name);
    }
    // A failed parse leaves the flag as it was, so a misspelt value costs a warning but does not
    // change the setting.
    if (flag && !ParseBooleanString(value, *flag)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
              value, name);
    }
  }
}

// Copies the settings, so later changes to the Settings object do not reach this manager. The
// folder limits and name parts live in base class fields, which can only be assigned in the body.
RdrManager::RdrManager(const Settings &settings)
    : FileManager(&log_facility_),
      log_facility_("RDRM", settings.log_level),
      save_records_(settings.save_records),
      use_logging_tag_(settings.use_logging_tag) {
  SetDirectory(settings.record_folder);
  file_prefix_ = settings.file_prefix;
  file_suffix_ = settings.file_ext;
  max_file_age_ = settings.max_file_age;
  max_file_count_ = settings.max_file_count;
  purge_existing_ = settings.purge_existing;
}

// Members are destroyed before the base class, and the base was given a pointer to log_facility_.
// Leaving the cleanup to the base destructor would run it after the facility is gone.
RdrManager::~RdrManager() {
  // While the facility still exists.
  DestroyFileEntries();
}

// With the default prefix and extension, id "abc", number 2 and tag "x" give
// "ovslex-abc-2-x.json", or "ovslex-abc-2.json" when logging tags are off. Nothing is checked
// here; ComposePath does that.
bool RdrManager::ComposeName(std::string &name, const std::string &id, uint64_t number,
                             const std::string &tag, apr_pool_t *pool) const {
  name = file_prefix_ + id + "-" + std::to_string(number);
  if (!tag.empty() && use_logging_tag_) name += "-" + tag;
  name += file_suffix_;
  return true;
}

// An empty folder setting is refused too, since the name would otherwise be resolved without a
// base. The merged path is allocated from the pool and copied into path, which is left unchanged
// on failure.
bool RdrManager::ComposePath(std::string &path, const std::string &name, apr_pool_t *pool) const {
  char *merged = nullptr;
  // The name comes partly from outside (identifiers, logging tags): one file right inside the folder.
  if (directory_.empty() || !IsPlainName(name) ||
      apr_filepath_merge(&merged, directory_.c_str(), name.c_str(),
                         APR_FILEPATH_NATIVE | APR_FILEPATH_SECUREROOT, pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Compose RDR File Path for [%s]",
            name.c_str());
    return false;
  }
  path = merged;
  return true;
}

// The scalar fields have no initializers of their own, so this call gives them their first values.
RdrManager::RecognitionDetails::RecognitionDetails() {
  Reset();
}

void RdrManager::RecognitionDetails::Reset() {
  enabled = false;
  file_name.clear();
  mrcp_version = MRCP_VERSION_UNKNOWN;
  sampling_rate = 0;
  PartialReset();
  input_stats.cause = MPF_SDI_COMPLETION_CAUSE_SUCCESS;
  input_stats.duration = 0;
  input_stats.size = 0;
  input_type = MPF_SDI_MODE_NONE;
  completion_cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
  transcript.clear();
  confidence = 0.0f;
  lex_request_id.clear();
  first_event_id.clear();
  last_event_id.clear();
  failure_reason.clear();

  session_id.clear();
  session_attributes.clear();
  logging_tag.clear();
  confidence_threshold = 0.0f;
  speech_input_started = false;
  dtmf_input_started = false;
  start_of_input_sent = false;
  input_complete = false;
  end_of_input_sent = false;
  input_stop_requested = false;
  start_input_timers = false;
  credentials_file_refused = false;
  audio_bytes_sent = 0;
}

// Reset calls this as well, so a new time field belongs here and is then covered by both.
void RdrManager::RecognitionDetails::PartialReset() {
  start_time = 0;
  start_of_input_time = 0;
  end_of_input_time = 0;
  completion_time = 0;
  end_of_input_sent_time = 0;
}

// Returns true for time 0 as well, so an untouched text cannot be told from the result; Save
// starts with an empty string and then writes an empty "datetime".
bool RdrManager::RecognitionDetails::GetTimestampStr(apr_time_t time, std::string &text) const {
  if (time == 0) return true;
  apr_time_exp_t exp;
  apr_time_exp_lt(&exp, time);
  char buf[64];
  // APR counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as 2024-01.
  snprintf(buf, sizeof(buf), "%4d-%02d-%02d %02d:%02d:%02d", exp.tm_year + 1900, exp.tm_mon + 1, exp.tm_mday,
           exp.tm_hour, exp.tm_min, exp.tm_sec);
  text = buf;
  return true;
}

bool RdrManager::RecognitionDetails::GetInputTypeStr(mpf_sdi_mode_e mode, std::string &text) const {
  switch (mode) {
    case MPF_SDI_MODE_SPEECH:
      text = "speech";
      return true;
    case MPF_SDI_MODE_DTMF:
      text = "dtmf";
      return true;
    case MPF_SDI_MODE_NONE:
      break;
  }
  return false;
}

bool RdrManager::RecognitionDetails::Save(const std::string &path, OrvEdpf::FileManager *folder) const {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Save RDR %s", path.c_str());
  // A full disk fails every record: the folder has its failures logged once, not per record.
  auto priority = [folder]() {
    return !folder || folder->NoteWriteFailure() ? APT_PRIO_WARNING : APT_PRIO_DEBUG;
  };
  std::ofstream out;
  if (path.find('\0') == std::string::npos)
    out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, priority(), "Failed to Open RDR File %s", path.c_str());
    return false;
  }
  out.imbue(std::locale::classic());

  std::string datetime;
  GetTimestampStr(start_time, datetime);
  const char *cause_name = mrcp_recog_completion_cause_get(completion_cause, mrcp_version);
  auto str = [](const std::string &s) { return "\"" + JsonEscape(s) + "\""; };
  auto since_start = [this](apr_time_t t) {
    return std::to_string(static_cast<uint64_t>((t - start_time) / 1000)) + " ms";
  };
  auto line = [&out](const std::string &text) { out << text << '\n' << std::flush; };

  line("{\"recog-details-record\": {");
  line("   \"datetime\": " + str(datetime) + ",");
  line("   \"language\": " + str(settings.language) + ",");
  line("   \"sampling-rate\": " + str(std::to_string(sampling_rate) + " Hz") + ",");
  line("   \"max-alternatives\": " + std::to_string(static_cast<uint64_t>(settings.max_alternatives)) + ",");
  line("   \"bot-name\": " + str(settings.bot_name) + ",");
  line("   \"alias\": " + str(settings.alias) + ",");
  if (input_type != MPF_SDI_MODE_NONE) {
    std::string type;
    GetInputTypeStr(input_type, type);
    const bool speech = input_type == MPF_SDI_MODE_SPEECH;
    line("   \"input\": {");
    line("      \"type\": " + str(type) + ",");
    if (start_of_input_time != 0 && start_of_input_time >= start_time) {
      line("      \"start-of-input-ts\": " + str(since_start(start_of_input_time)) + ",");
    }
    if (end_of_input_time != 0 && end_of_input_time >= start_time) {
      line("      \"end-of-input-ts\": " + str(since_start(end_of_input_time)) + ",");
    }
    line("      \"end-of-input-cause\": " + str(mpf_sdi_completion_cause_str(input_stats.cause)) +
         (speech ? "," : ""));
    if (speech) {
      line("      \"duration\": " + str(std::to_string(input_stats.duration) + " ms") + ",");
      line("      \"size\": " + str(std::to_string(input_stats.size) + " bytes"));
    }
    line("   },");
  }
  line("   \"completion-cause\": " + str(cause_name ? cause_name : "") + ",");
  line("   \"completion-ts\": " + str(since_start(completion_time)) + ",");
  line("   \"transcript\": " + str(transcript) + ",");
  std::ostringstream confidence_text;
  confidence_text.imbue(std::locale::classic());
  confidence_text << confidence;
  // The members that trace the call with AWS; each only when known.
  std::vector<std::string> trace;
  trace.push_back("   \"confidence\": " + str(confidence_text.str()));
  if (!session_id.empty()) trace.push_back("   \"session-id\": " + str(session_id));
  if (!lex_request_id.empty()) trace.push_back("   \"lex-request-id\": " + str(lex_request_id));
  if (!first_event_id.empty()) trace.push_back("   \"first-event-id\": " + str(first_event_id));
  if (!last_event_id.empty()) trace.push_back("   \"last-event-id\": " + str(last_event_id));
  if (!failure_reason.empty()) trace.push_back("   \"failure-reason\": " + str(failure_reason));
  for (size_t i = 0; i < trace.size(); ++i) line(trace[i] + (i + 1 < trace.size() ? "," : ""));
  line("}}");
  out.close();
  if (out.fail()) {
    const int error = errno;
    // Half a record is no record.
    std::remove(path.c_str());
    const apt_log_priority_e level = priority();
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, level, "Cannot Write RDR File %s (%s)%s", path.c_str(),
            std::strerror(error),
            level == APT_PRIO_WARNING && folder
                ? ": recognitions go on without their records; further failures are logged at DEBUG until "
                  "a file of the folder is saved whole"
                : "");
    return false;
  }
  if (folder) folder->NoteWriteSuccess();
  return true;
}

}  // namespace LEX
