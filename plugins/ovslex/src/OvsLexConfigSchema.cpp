/*
 * Builds one constant tree of the elements and attributes the configuration may hold, and judges
 * attribute values against it. Small factory functions make the nodes, BuildDocument assembles
 * them, and Document hands out the single instance, which callers descend one level at a time with
 * FindChild and FindAttribute. ValueProblem then picks a test by the attribute's kind; for
 * integers it also works out the number the loader ends up with, so that the finding can name it.
 * NameDistance and NearestName do not use the tree: they find a likely spelling for an unknown
 * name among candidates the caller supplies.
 */
#include "OvsLexConfigSchema.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "OvsLexMetrics.h"
#include "OvsLexSettings.h"

namespace LEX {
namespace ConfigSchema {

namespace {

// A century in minutes: the archive folders' timers count in microseconds and must not overflow.
constexpr int64_t kMaxFileAgeMinutes = 100LL * 366 * 24 * 60;
// Below this the detector's output chunk would be empty; its loader raises the value with a warning.
constexpr int64_t kMinSpeechOutputPeriod = 10;

// The log-level attributes hold copies of this list, and ValueProblem reads it directly for
// kPriorityName. It is filled during static initialisation, so Document must not be called from
// another source file's static initialiser, which may run earlier.
const std::vector<std::string> kPriorityNames = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                                 "WARNING",   "NOTICE", "INFO",     "DEBUG"};

// Whatever is not set here keeps the defaults of Attribute: no range, no value list, and empty
// text not accepted.
Attribute Make(const char *name, Kind kind) {
  Attribute attribute;
  attribute.name = name;
  attribute.kind = kind;
  return attribute;
}

Attribute String(const char *name) {
  return Make(name, Kind::kString);
}
Attribute Boolean(const char *name) {
  return Make(name, Kind::kBoolean);
}
Attribute AnyCaseBoolean(const char *name) {
  return Make(name, Kind::kAnyCaseBoolean);
}
Attribute OutputPath(const char *name) {
  return Make(name, Kind::kOutputPath);
}

// An integer without a range: min and max stay 0 but are not consulted, because out_of_range
// remains kUnbounded.
Attribute Integer(const char *name, Kind kind = Kind::kInteger) {
  return Make(name, kind);
}

// Both bounds are inclusive. |fallback| has an effect only together with OutOfRange::kFallback.
Attribute Integer(const char *name, int64_t min, int64_t max, OutOfRange out_of_range, int64_t fallback = 0,
                  Kind kind = Kind::kInteger) {
  Attribute attribute = Make(name, kind);
  attribute.min = min;
  attribute.max = max;
  attribute.out_of_range = out_of_range;
  attribute.fallback = fallback;
  return attribute;
}

// Wraps another factory's result. IntegerProblem passes the flag on only when the value read is
// outside the range, not for every text that is not a number.
Attribute LoaderWarns(Attribute attribute) {
  attribute.loader_warns_out_of_range = true;
  return attribute;
}

Attribute DetectorInteger(const char *name) {
  return Integer(name, Kind::kDetectorInteger);
}

// |empty_allowed| matters for the two enumeration kinds; ValueProblem accepts an empty kLevelName
// whatever the flag says.
Attribute Enumeration(const char *name, Kind kind, std::vector<std::string> values,
                      bool empty_allowed = false) {
  Attribute attribute = Make(name, kind);
  attribute.values = std::move(values);
  attribute.empty_allowed = empty_allowed;
  return attribute;
}

Attribute Character(const char *name, bool empty_allowed) {
  Attribute attribute = Make(name, Kind::kCharacter);
  attribute.empty_allowed = empty_allowed;
  return attribute;
}

Element MakeElement(const char *name, std::vector<Attribute> attributes, std::vector<Element> children = {}) {
  Element element;
  element.name = name;
  element.attributes = std::move(attributes);
  element.children = std::move(children);
  return element;
}

// The two archive elements differ in the names of their save flag and folder and in how strictly
// their booleans are read; the rest of the list is shared, so a change here reaches both.
Element ArchiveManager(const char *name, const char *save_flag, const char *folder, bool any_case_booleans) {
  auto flag = [&](const char *flag_name) {
    return any_case_booleans ? AnyCaseBoolean(flag_name) : Boolean(flag_name);
  };
  // The cap on max-file-age is 52704000 minutes, about 3.2e15 microseconds, which fits easily in
  // 64 bits. A value of 60000000 is therefore reported as read as 52704000.
  std::vector<Attribute> attributes = {
      flag(save_flag),
      flag("purge-existing"),
      Integer("max-file-age", 0, kMaxFileAgeMinutes, OutOfRange::kCapped),
      Integer("max-file-count"),
      OutputPath(folder),
      String("file-prefix"),
      String("file-ext"),
      Enumeration("log-level", Kind::kLevelName, kPriorityNames, true),
      flag("use-logging-tag"),
  };
  return MakeElement(name, std::move(attributes));
}

// The handler element takes no attributes itself; they sit on its three children. Both usage
// handlers get the same subtree.
Element MonitoringHandler(const char *name) {
  return MakeElement(name, {},
                     {MakeElement("log-usage", {Boolean("enable"), Make("priority", Kind::kPriorityName)}),
                      MakeElement("update-usage", {Boolean("enable"), OutputPath("status-file")}),
                      MakeElement("dump-channels", {Boolean("enable"), OutputPath("status-file")})});
}

// The parts are built as local values and copied into the root by the final return, so flags and
// extra attributes have to be set on them before that point.
Element BuildDocument() {
  Element credentials_profiles = MakeElement("credentials-profiles", {});
  credentials_profiles.content_ignored = true;

  Element streaming = MakeElement(
      "streaming-recognition",
      {
          Boolean("single-utterance"),
          Boolean("interim-results"),
          Integer("max-alternatives"),
          Boolean("alternatives-below-threshold"),
          Integer("inter-result-timeout"),
          Integer("result-timeout"),
          Integer("idle-timeout"),
          String("language"),
          String("method"),
          String("intent-name"),
          String("slot-name"),
          String("dialog-action"),
          String("message"),
          String("configuration"),
          Enumeration("start-of-input", Kind::kAnyCaseEnumeration, {"internal", "service-originated"}),
          String("transcription-grammar"),
          Character("grammar-param-separator", false),
          Boolean("accept-srgs"),
          Boolean("skip-unsupported-grammars"),
          Boolean("skip-empty-results"),
          Boolean("generate-output-audio"),
          Boolean("send-disconnect"),
          Boolean("send-playback-complete"),
          Integer("thread-pool-size", 1, 10, OutOfRange::kFallback, 1),
          String("region"),
          String("endpoint-override"),
          String("secondary-region"),
          String("secondary-endpoint-override"),
          Integer("failover-threshold"),
          Integer("failover-cooldown"),
          Make("ca-file", Kind::kInputFile),
          String("bot-name"),
          String("alias"),
          String("output-audio-format"),
          String("input-audio-format"),
          String("timezone"),
          String("proxy-host"),
          Integer("proxy-port", 0, 65535, OutOfRange::kWraps16),
          String("proxy-username"),
          String("proxy-password"),
          String("proxy-scheme"),
          Boolean("debug-logging"),
          Integer("connect-timeout"),
          Integer("tls-timeout"),
          Integer("proxy-answer-timeout"),
          Integer("keepalive-interval"),
          Integer("keepalive-timeout"),
          Integer("reuse-ping-after"),
          Integer("reuse-ping-timeout"),
          String("platform-tag"),
      });
  // MakeElement has no parameter for this flag, so it is set afterwards. It lets the element take
  // Lex parameters that are not in the list above.
  streaming.lex_parameters = true;

  Element results = MakeElement(
      "results",
      {
          Enumeration("format", Kind::kEnumeration, {"standard", "json"}),
          Integer("indent"),
          Boolean("replace-dots"),
          Boolean("replace-dashes"),
          Boolean("replace-new-lines"),
          Boolean("skip-empty-elemnets"),
          Enumeration("confidence-format", Kind::kEnumeration, {"auto", "mrcpv1", "mrcpv2"}),
          Enumeration("tag-format", Kind::kEnumeration,
                      {"semantics/xml", "swi-semantics/xml", "semantics/json", "swi-semantics/json"}),
      });

  Element speech_contexts = MakeElement(
      "speech-contexts", {},
      {MakeElement("speech-context",
                   {String("id"), String("language"), Boolean("enable"), Boolean("speech-complete"),
                    Enumeration("scope", Kind::kAnyCaseEnumeration, {"hint", "strict"})},
                   {MakeElement("phrase", {String("tag")})})});

  // Booleans are accepted in any case here but must be exact for rdr-manager: "TRUE" passes for
  // save-waveforms and is a finding for save-records.
  Element utterance_manager = ArchiveManager("utterance-manager", "save-waveforms", "waveform-folder", true);
  utterance_manager.attributes.push_back(String("waveform-base-uri"));
  Element rdr_manager = ArchiveManager("rdr-manager", "save-records", "record-folder", false);

  // The integers here use the detector kind, which LoaderInteger converts differently from the
  // plain one. speech-output-period has only a lower bound in practice, since its maximum is the
  // largest int64_t: 5 is read as 10, and no value is too large.
  Element detector = MakeElement(
      "speech-dtmf-input-detector",
      {
          Enumeration("input-mode", Kind::kAnyCaseEnumeration, {"none", "speech", "dtmf", "both"}),
          LoaderWarns(Integer("vad-mode", 0, 3, OutOfRange::kFallback, 0, Kind::kDetectorInteger)),
          DetectorInteger("speech-start-timeout"),
          DetectorInteger("speech-complete-timeout"),
          DetectorInteger("speech-incomplete-timeout"),
          DetectorInteger("noinput-timeout"),
          DetectorInteger("input-timeout"),
          DetectorInteger("dtmf-interdigit-timeout"),
          DetectorInteger("dtmf-term-timeout"),
          Character("dtmf-term-char", true),
          DetectorInteger("dtmf-length"),
          DetectorInteger("dtmf-min-length"),
          DetectorInteger("dtmf-max-length"),
          AnyCaseBoolean("normalize-input"),
          DetectorInteger("speech-leading-silence"),
          DetectorInteger("speech-trailing-silence"),
          LoaderWarns(Integer("speech-output-period", kMinSpeechOutputPeriod,
                              std::numeric_limits<int64_t>::max(), OutOfRange::kCapped, 0,
                              Kind::kDetectorInteger)),
      });

  Element monitoring =
      MakeElement("monitoring-agent",
                  {Integer("refresh-period"), OutputPath("metrics-file"), Integer("metrics-period"),
                   Make("metrics-labels", Kind::kMetricLabels)},
                  {MonitoringHandler("usage-change-handler"), MonitoringHandler("usage-refresh-handler")});

  // sdk-log-level uses kKept, so 9 is reported as out of range 0..6 and yet as read as 9.
  return MakeElement(
      "ovslex",
      {
          Make("credentials-file", Kind::kCredentialsFile),
          Enumeration("credentials-provider", Kind::kEnumeration, {"custom", "default", "sts"}),
          String("credentials-profile"),
          Integer("credentials-duration"),
          Boolean("init-sdk"),
          Boolean("shutdown-sdk"),
          Integer("sdk-log-level", 0, 6, OutOfRange::kKept),
      },
      {credentials_profiles, streaming, results, speech_contexts, utterance_manager, rdr_manager, detector,
       monitoring});
}

// Signs, white space and empty text fail, even where the loader's conversion would take them: a
// detector value of "+5" is reported as not an integer, with the effect "read as 5".
bool AllDigits(const std::string &value) {
  return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

// Three values a, b and c become "a", "b" or "c"; a single value gets no separator.
std::string Quoted(const std::vector<std::string> &values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += i + 1 == values.size() ? " or " : ", ";
    text += "\"" + values[i] + "\"";
  }
  return text;
}

bool OneOf(const std::string &value, const std::vector<std::string> &values, bool any_case) {
  return std::any_of(values.begin(), values.end(), [&](const std::string &candidate) {
    return any_case ? strcasecmp(candidate.c_str(), value.c_str()) == 0 : candidate == value;
  });
}

// The integer the attribute's loader reads from |value|, before any range handling.
int64_t LoaderInteger(const Attribute &attribute, const std::string &value, std::string *shown) {
  if (attribute.kind == Kind::kDetectorInteger) {
    // strtoll gives 0 when there are no digits and stops at the int64_t limits on overflow. A
    // negative number wraps when made unsigned: "-1" is shown as 18446744073709551615.
    const auto read = static_cast<uint64_t>(std::strtoll(value.c_str(), nullptr, 10));
    *shown = std::to_string(read);
    // The wrapped number does not fit the signed result, so it is returned as the largest int64_t.
    // It then still compares as above a range such as 0..3, instead of looking like a negative
    // number.
    return read > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(read);
  }
  const int64_t read = ParseLeadingDecimal(value.c_str());
  *shown = std::to_string(read);
  return read;
}

// Two questions are answered separately: whether the text is all digits, and whether the number
// read is in range. The effect always reflects the range handling. For thread-pool-size (1..10,
// fallback 1), "12" is out of range and read as 1, and "abc" is not an integer, gives 0, and is
// also read as 1.
Problem IntegerProblem(const Attribute &attribute, const std::string &value) {
  Problem problem;
  std::string shown;
  int64_t read = LoaderInteger(attribute, value, &shown);
  const bool bounded = attribute.out_of_range != OutOfRange::kUnbounded;
  const bool in_range = !bounded || (read >= attribute.min && read <= attribute.max);
  if (!in_range) {
    switch (attribute.out_of_range) {
      case OutOfRange::kFallback:
        read = attribute.fallback;
        break;
      case OutOfRange::kCapped:
        read = std::clamp(read, attribute.min, attribute.max);
        break;
      case OutOfRange::kWraps16:
        // Keeps the low 16 bits: a proxy-port of 70000 becomes 4464.
        read = read & 0xFFFF;
        break;
      case OutOfRange::kKept:
      // An unbounded attribute counts as in range and does not get here; the label is there so
      // that the switch names every enumerator.
      case OutOfRange::kUnbounded:
        break;
    }
    // Replaces the text from LoaderInteger, which was made before the range handling.
    shown = std::to_string(read);
    problem.loader_warns = attribute.loader_warns_out_of_range;
  }
  // Tested first, so text that fails both checks is described as not an integer, while its effect
  // and loader_warns still come from the range branch.
  if (!AllDigits(value)) {
    problem.what = "is not an integer";
  } else if (!in_range) {
    // With the largest int64_t as maximum a value can only be too small, so the message names the
    // lower bound alone.
    problem.what =
        attribute.max == std::numeric_limits<int64_t>::max()
            ? "is below " + std::to_string(attribute.min)
            : "is out of range " + std::to_string(attribute.min) + ".." + std::to_string(attribute.max);
  } else {
    return problem;
  }
  problem.effect = "read as " + shown;
  return problem;
}

}  // namespace

const Element &Document() {
  // Built on the first call, under the language's thread-safe initialisation of local statics, and
  // not changed afterwards. Pointers that FindAttribute and FindChild return into this tree stay
  // valid until static destruction at exit.
  static const Element document = BuildDocument();
  return document;
}

// The result points into |element|, so it must not be used after a temporary or copied Element is
// gone. FindChild follows the same rule.
const Attribute *FindAttribute(const Element &element, const std::string &name) {
  for (const Attribute &attribute : element.attributes) {
    if (strcasecmp(attribute.name.c_str(), name.c_str()) == 0) return &attribute;
  }
  return nullptr;
}

const Element *FindChild(const Element &element, const std::string &name) {
  for (const Element &child : element.children) {
    if (strcasecmp(child.name.c_str(), name.c_str()) == 0) return &child;
  }
  return nullptr;
}

// One match is enough. StreamingRecogSettings decides what a Lex parameter is, so those names are
// not repeated in the table.
bool IsLexParameterName(const std::string &name) {
  return StreamingRecogSettings::IsValidLexParam(name.c_str()) ||
         StreamingRecogSettings::IsValidLexCustomParam(name.c_str());
}

// An empty |what| means the value is accepted, so a case that finds a problem must fill it in. The
// switch has no default label, which lets compilers that warn about unhandled enumerators point
// out a new Kind.
Problem ValueProblem(const Attribute &attribute, const std::string &value) {
  Problem problem;
  switch (attribute.kind) {
    case Kind::kString:
    case Kind::kInputFile:
    case Kind::kCredentialsFile:
    case Kind::kOutputPath:
      return problem;
    case Kind::kBoolean:
    case Kind::kAnyCaseBoolean: {
      const bool any_case = attribute.kind == Kind::kAnyCaseBoolean;
      // Empty text is neither word, so it is a finding for both boolean kinds.
      if (OneOf(value, {"true", "false"}, any_case)) return problem;
      problem.what = any_case ? "is not a boolean (\"true\" or \"false\", in any case)"
                              : "is not a boolean (exactly \"true\" or \"false\")";
      problem.effect = "ignored";
      problem.loader_warns = true;
      return problem;
    }
    case Kind::kInteger:
    case Kind::kDetectorInteger:
      return IntegerProblem(attribute, value);
    case Kind::kEnumeration:
    case Kind::kAnyCaseEnumeration: {
      const bool any_case = attribute.kind == Kind::kAnyCaseEnumeration;
      // No enumeration in the current table sets empty_allowed, so an empty "format", for example,
      // is reported.
      if (OneOf(value, attribute.values, any_case) || (attribute.empty_allowed && value.empty()))
        return problem;
      problem.what = "is not " + Quoted(attribute.values) + (any_case ? " (in any case)" : "");
      problem.effect = "ignored";
      problem.loader_warns = true;
      return problem;
    }
    case Kind::kCharacter:
      // grammar-param-separator has to be given a character, while dtmf-term-char may be empty.
      if (value.size() == 1 || (attribute.empty_allowed && value.empty())) return problem;
      if (value.empty()) {
        problem.what = "is empty, not one character";
        problem.effect = "ignored";
        problem.loader_warns = true;
      } else {
        problem.what = "is more than one character";
        // The empty case was handled above, so value[0] exists. For "#*" the effect is "read as
        // #", and loader_warns stays false.
        problem.effect = std::string("read as ") + value[0];
      }
      return problem;
    case Kind::kPriorityName:
      // Unlike a level name, an empty priority is a finding, and unusable text still has an
      // effect: it selects DEBUG.
      if (OneOf(value, kPriorityNames, true)) return problem;
      problem.what = "is not a priority name (EMERGENCY ... DEBUG, in any case)";
      problem.effect = "read as DEBUG";
      return problem;
    case Kind::kLevelName:
      // Case counts here: "debug" is a finding for log-level, though it is accepted as a priority.
      if (OneOf(value, attribute.values, false) || value.empty()) return problem;
      problem.what = "is not a level name (exactly EMERGENCY ... DEBUG)";
      problem.effect = "ignored";
      return problem;
    case Kind::kMetricLabels: {
      std::vector<std::string> refused;
      // Called only for the refusals it collects; the parsed labels are not used.
      ParseMetricLabels(value, &refused);
      if (refused.empty()) return problem;
      problem.what = "has labels that cannot be used:";
      for (const std::string &refusal : refused) problem.what += " " + refusal + ";";
      // Drops the semicolon after the last entry: refusals a and b end up as ": a; b".
      problem.what.pop_back();
      problem.effect = "those labels are left out";
      problem.loader_warns = true;
      return problem;
    }
  }
  return problem;
}

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i characters of |a| into the first j of |b|. Swapped neighbours cost two edits, so
// "regoin" and "region" are 2 apart.
size_t NameDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  // Starting from nothing, the first j characters of |b| take j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because it is the diagonal neighbour of the next
      // column.
      const size_t above = row[j];
      // tolower is undefined for negative values other than EOF, so the characters are made
      // unsigned first.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // At this point row[j] still belongs to the previous round and row[j - 1] already to this
      // one, so the three terms are a deletion, an insertion and a substitution or match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string NearestName(const std::string &name, const std::vector<std::string> &candidates) {
  // A slip is a few keys: two edits, or a quarter of a long name.
  const size_t limit = std::max<size_t>(2, name.size() / 4);
  std::string best;
  // Starting one above the limit lets the strict comparison below accept a distance equal to the
  // limit. The limit is 2 for names shorter than 12 characters and 5 for one of 20. Among equally
  // near candidates the first wins, so their order matters; with none near enough the result stays
  // empty.
  size_t best_distance = limit + 1;
  for (const std::string &candidate : candidates) {
    const size_t distance = NameDistance(name, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace ConfigSchema
}  // namespace LEX
