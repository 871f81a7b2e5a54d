/*
 * Fleet metrics: counters, gauges and histograms of the engine, written as a Prometheus text-format file
 * (for node_exporter's textfile collector) beside the usage status files.
 *
 * MetricRegistry is a small registry with the text-format writer. EngineMetrics holds the plug-in's own
 * metrics, hears the engine, the channels and the Lex conversations through one-line hooks, and rewrites
 * the file on its own timer and at engine close.
 *
 * Threads: every hook and the writing run on the engine's worker, so nothing here locks. The one count
 * that another thread makes (credential refresh failures, reported on an AWS pool thread) goes through an
 * atomic and is read on the worker when the file is written.
 *
 * Label values come from fixed tables (completion causes, Lex's exception names, HTTP/2 error causes);
 * anything unknown counts as "other", so no caller or service can grow the number of series. The
 * operator's own labels ("metrics-labels", e.g. server="a") are put on every series, so that the files of
 * several servers can be collected side by side.
 */
#ifndef OVSLEX_METRICS_H
#define OVSLEX_METRICS_H

#include <apr_xml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvaneserver/mrcp_recog.h"
#include "orvedpf/OrvEdpfTimer.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"

namespace LEX {

class Engine;
class Channel;

/** A label put on every series: name and value. */
typedef std::pair<std::string, std::string> MetricLabel;

/**
 * Parses "name=value[,name=value...]" (blanks around names and values ignored). A pair whose name is not a
 * Prometheus label name, is reserved ("__" prefix, or one of the plug-in's own labels), repeats an
 * earlier one, or whose value is empty or not UTF-8 is left out, and described in |refused| ("<pair>:
 * <reason>") when given; the others are kept in order. Logs nothing.
 */
std::vector<MetricLabel> ParseMetricLabels(const std::string &text,
                                           std::vector<std::string> *refused = nullptr);

/** Attributes "metrics-file", "metrics-period" and "metrics-labels" of `monitoring-agent`. */
struct MetricsFileSettings {
  std::string file;     // empty: no metrics file; a relative path is resolved against the status folder
  int64_t period = 15;  // seconds between rewrites
  std::vector<MetricLabel> labels;  // on every series of the file

  bool Enabled() const { return !file.empty(); }
  /** The period in milliseconds; saturates for absurd periods. */
  int64_t PeriodMs() const;
  /** Loads the attribute when it is one of the three; false (nothing logged) for any other name. */
  bool LoadAttribute(const apr_xml_attr *attr);
};

enum class MetricType { kCounter, kGauge, kHistogram };

/** One metric name with its series: one per value of its single label, or one without a label. */
class MetricFamily {
 public:
  /**
   * |label_values| are all the series the family will ever have, in the order they are written; empty
   * with an empty |label_name| means one unlabelled series. |bounds| (histograms only) are the upper
   * bounds of the buckets, ascending; "+Inf" is added.
   */
  MetricFamily(MetricType type, std::string name, std::string help, std::string label_name = std::string(),
               std::vector<std::string> label_values = {}, std::vector<double> bounds = {});

  const std::string &Name() const { return name_; }
  MetricType Type() const { return type_; }
  size_t SeriesCount() const { return series_.size(); }
  /** The series of |label_value|, or SeriesCount() when there is none. */
  size_t IndexOf(const std::string &label_value) const;

  void Inc(size_t series = 0, uint64_t by = 1);
  /** Counters fed from elsewhere (a total kept by another thread): the value as it stands. */
  void SetCount(size_t series, uint64_t value);
  void Set(size_t series, double value);
  void Observe(size_t series, double value);

  uint64_t Count(size_t series = 0) const;
  double Value(size_t series = 0) const;
  /** Histograms: observations at or below bound |bucket| (cumulative), the last one being +Inf. */
  uint64_t BucketCount(size_t series, size_t bucket) const;
  double Sum(size_t series = 0) const;

  /**
   * Appends the family in the text exposition format (version 0.0.4). |constant_labels| (rendered and
   * escaped already, e.g. server="a") go first in the braces of every sample.
   */
  void Render(std::string &out, const std::string &constant_labels = std::string()) const;

 private:
  struct Series {
    std::string label_value;
    uint64_t count = 0;             // counter value, or histogram observations
    double value = 0;               // gauge value, or histogram sum
    std::vector<uint64_t> buckets;  // histograms: observations per bucket, not cumulative
  };

  MetricType type_;
  std::string name_;
  std::string help_;
  std::string label_name_;
  std::vector<double> bounds_;
  std::vector<Series> series_;
};

/** Families in registration order; the registry owns them, and references stay valid. */
class MetricRegistry {
 public:
  MetricFamily &Add(MetricType type, const std::string &name, const std::string &help,
                    const std::string &label_name = std::string(),
                    const std::vector<std::string> &label_values = {},
                    const std::vector<double> &bounds = {});
  /** Labels for every series of every family, in the order given; they replace earlier ones. */
  void SetConstantLabels(const std::vector<MetricLabel> &labels);
  /** Every family in the text exposition format, each with its HELP and TYPE lines. */
  std::string Render() const;

 private:
  std::vector<std::unique_ptr<MetricFamily>> families_;
  std::string constant_labels_;
};

/** A number as the text format writes it: the shortest decimal that reads back the same; "+Inf", "NaN". */
std::string FormatMetricValue(double value);

/** Counts a credential refresh failure streak; any thread. */
void CountCredentialRefreshFailure();

/** The plug-in's metrics. Worker only, apart from construction and destruction. */
class EngineMetrics : public OrvEdpf::TimerHandler {
 public:
  /** Seconds on a monotonic clock. */
  typedef std::function<double()> Clock;

  explicit EngineMetrics(Clock clock = Clock());
  EngineMetrics(const EngineMetrics &) = delete;
  EngineMetrics &operator=(const EngineMetrics &) = delete;

  // ---- Engine ----
  /** Writes the file once and starts the periodic rewrite, when the engine's settings name a file. */
  void Start(Engine *engine);
  /** The last rewrite, at shut-down; the timer goes with the processor's queue. */
  void Stop();
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override;
  /** Forgets what was kept of the channel's turn and conversation. */
  void OnChannelClosed(const Channel *channel);

  // ---- Channel ----
  void OnRecognitionStarted(const Channel *channel);
  /**
   * The plug-in's end of the caller's input (speech complete, DTMF done, no-input, stop, or Lex's end of
   * the turn). |since_speech|: seconds since the caller last spoke (the trailing silence the detector
   * heard), negative when the input was not speech; Lex latency is measured from that moment.
   */
  void OnInputComplete(const Channel *channel, double since_speech = -1);
  /** The recognition ended: RECOGNITION-COMPLETE with |cause|, or the answer to a STOP when |stopped|. */
  void OnRecognitionCompleted(const Channel *channel, mrcp_recog_completion_cause_e cause, bool stopped);
  void OnConversationRestarted();
  /** A conversation whose opening failed in one region was opened in the other. */
  void OnRegionFailover();
  /** The region breaker sent new conversations elsewhere first (|away|), or took a region back. */
  void OnRegionSwitch(bool away);

  // ---- Lex conversation ----
  /** A StartConversation stream was submitted. */
  void OnConversationOpened(const Channel *channel);
  /** Lex answered the stream with success: the conversation is ready. */
  void OnConversationReady(const Channel *channel);
  /** A RECOGNIZE was served on the stream that was already open. */
  void OnConversationReused();
  /** Lex refused the stream with an HTTP status; its error type (x-amzn-errortype) is counted. */
  void OnConversationRefused(const OrvHttp2Client::Http2Response &response);
  void OnLexException(const std::string &exception_name);
  void OnStreamError(OrvHttp2Client::Http2Request::ErrorCause cause);
  /**
   * Lex's last result of the turn has arrived; |had_input| tells whether the caller's input had started
   * (a turn Lex answers without any input has no Lex latency to measure). The latency runs from the end
   * of the caller's speech (DTMF: from the end of the digits) reported by OnInputComplete.
   */
  void OnFinalResponse(const Channel *channel, bool had_input);

  // ---- Output ----
  /** The text of the file with the gauges as given. */
  std::string Render(unsigned channels_open, unsigned channels_peak, unsigned channels_max);
  /** Renders from the engine's counts and replaces the file; false when it could not be written. */
  bool WriteFile();
  const MetricRegistry &Registry() const { return registry_; }

 private:
  struct Turn {
    double started = -1;
    double input_complete = -1;
    double speech_ended = -1;
    double final_response = -1;
    double open_requested = -1;
  };

  double Now() const;
  Turn &TurnOf(const Channel *channel) { return turns_[channel]; }

  Clock clock_;
  MetricRegistry registry_;
  MetricFamily *channels_open_;
  MetricFamily *channels_peak_;
  MetricFamily *channels_max_;
  MetricFamily *recognitions_started_;
  MetricFamily *recognitions_completed_;
  MetricFamily *recognitions_stopped_;
  MetricFamily *lex_exceptions_;
  MetricFamily *stream_errors_;
  MetricFamily *conversations_opened_;
  MetricFamily *conversations_reused_;
  MetricFamily *conversations_restarted_;
  MetricFamily *credential_failures_;
  MetricFamily *plugin_latency_;
  MetricFamily *lex_latency_;
  MetricFamily *conversation_open_;
  MetricFamily *region_failovers_;
  MetricFamily *region_switches_;
  uint64_t credential_failures_base_;  // the process-wide count when this engine started counting
  std::unordered_map<const Channel *, Turn> turns_;
  Engine *engine_ = nullptr;
  OrvEdpf::Timer *timer_ = nullptr;  // owned by the processor's timer queue once started
};

}  // namespace LEX

#endif
