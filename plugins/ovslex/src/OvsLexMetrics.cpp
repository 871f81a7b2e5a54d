/*
 * Turns events on the engine's channels into counters, gauges and histograms and writes them as
 * text to a status file. Event handlers update families that are all registered in the
 * constructor, while a Turn per channel holds the time stamps the latencies are computed from,
 * negative where a moment has not been seen. Rendering first copies in the values kept elsewhere,
 * the channel counts and credential failures, then walks the families in the order they were
 * added. Start writes the file once and arms a periodic timer, each tick writes it again, and Stop
 * writes it a last time before it lets go of the engine. Nothing here locks, so handlers and
 * rendering must not overlap.
 */
#include "OvsLexMetrics.h"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "OvsLexEngine.h"
#include "OvsLexLiveCounts.h"
#include "OvsLexMonitoring.h"
#include "OvsLexUtil.h"
#include "OvsRdrManager.h"

namespace LEX {

namespace {

// One count for the whole process, since the function that raises it is given no engine. Each
// EngineMetrics remembers the value it found when it was made and reports only the difference.
std::atomic<uint64_t> g_credential_refresh_failures{0};

// Upper bounds of the histogram buckets, in seconds. The plug-in's own work is sub-millisecond when all is
// well; Lex waits for its end-of-turn silence, then answers; a stream opens in one TLS round trip or a few.
const std::vector<double> kPluginLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                  0.05,   0.1,   0.25,   0.5,   1};
const std::vector<double> kLexLatencyBounds = {0.05, 0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10};
const std::vector<double> kConversationOpenBounds = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// RFC 6787's names, by cause number.
const std::vector<std::string> kCompletionCauses = {"success",
                                                    "no-match",
                                                    "no-input-timeout",
                                                    "hotword-maxtime",
                                                    "grammar-load-failure",
                                                    "grammar-compilation-failure",
                                                    "recognizer-error",
                                                    "speech-too-early",
                                                    "success-maxtime",
                                                    "uri-failure",
                                                    "language-unsupported",
                                                    "cancelled",
                                                    "semantics-failure",
                                                    "partial-match",
                                                    "partial-match-maxtime",
                                                    "no-match-maxtime",
                                                    "grammar-definition-failure",
                                                    "other"};

// The exceptions of Lex's StartConversation model; anything else is "other".
const std::vector<std::string> kLexExceptions = {
    "AccessDeniedException",     "BadGatewayException",     "ConflictException",
    "DependencyFailedException", "InternalServerException", "ResourceNotFoundException",
    "ThrottlingException",       "ValidationException",     "other"};

// Http2Request::ErrorCause, by value (1-based); anything else is "other".
const std::vector<std::string> kStreamErrorCauses = {"submit_failed",    "stream_closed", "disconnected",
                                                     "network_error",    "timed_out",     "refused",
                                                     "send_buffer_full", "other"};

// The switch has no default, so a compiler that checks enum switches can point out a type added
// without a name here.
const char *TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Help text runs to the end of its line, so only the backslash and the line feed need escaping; a
// quote stays as it is, unlike in a label value.
std::string EscapeHelp(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label values stand between quotes: a raw quote would end the value early, and a raw line feed
// would split the sample in two.
std::string EscapeLabelValue(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// "{constant,name="value",extra}": |constant| and |extra| (e.g. le="0.5") are formatted already; each
// part only when given.
std::string Labels(const std::string &constant, const std::string &name, const std::string &value,
                   const std::string &extra = std::string()) {
  // Commas go only between parts that are there: constant site="x" with no name and extra le="0.5"
  // gives {site="x",le="0.5"}. With nothing given there are no braces either.
  std::string inner = constant;
  if (!name.empty()) inner += (inner.empty() ? "" : ",") + name + "=\"" + EscapeLabelValue(value) + "\"";
  if (!extra.empty()) inner += (inner.empty() ? "" : ",") + extra;
  return inner.empty() ? std::string() : "{" + inner + "}";
}

// The labels the families use themselves, and the histograms' bucket label: an operator's label of the
// same name would make two labels of one name on a sample.
const char *const kOwnLabelNames[] = {"cause", "type", "direction", "le"};

bool IsLabelName(const std::string &name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits are accepted from the second character on: a1 passes, 1a does not. The ranges are
    // compared directly, so the process's locale has no say.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string Trim(const std::string &text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  // A first non-blank character exists at this point, so the search from the end finds one too and
  // the length is at least 1.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Why |name|=|value| cannot be a label beside |kept|; null when it can.
const char *LabelRefusal(const std::string &name, const std::string &value,
                         const std::vector<MetricLabel> &kept) {
  // The first rule broken gives the reason. |kept| holds accepted labels only, so a name refused
  // for its value may come again: "site=,site=x" keeps site=x.
  if (!IsLabelName(name)) return "not a label name ([a-zA-Z_][a-zA-Z0-9_]*)";
  if (name.compare(0, 2, "__") == 0) return "names starting with __ are reserved";
  for (const char *own : kOwnLabelNames) {
    if (name == own) return "the plug-in's own label";
  }
  for (const MetricLabel &label : kept) {
    if (label.first == name) return "given twice";
  }
  if (value.empty()) return "empty value";
  if (!IsValidUtf8(value)) return "value not UTF-8";
  return nullptr;
}

// A steady clock keeps the latencies right when the wall clock is set. Only differences between
// two readings mean anything.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string FormatMetricValue(double value) {
  // The special values are spelled out because to_chars would write them in lower case and without
  // the plus sign. NaN goes first, as it fails every ordered comparison.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round trip, and free of the process's locale (a host may set a decimal comma).
  // Plain decimals for the usual range ("0.0005" rather than "5e-04"), exponents beyond it.
  const double magnitude = std::fabs(value);
  // The limits also keep fixed notation within the buffer: 1e300 would need 301 digits, while a
  // value inside the range takes far fewer than 64 characters. That is why the result's error code
  // is not consulted.
  const bool plain = value == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  std::to_chars_result result = plain ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed)
                                      : std::to_chars(buf, buf + sizeof(buf), value);
  // to_chars writes no terminating zero, so the string is cut at the end pointer it returns.
  return std::string(buf, result.ptr);
}

void CountCredentialRefreshFailure() {
  // Relaxed order is enough, because no other data is published along with the count.
  g_credential_refresh_failures.fetch_add(1, std::memory_order_relaxed);
}

// ---- MetricsFileSettings ----

int64_t MetricsFileSettings::PeriodMs() const {
  constexpr int64_t kMsPerSecond = 1000;
  // Tested before the multiplication, since signed overflow is undefined. A period of 60 gives
  // 60000; one too large for milliseconds gives the largest value instead of wrapping to a
  // negative one.
  if (period > std::numeric_limits<int64_t>::max() / kMsPerSecond) return std::numeric_limits<int64_t>::max();
  if (period < std::numeric_limits<int64_t>::min() / kMsPerSecond) return std::numeric_limits<int64_t>::min();
  return period * kMsPerSecond;
}

std::vector<MetricLabel> ParseMetricLabels(const std::string &text, std::vector<std::string> *refused) {
  std::vector<MetricLabel> labels;
  size_t begin = 0;
  // The last piece moves begin to size + 1, which ends the loop; an empty text yields one blank
  // piece, which is skipped. From "site=a, ,dc" site=a is kept, the blank is passed over without a
  // message, and dc is refused for its empty value.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(begin, end - begin);
    begin = end + 1;
    if (Trim(pair).empty()) continue;
    // The first equals sign splits the pair, so a value may contain more of them: "a=b=c" gives
    // the name a and the value b=c. A comma cannot be part of a value, because the text has been
    // split at commas already.
    const size_t equals = pair.find('=');
    const std::string name = Trim(pair.substr(0, equals));
    const std::string value = equals == std::string::npos ? std::string() : Trim(pair.substr(equals + 1));
    if (const char *refusal = LabelRefusal(name, value, labels)) {
      if (refused) refused->push_back("<" + pair + ">: " + refusal);
      continue;
    }
    labels.emplace_back(name, value);
  }
  return labels;
}

// True means that the attribute's name belongs to these settings, not that its value was good.
// Names are compared without regard to case.
bool MetricsFileSettings::LoadAttribute(const apr_xml_attr *attr) {
  if (strcasecmp(attr->name, "metrics-file") == 0) {
    file = attr->value ? attr->value : "";
    return true;
  }
  if (strcasecmp(attr->name, "metrics-period") == 0) {
    period = ParseLeadingDecimal(attr->value);
    return true;
  }
  if (strcasecmp(attr->name, "metrics-labels") == 0) {
    std::vector<std::string> refused;
    // Replaces the whole list, so labels from an earlier metrics-labels attribute do not survive.
    // A refused label costs only itself; the others are kept.
    labels = ParseMetricLabels(attr->value ? attr->value : "", &refused);
    for (const std::string &refusal : refused) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Invalid Metrics Label %s", refusal.c_str());
    }
    return true;
  }
  return false;
}

// ---- MetricFamily ----

MetricFamily::MetricFamily(MetricType type, std::string name, std::string help, std::string label_name,
                           std::vector<std::string> label_values, std::vector<double> bounds)
    : type_(type),
      name_(std::move(name)),
      help_(std::move(help)),
      label_name_(std::move(label_name)),
      bounds_(std::move(bounds)) {
  // A family without a label gets exactly one series whatever values were passed, which is why
  // callers can use index 0 for it.
  if (label_name_.empty()) label_values = {std::string()};
  for (std::string &value : label_values) {
    Series series;
    series.label_value = std::move(value);
    // One bucket more than there are bounds: the last takes values above the highest bound.
    if (type_ == MetricType::kHistogram) series.buckets.assign(bounds_.size() + 1, 0);
    // Series keep the order of the given values, and none is added later, so an index into that
    // list stays valid for the family's life.
    series_.push_back(std::move(series));
  }
}

// For an unknown value the result is the number of series, an index that the updating methods
// ignore and the reading ones answer with 0.
size_t MetricFamily::IndexOf(const std::string &label_value) const {
  for (size_t i = 0; i < series_.size(); ++i) {
    if (series_[i].label_value == label_value) return i;
  }
  return series_.size();
}

void MetricFamily::Inc(size_t series, uint64_t by) {
  if (series < series_.size()) series_[series].count += by;
}

// Overwrites instead of adding, for a total that is kept elsewhere and copied in when rendering.
void MetricFamily::SetCount(size_t series, uint64_t value) {
  if (series < series_.size()) series_[series].count = value;
}

void MetricFamily::Set(size_t series, double value) {
  if (series < series_.size()) series_[series].value = value;
}

void MetricFamily::Observe(size_t series, double value) {
  // Only a histogram has buckets; without the type test the index below would reach into an empty
  // vector.
  if (series >= series_.size() || type_ != MetricType::kHistogram) return;
  Series &s = series_[series];
  // Finds the first bound that is not below the value, so the bounds must ascend. With 0.05, 0.1,
  // 0.25 a value of 0.1 goes to index 1, since a bound includes itself, and 0.3 goes to index 3,
  // the extra bucket.
  size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  // Only the one bucket is raised. The running totals that readers of the histogram expect are
  // added up in Render and BucketCount.
  ++s.buckets[bucket];
  ++s.count;
  s.value += value;
}

uint64_t MetricFamily::Count(size_t series) const {
  return series < series_.size() ? series_[series].count : 0;
}

double MetricFamily::Value(size_t series) const {
  return series < series_.size() ? series_[series].value : 0;
}

double MetricFamily::Sum(size_t series) const {
  // A histogram adds up its observations in the same field in which a gauge keeps its value.
  return Value(series);
}

uint64_t MetricFamily::BucketCount(size_t series, size_t bucket) const {
  if (series >= series_.size()) return 0;
  const std::vector<uint64_t> &buckets = series_[series].buckets;
  uint64_t total = 0;
  // Counts the observations up to and including the bound at |bucket|. An index past the end gives
  // the total, and a family without buckets gives 0.
  for (size_t i = 0; i <= bucket && i < buckets.size(); ++i) total += buckets[i];
  return total;
}

void MetricFamily::Render(std::string &out, const std::string &constant_labels) const {
  // HELP and TYPE are written once per family, ahead of all its samples.
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + TypeName(type_) + "\n";
  for (const Series &s : series_) {
    switch (type_) {
      case MetricType::kCounter:
        out += name_ + Labels(constant_labels, label_name_, s.label_value) + " " + std::to_string(s.count) +
               "\n";
        break;
      case MetricType::kGauge:
        out += name_ + Labels(constant_labels, label_name_, s.label_value) + " " +
               FormatMetricValue(s.value) + "\n";
        break;
      case MetricType::kHistogram: {
        // Each written bucket includes those below it: stored counts of 2, 0, 1 come out as 2, 2,
        // 3. The last line has the bound +Inf and matches the _count line, because Observe raises
        // both.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < s.buckets.size(); ++i) {
          cumulative += s.buckets[i];
          const double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
          out +=
              name_ + "_bucket" +
              Labels(constant_labels, label_name_, s.label_value, "le=\"" + FormatMetricValue(bound) + "\"") +
              " " + std::to_string(cumulative) + "\n";
        }
        const std::string labels = Labels(constant_labels, label_name_, s.label_value);
        out += name_ + "_sum" + labels + " " + FormatMetricValue(s.value) + "\n";
        out += name_ + "_count" + labels + " " + std::to_string(s.count) + "\n";
        break;
      }
    }
  }
}

// ---- MetricRegistry ----

MetricFamily &MetricRegistry::Add(MetricType type, const std::string &name, const std::string &help,
                                  const std::string &label_name, const std::vector<std::string> &label_values,
                                  const std::vector<double> &bounds) {
  // Families are held by pointer so that the returned reference stays good when the vector grows;
  // EngineMetrics keeps the addresses of its families.
  families_.push_back(std::make_unique<MetricFamily>(type, name, help, label_name, label_values, bounds));
  return *families_.back();
}

void MetricRegistry::SetConstantLabels(const std::vector<MetricLabel> &labels) {
  // Formatted once here and inserted into each sample as is. Values are escaped but names are not,
  // so names must already have passed a check such as LabelRefusal's.
  constant_labels_.clear();
  for (const MetricLabel &label : labels) {
    constant_labels_ +=
        (constant_labels_.empty() ? "" : ",") + label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
  }
}

std::string MetricRegistry::Render() const {
  std::string out;
  for (const auto &family : families_) family->Render(out, constant_labels_);
  return out;
}

// ---- EngineMetrics ----

EngineMetrics::EngineMetrics(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(SteadySeconds)),
      credential_failures_base_(g_credential_refresh_failures.load(std::memory_order_relaxed)) {
  // The order of the calls below is the order of the output. Label values are listed up front, so
  // a cause that has not occurred yet still has its sample in the file.
  MetricRegistry &r = registry_;
  channels_open_ = &r.Add(MetricType::kGauge, "ovslex_channels_open", "Recognizer channels open now.");
  channels_peak_ = &r.Add(MetricType::kGauge, "ovslex_channels_peak",
                          "Most recognizer channels open at once since the engine started.");
  channels_max_ =
      &r.Add(MetricType::kGauge, "ovslex_channels_max", "Most recognizer channels the server allows.");
  recognitions_started_ = &r.Add(MetricType::kCounter, "ovslex_recognitions_started_total",
                                 "RECOGNIZE requests answered IN-PROGRESS.");
  recognitions_completed_ =
      &r.Add(MetricType::kCounter, "ovslex_recognitions_completed_total",
             "Recognitions ended by RECOGNITION-COMPLETE, by Completion-Cause.", "cause", kCompletionCauses);
  // Kept apart from the completions: a recognition that ends is counted in one of the two
  // families, never in both.
  recognitions_stopped_ = &r.Add(MetricType::kCounter, "ovslex_recognitions_stopped_total",
                                 "Recognitions ended by a STOP request.");
  lex_exceptions_ =
      &r.Add(MetricType::kCounter, "ovslex_lex_exceptions_total",
             "Exceptions from Lex, on a conversation stream or as the HTTP refusal of one, by type.", "type",
             kLexExceptions);
  stream_errors_ =
      &r.Add(MetricType::kCounter, "ovslex_lex_stream_errors_total",
             "Conversation streams that failed in the HTTP/2 client, by cause.", "cause", kStreamErrorCauses);
  conversations_opened_ = &r.Add(MetricType::kCounter, "ovslex_conversations_opened_total",
                                 "Lex conversation streams submitted.");
  conversations_reused_ = &r.Add(MetricType::kCounter, "ovslex_conversations_reused_total",
                                 "RECOGNIZE requests served on a conversation stream that was open already.");
  conversations_restarted_ =
      &r.Add(MetricType::kCounter, "ovslex_conversations_restarted_total",
             "Conversations opened again once the channel's previous stream had wound down.");
  credential_failures_ =
      &r.Add(MetricType::kCounter, "ovslex_credential_refresh_failure_streaks_total",
             "Credential refreshes that started a failure streak (the first failed fetch after a success).");
  plugin_latency_ =
      &r.Add(MetricType::kHistogram, "ovslex_plugin_latency_seconds",
             "From Lex's last result of a turn to RECOGNITION-COMPLETE.", "", {}, kPluginLatencyBounds);
  lex_latency_ = &r.Add(MetricType::kHistogram, "ovslex_lex_latency_seconds",
                        "From the end of the caller's speech (DTMF: of the digits) to Lex's final result.",
                        "", {}, kLexLatencyBounds);
  conversation_open_ =
      &r.Add(MetricType::kHistogram, "ovslex_conversation_open_seconds",
             "From submitting a conversation stream to Lex's answer on it.", "", {}, kConversationOpenBounds);
  region_failovers_ =
      &r.Add(MetricType::kCounter, "ovslex_region_failovers_total",
             "Conversations opened in the other region after their opening failed in the first one.");
  region_switches_ =
      &r.Add(MetricType::kCounter, "ovslex_region_switches_total",
             "Regions whose new conversations went elsewhere first (away) or came back (back).", "direction",
             {"away", "back"});
}

double EngineMetrics::Now() const {
  return clock_();
}

void EngineMetrics::Start(Engine *engine) {
  engine_ = engine;
  const MetricsFileSettings &settings = engine->GetMonitoringSettings().metrics;
  if (!settings.Enabled()) return;
  // Must come before the first write, or that file would lack the operator's labels.
  registry_.SetConstantLabels(settings.labels);
  // Written before the period is looked at, so even a setting without refresh leaves a file at
  // start and another at stop.
  WriteFile();
  if (settings.period <= 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "No Metrics Refresh: metrics-period [%lld] is not a positive number of seconds",
            static_cast<long long>(settings.period));
    return;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Set Metrics Timer [%lld sec] %s",
          static_cast<long long>(settings.period), settings.file.c_str());
  timer_ =
      new CountedTimer(this, settings.PeriodMs(), OrvEdpf::Timer::Periodic, OrvEdpf::Timer::DeleteOnStop);
  // A timer that did not start is not in the processor's queue, so it has to be deleted here. The
  // metrics then go on without a periodic refresh.
  if (!timer_->Start(engine->GetEventProcessor())) {
    delete timer_;
    timer_ = nullptr;
  }
}

void EngineMetrics::Stop() {
  // The processor's timer queue deletes a started timer with the processor.
  timer_ = nullptr;
  // WriteFile needs engine_, so the pointer is cleared only afterwards. The settings are asked
  // again because Start sets engine_ even when no file is configured.
  if (engine_ && engine_->GetMonitoringSettings().metrics.Enabled()) WriteFile();
  engine_ = nullptr;
}

void EngineMetrics::OnTimeoutElapsed(OrvEdpf::Timer *timer) {
  // Once Stop has cleared both pointers, a late tick writes nothing.
  if (timer == timer_ && engine_) WriteFile();
}

void EngineMetrics::OnChannelClosed(const Channel *channel) {
  // Turns are keyed by the channel's address. An entry left behind would pass its times on to a
  // later channel allocated at the same address.
  turns_.erase(channel);
}

void EngineMetrics::OnRecognitionStarted(const Channel *channel) {
  recognitions_started_->Inc();
  Turn &turn = TurnOf(channel);
  const double open_requested = turn.open_requested;  // the conversation may be opening for this turn
  // Clears the times of the turn before, so that an old final response cannot be measured against
  // this turn's completion.
  turn = Turn();
  turn.open_requested = open_requested;
  turn.started = Now();
}

void EngineMetrics::OnInputComplete(const Channel *channel, double since_speech) {
  Turn &turn = TurnOf(channel);
  // The first report wins; a later one in the same turn would move the end of input and shorten
  // the measured latency.
  if (turn.input_complete >= 0) return;
  turn.input_complete = Now();
  // |since_speech| is how many seconds ago speech ended: at 20.0 with 0.6 the end is put at 19.4.
  // A negative value means unknown and leaves speech_ended unset.
  if (since_speech >= 0) turn.speech_ended = turn.input_complete - since_speech;
}

void EngineMetrics::OnFinalResponse(const Channel *channel, bool had_input) {
  Turn &turn = TurnOf(channel);
  // Stored even for a turn without input, because the plug-in's own latency is measured from here
  // in that case too.
  turn.final_response = Now();
  if (!had_input) return;
  // The end of speech is preferred, as it includes the silence Lex waited for. With speech ended
  // at 19.4, input complete at 20.0 and the result at 20.5, the latency is 1.1 s and not 0.5 s.
  const double input_ended = turn.speech_ended >= 0 ? turn.speech_ended : turn.input_complete;
  // The channel ends the input before it hands on Lex's result, so an unknown end is a turn it never saw.
  if (input_ended < 0) return;
  const double waited = turn.final_response - input_ended;
  // A negative difference is recorded as 0, so the histogram's sum can never fall.
  lex_latency_->Observe(0, waited > 0 ? waited : 0);
}

void EngineMetrics::OnRecognitionCompleted(const Channel *channel, mrcp_recog_completion_cause_e cause,
                                           bool stopped) {
  Turn &turn = TurnOf(channel);
  // A stopped recognition adds nothing to the latency histogram, even if a final response had
  // arrived.
  if (stopped) {
    recognitions_stopped_->Inc();
  } else {
    const size_t index = static_cast<size_t>(cause);
    // The cause number is the index into the list. Numbers from 17 up, and a negative one, which
    // becomes huge in the cast, all end in the last entry, "other".
    recognitions_completed_->Inc(index < kCompletionCauses.size() - 1 ? index : kCompletionCauses.size() - 1);
    // A recognition that completes without a result from Lex has no starting point and is counted
    // without a latency.
    if (turn.final_response >= 0) {
      const double elapsed = Now() - turn.final_response;
      plugin_latency_->Observe(0, elapsed > 0 ? elapsed : 0);
    }
  }
  // The opening time outlives the turn, since Lex may answer on the stream only after this
  // recognition is over.
  const double open_requested = turn.open_requested;
  turn = Turn();
  turn.open_requested = open_requested;
}

void EngineMetrics::OnConversationRestarted() {
  conversations_restarted_->Inc();
}

void EngineMetrics::OnRegionFailover() {
  region_failovers_->Inc();
}

void EngineMetrics::OnRegionSwitch(bool away) {
  // The indexes follow the order in which the constructor lists the directions: away, then back.
  region_switches_->Inc(away ? 0 : 1);
}

void EngineMetrics::OnConversationOpened(const Channel *channel) {
  conversations_opened_->Inc();
  // A new opening replaces a time still pending, so the measurement covers the latest attempt
  // only.
  TurnOf(channel).open_requested = Now();
}

void EngineMetrics::OnConversationReady(const Channel *channel) {
  Turn &turn = TurnOf(channel);
  // Without a pending opening there is nothing to measure. The time is reset below, so a second
  // call for the same stream adds no second observation.
  if (turn.open_requested < 0) return;
  const double elapsed = Now() - turn.open_requested;
  conversation_open_->Observe(0, elapsed > 0 ? elapsed : 0);
  turn.open_requested = -1;
}

void EngineMetrics::OnConversationReused() {
  conversations_reused_->Inc();
}

void EngineMetrics::OnConversationRefused(const OrvHttp2Client::Http2Response &response) {
  const auto &headers = response.GetHeaders();
  // Without the header the name is empty, which OnLexException counts as "other".
  auto it = headers.find("x-amzn-errortype");
  // The type may carry a suffix after a colon ("ThrottlingException:http://internal...").
  OnLexException(it == headers.end() ? std::string() : it->second.substr(0, it->second.find(':')));
}

void EngineMetrics::OnLexException(const std::string &exception_name) {
  size_t index = lex_exceptions_->IndexOf(exception_name);
  // Unknown names share one series, so the number of series stays fixed whatever arrives.
  if (index >= lex_exceptions_->SeriesCount()) index = lex_exceptions_->IndexOf("other");
  lex_exceptions_->Inc(index);
}

void EngineMetrics::OnStreamError(OrvHttp2Client::Http2Request::ErrorCause cause) {
  const int value = static_cast<int>(cause);
  const size_t other = kStreamErrorCauses.size() - 1;
  // Shifts the 1-based cause to an index: 1 becomes 0 and 7 becomes 6. Zero, negative values and
  // anything above 7 go to index 7, "other".
  stream_errors_->Inc(value >= 1 && static_cast<size_t>(value) <= other ? static_cast<size_t>(value - 1)
                                                                        : other);
}

std::string EngineMetrics::Render(unsigned channels_open, unsigned channels_peak, unsigned channels_max) {
  // The gauges are set from the arguments on each call, so what is rendered is the state at this
  // moment and not a running count.
  channels_open_->Set(0, channels_open);
  channels_peak_->Set(0, channels_peak);
  channels_max_->Set(0, channels_max);
  const uint64_t failures = g_credential_refresh_failures.load(std::memory_order_relaxed);
  // With 4 failures at construction and 7 now, this engine reports 3. The process-wide count only
  // grows, so the subtraction cannot wrap.
  credential_failures_->SetCount(0, failures - credential_failures_base_);
  return registry_.Render();
}

bool EngineMetrics::WriteFile() {
  if (!engine_) return false;
  const MetricsFileSettings &settings = engine_->GetMonitoringSettings().metrics;
  const mrcp_engine_t *host = engine_->GetHostEngine();
  // A missing host engine or configuration is reported as a maximum of 0 rather than stopping the
  // write.
  const unsigned max = host && host->config ? static_cast<unsigned>(host->config->max_channel_count) : 0;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Write metrics %s", settings.file.c_str());
  // The full text is rendered before the file is touched. The result is passed back, but the
  // callers here do not act on it, so the next tick simply writes again.
  return ReplaceStatusFile(settings.file,
                           Render(engine_->GetCurrentChannels(), engine_->GetPeakChannels(), max));
}

}  // namespace LEX
