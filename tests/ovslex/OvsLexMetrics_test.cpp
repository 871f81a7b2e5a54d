/*
 * Checks the metrics from the bottom up: the text a registry renders, the series the engine
 * derives from call events, and the settings read from the monitoring element. The engine tests
 * move a clock of their own, report events for a channel in the order a call produces them, then
 * render everything and look up single series by their full name. A latency is therefore never
 * read directly, only through the bucket it falls in, the count or the sum. The settings tests
 * parse small XML elements and compare both the values kept and the warnings logged.
 */
#include "OvsLexMetrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "OvsLexMonitoring.h"
#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using LEX::EngineMetrics;
using LEX::MetricFamily;
using LEX::MetricRegistry;
using LEX::MetricType;

// Families come out in the order they were added, and label values in the order they were
// declared. Samples are addressed by index: 0 is the only sample of a family without a label, and
// the position in the value list otherwise.
TEST(OvsLexMetrics, RegistryRendersTheTextExpositionFormat) {
  MetricRegistry registry;
  registry.Add(MetricType::kGauge, "demo_channels_open", "Channels open now.").Set(0, 3);
  MetricFamily &errors =
      registry.Add(MetricType::kCounter, "demo_errors_total", "Errors by cause.\nOne line \\ in the file.",
                   "cause", {"timed_out", "quote\"back\\slash\nnewline"});
  // Two are added to the first label value and, by default, one to the second. The second value
  // holds a quote, a backslash and a newline, all of which have to be escaped inside a label.
  errors.Inc(0, 2);
  errors.Inc(1);
  MetricFamily &latency =
      registry.Add(MetricType::kHistogram, "demo_latency_seconds", "Latency.", "", {}, {0.005, 0.5, 2.5});
  latency.Observe(0, 0.005);  // on a bound: counted in that bucket
  latency.Observe(0, 0.25);
  // Above the last bound, so it shows only in +Inf, the count and the sum. Buckets are cumulative:
  // 0.005, 0.25 and 30 give 1, 2, 2 and 3, and the sum is 30.255.
  latency.Observe(0, 30);

  EXPECT_EQ(registry.Render(),
            "# HELP demo_channels_open Channels open now.\n"
            "# TYPE demo_channels_open gauge\n"
            "demo_channels_open 3\n"
            "# HELP demo_errors_total Errors by cause.\\nOne line \\\\ in the file.\n"
            "# TYPE demo_errors_total counter\n"
            "demo_errors_total{cause=\"timed_out\"} 2\n"
            "demo_errors_total{cause=\"quote\\\"back\\\\slash\\nnewline\"} 1\n"
            "# HELP demo_latency_seconds Latency.\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{le=\"0.005\"} 1\n"
            "demo_latency_seconds_bucket{le=\"0.5\"} 2\n"
            "demo_latency_seconds_bucket{le=\"2.5\"} 2\n"
            "demo_latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "demo_latency_seconds_sum 30.255\n"
            "demo_latency_seconds_count 3\n");
}

// The operator's labels go first on every sample of every type, escaped; setting them again replaces them.
TEST(OvsLexMetrics, ConstantLabelsAreOnEverySample) {
  MetricRegistry registry;
  registry.Add(MetricType::kGauge, "demo_open", "Open.").Set(0, 1);
  registry.Add(MetricType::kCounter, "demo_errors_total", "Errors.", "cause", {"timed_out"}).Inc(0);
  registry.Add(MetricType::kHistogram, "demo_seconds", "Latency.", "", {}, {0.5}).Observe(0, 0.25);
  // Set after the samples were recorded and still expected on them, so the labels are applied when
  // rendering and not when a family is added or counted. The second call has to leave no trace of
  // "old".
  registry.SetConstantLabels({{"server", "old"}});
  registry.SetConstantLabels({{"server", "a"}, {"site", "q\"b\\s\nn"}});
  const std::string labels = "server=\"a\",site=\"q\\\"b\\\\s\\nn\"";
  EXPECT_EQ(registry.Render(),
            "# HELP demo_open Open.\n"
            "# TYPE demo_open gauge\n"
            "demo_open{" +
                labels +
                "} 1\n"
                "# HELP demo_errors_total Errors.\n"
                "# TYPE demo_errors_total counter\n"
                "demo_errors_total{" +
                labels +
                ",cause=\"timed_out\"} 1\n"
                "# HELP demo_seconds Latency.\n"
                "# TYPE demo_seconds histogram\n"
                "demo_seconds_bucket{" +
                labels +
                ",le=\"0.5\"} 1\n"
                "demo_seconds_bucket{" +
                labels +
                ",le=\"+Inf\"} 1\n"
                "demo_seconds_sum{" +
                labels +
                "} 0.25\n"
                "demo_seconds_count{" +
                labels + "} 1\n");
  // An empty list takes the labels off again, and the braces with them: a sample with no labels at
  // all is the bare name and its value.
  registry.SetConstantLabels({});
  EXPECT_NE(registry.Render().find("\ndemo_open 1\n"), std::string::npos);
}

// A value gets the fewest digits that still read back as the same double. 0.1 + 0.2 needs all
// seventeen, while 2.5 stays short and 1e-7 switches to an exponent. Infinities and NaN have fixed
// spellings in the exposition format.
TEST(OvsLexMetrics, ValuesAreWrittenShortestAndWithoutTheLocale) {
  const struct {
    double value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {-4.25, "-4.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto &c : cases) EXPECT_EQ(LEX::FormatMetricValue(c.value), c.text) << c.value;
}

// The sample line of |name| in |text| ("name{labels} value"), or empty.
std::string Sample(const std::string &text, const std::string &series) {
  // The newline in front and the blank behind make the whole name match, so a series is not
  // mistaken for a longer one that contains it. A first line could not be found this way, but
  // rendered text starts with a HELP line.
  const std::string prefix = "\n" + series + " ";
  size_t pos = text.find(prefix);
  // Empty means the series is absent, which the callers can tell apart from a series that is
  // present with the value "0".
  if (pos == std::string::npos) return std::string();
  pos += prefix.size();
  return text.substr(pos, text.find('\n', pos) - pos);
}

// The clock counts in seconds and is read through the lambda at each call, so changing now_ moves
// time for the engine. now_ is declared before metrics_ and so is initialized first. The two
// channels are made-up addresses with no object behind them: they can serve only as identities and
// must not be dereferenced.
class OvsLexEngineMetrics : public ::testing::Test {
 protected:
  double now_ = 100;
  EngineMetrics metrics_{[this] { return now_; }};
  const LEX::Channel *a_ = reinterpret_cast<const LEX::Channel *>(0x1000);
  const LEX::Channel *b_ = reinterpret_cast<const LEX::Channel *>(0x2000);
};

// One turn with a different delay for each measurement, so a latency taken between the wrong two
// events lands in the wrong bucket. The 2 s of speech may appear in none of them.
TEST_F(OvsLexEngineMetrics, LatenciesOfOneTurnLandInTheirBuckets) {
  metrics_.OnConversationOpened(a_);
  now_ += 0.2;
  metrics_.OnRecognitionStarted(a_);  // the RECOGNIZE that opened the stream is answered meanwhile
  now_ += 0.1;
  metrics_.OnConversationReady(a_);  // opened in 0.3 s
  now_ += 2;
  metrics_.OnInputComplete(a_);
  now_ += 0.7;
  metrics_.OnFinalResponse(a_, true);  // Lex answered 0.7 s after the end of input
  now_ += 0.002;
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);

  // The three arguments are the channels open now, their peak and their maximum; they come back as
  // gauges at the end.
  const std::string text = metrics_.Render(1, 2, 8);
  // Two neighbouring buckets pin a latency down: 0.3 s is not yet counted at 0.25 but is at 0.5.
  // The other latencies are checked the same way.
  EXPECT_EQ(Sample(text, "ovslex_conversation_open_seconds_bucket{le=\"0.25\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_conversation_open_seconds_bucket{le=\"0.5\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.5\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.75\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_count"), "1");
  // The plug-in's share runs from the final response to the completion: 0.002 s, between the
  // bounds 0.001 and 0.0025.
  EXPECT_EQ(Sample(text, "ovslex_plugin_latency_seconds_bucket{le=\"0.001\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_plugin_latency_seconds_bucket{le=\"0.0025\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_started_total"), "1");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_completed_total{cause=\"success\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_conversations_opened_total"), "1");
  EXPECT_EQ(Sample(text, "ovslex_channels_open"), "1");
  EXPECT_EQ(Sample(text, "ovslex_channels_peak"), "2");
  EXPECT_EQ(Sample(text, "ovslex_channels_max"), "8");
}

// Lex latency runs from the end of the caller's speech, whoever ends the turn: the detector (its trailing
// silence is part of the wait), Lex (the input ends when its result comes), or the digits of a DTMF turn.
TEST_F(OvsLexEngineMetrics, LexLatencyRunsFromTheEndOfTheCallersSpeech) {
  // The detector ends the input 1 s after the last voice frame; Lex answers 0.3 s later.
  metrics_.OnRecognitionStarted(a_);
  now_ += 3;
  // The second argument is how long the caller had already been silent when the input ended, in
  // seconds. It is added to the wait: 1.0 + 0.3 = 1.3 s.
  metrics_.OnInputComplete(a_, 1.0);
  now_ += 0.3;
  metrics_.OnFinalResponse(a_, true);
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);
  // Lex ends the turn 0.64 s after the last voice frame; the input ends with its result.
  metrics_.OnRecognitionStarted(b_);
  now_ += 3;
  // The clock does not move between the end of input and the result, so the whole wait is the
  // silence passed in: 0.64 s. Without it this turn would measure zero.
  metrics_.OnInputComplete(b_, 0.64);
  metrics_.OnFinalResponse(b_, true);
  metrics_.OnRecognitionCompleted(b_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);
  // DTMF: from the end of the digits.
  metrics_.OnRecognitionStarted(a_);
  now_ += 2;
  // With no silence given, the wait starts at this call: 0.2 s.
  metrics_.OnInputComplete(a_);
  now_ += 0.2;
  metrics_.OnFinalResponse(a_, true);
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);

  const std::string text = metrics_.Render(0, 0, 0);
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_count"), "3");
  // The waits 0.2, 0.64 and 1.3 s enter at the bounds 0.25, 0.75 and 1.5, so the cumulative counts
  // are 0, 1, 1, 2, 2 and 3.
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.1\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.25\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.5\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.75\"}"), "2");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"1\"}"), "2");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"1.5\"}"), "3");
  // Compared with a tolerance because the waits are differences of a clock advanced in
  // floating-point steps. The buckets alone would not notice a wait that is slightly off.
  EXPECT_NEAR(std::stod(Sample(text, "ovslex_lex_latency_seconds_sum")), 1.3 + 0.64 + 0.2, 1e-9);
}

TEST_F(OvsLexEngineMetrics, TurnsWithoutAMeasurableLexWait) {
  // Lex answers a turn without any input (a configured dialog action): nothing to measure.
  metrics_.OnRecognitionStarted(b_);
  now_ += 1;
  // False says that the result does not answer any input of the caller, so no wait for Lex is
  // recorded. The plug-in's own latency still is.
  metrics_.OnFinalResponse(b_, false);
  metrics_.OnRecognitionCompleted(b_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);
  // A result for input whose end the metrics never heard of: no made-up wait.
  metrics_.OnRecognitionStarted(a_);
  now_ += 3;
  // True this time, but no end of input was reported in this turn. The wait has no start, and the
  // 3 s since the recognition started must not stand in for it.
  metrics_.OnFinalResponse(a_, true);
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);
  // A no-input: the input ends, Lex gives no result.
  metrics_.OnRecognitionStarted(a_);
  now_ += 5;
  metrics_.OnInputComplete(a_);
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT, false);
  // A STOP.
  metrics_.OnRecognitionStarted(b_);
  // The true flag marks a stopped recognition. It counts as stopped only: its cause is not looked
  // at, which is why the "other" cause stays at 0 below.
  metrics_.OnRecognitionCompleted(b_, RECOGNIZER_COMPLETION_CAUSE_UNKNOWN, true);

  const std::string text = metrics_.Render(0, 0, 0);
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_count"), "0");
  // Only the first two turns had a final response to measure from; the no-input and the stopped
  // one had none.
  EXPECT_EQ(Sample(text, "ovslex_plugin_latency_seconds_count"), "2");
  // The four turns add up: two successes, one no-input and one stop.
  EXPECT_EQ(Sample(text, "ovslex_recognitions_started_total"), "4");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_completed_total{cause=\"success\"}"), "2");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_completed_total{cause=\"no-input-timeout\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_completed_total{cause=\"other\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_stopped_total"), "1");
}

// What a turn reports twice counts once, from its first report: a second end of input does not shorten
// Lex's wait, a second ready does not time the opening again. Region switches count by direction.
TEST_F(OvsLexEngineMetrics, RepeatedReportsOfATurnCountFromTheFirst) {
  metrics_.OnConversationOpened(a_);
  now_ += 0.3;
  metrics_.OnConversationReady(a_);
  now_ += 5;
  // If this second report counted, the opening would be recorded twice, the second time as 5.3 s.
  metrics_.OnConversationReady(a_);
  metrics_.OnRecognitionStarted(a_);
  metrics_.OnInputComplete(a_);
  now_ += 0.6;
  // If the wait restarted here, the result would come only 0.1 s later and land at or below 0.5.
  // The checks expect that bucket empty and the 0.7 s counted at 0.75.
  metrics_.OnInputComplete(a_);
  now_ += 0.1;
  metrics_.OnFinalResponse(a_, true);  // 0.7 s after the first end of input
  metrics_.OnRecognitionCompleted(a_, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, false);
  // True is a switch away from the region, false the way back.
  metrics_.OnRegionSwitch(true);
  metrics_.OnRegionSwitch(true);
  metrics_.OnRegionSwitch(false);

  const std::string text = metrics_.Render(0, 0, 0);
  EXPECT_EQ(Sample(text, "ovslex_conversation_open_seconds_count"), "1");
  EXPECT_EQ(Sample(text, "ovslex_conversation_open_seconds_bucket{le=\"0.5\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.5\"}"), "0");
  EXPECT_EQ(Sample(text, "ovslex_lex_latency_seconds_bucket{le=\"0.75\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_region_switches_total{direction=\"away\"}"), "2");
  EXPECT_EQ(Sample(text, "ovslex_region_switches_total{direction=\"back\"}"), "1");
}

// Names the engine does not know are counted as "other" instead of getting a series of their own,
// so input from outside cannot make the number of series grow.
TEST_F(OvsLexEngineMetrics, LabelValuesComeFromFixedSets) {
  metrics_.OnLexException("ThrottlingException");
  metrics_.OnLexException("SomethingNewException");
  metrics_.OnLexException("");
  OrvHttp2Client::Http2Response refused;
  refused.AddHeader(":status", "429");
  // Only the part before the colon names the exception. It counts in the same family as exceptions
  // reported on an open stream, so ThrottlingException reaches 2.
  refused.AddHeader("x-amzn-errortype",
                    "ThrottlingException:http://internal.amazon.com/coral/com.amazon.lex/");
  metrics_.OnConversationRefused(refused);
  OrvHttp2Client::Http2Response bare;
  bare.AddHeader(":status", "503");
  // A refusal without an error type still counts. With the unknown name and the empty one, it
  // brings "other" to 3.
  metrics_.OnConversationRefused(bare);
  metrics_.OnStreamError(OrvHttp2Client::Http2Request::TIMED_OUT);
  metrics_.OnStreamError(OrvHttp2Client::Http2Request::SEND_BUFFER_FULL);
  // 42 and the 99 below are no enumerators. A value outside the enum has to end up in "other" too
  // and must not be used as an index.
  metrics_.OnStreamError(static_cast<OrvHttp2Client::Http2Request::ErrorCause>(42));
  metrics_.OnRecognitionCompleted(a_, static_cast<mrcp_recog_completion_cause_e>(99), false);

  const std::string text = metrics_.Render(0, 0, 0);
  EXPECT_EQ(Sample(text, "ovslex_lex_exceptions_total{type=\"ThrottlingException\"}"), "2");
  EXPECT_EQ(Sample(text, "ovslex_lex_exceptions_total{type=\"other\"}"), "3");
  EXPECT_EQ(Sample(text, "ovslex_lex_stream_errors_total{cause=\"timed_out\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_stream_errors_total{cause=\"send_buffer_full\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_lex_stream_errors_total{cause=\"other\"}"), "1");
  EXPECT_EQ(Sample(text, "ovslex_recognitions_completed_total{cause=\"other\"}"), "1");
  // Every series exists from the start, and nothing else does.
  EXPECT_EQ(text.find("SomethingNew"), std::string::npos);
  // A type that never occurred is present with 0, not absent, so a reader sees the series before
  // its first increase.
  EXPECT_EQ(Sample(text, "ovslex_lex_exceptions_total{type=\"ValidationException\"}"), "0");
}

// The failure count belongs to the process, and an engine reports the growth since its
// construction: three failures in all, one of them earlier, give 2. The test builds its own engine
// because metrics_ already exists when the first failure is counted.
TEST_F(OvsLexEngineMetrics, CredentialFailuresCountFromThisEngineOn) {
  LEX::CountCredentialRefreshFailure();  // before the engine: not its count
  EngineMetrics metrics([] { return 0.0; });
  LEX::CountCredentialRefreshFailure();
  LEX::CountCredentialRefreshFailure();
  EXPECT_EQ(Sample(metrics.Render(0, 0, 0), "ovslex_credential_refresh_failure_streaks_total"), "2");
}

// Attribute names match in any mix of upper and lower case. An unknown one costs a warning and
// does not keep the others from being read.
TEST(OvsLexMetricsSettings, MonitoringAgentTakesTheMetricsAttributes) {
  orv_test::CfgXml xml;
  const apr_xml_elem *elem =
      xml.Parse(R"(<monitoring-agent Metrics-File="ovslex.prom" metrics-period="30" metrics-colour="x"/>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  LEX::MonitoringSettings settings;
  // Before loading, metrics are off because no file is named, while the period already has its
  // default. The period is given in seconds and converted for timers: 30 becomes 30000 ms.
  EXPECT_FALSE(settings.metrics.Enabled());
  EXPECT_EQ(settings.metrics.period, 15);
  settings.Load(elem);
  EXPECT_TRUE(settings.metrics.Enabled());
  EXPECT_EQ(settings.metrics.file, "ovslex.prom");
  EXPECT_EQ(settings.metrics.PeriodMs(), 30000);
  EXPECT_EQ(capture.Count("Unknown Monitoring Attribute <metrics-colour>"), 1u);
  EXPECT_EQ(capture.CountAt(APT_PRIO_WARNING), 1u);
}

// The operator's labels: what is kept, and what is refused and left out.
TEST(OvsLexMetricsSettings, MetricsLabelsKeepValidPairsOnly) {
  // Each row gives the attribute text, the pairs kept and the complaints expected. Pairs are split
  // at commas, blanks around names and values are trimmed while inner ones stay, and a trailing
  // comma adds nothing. A complaint quotes the pair as written, which is why "< direction=z>"
  // keeps its blank. Of two pairs with the same name the first wins. The plug-in's own label names
  // are refused because a sample would otherwise carry the same name twice.
  const struct {
    const char *text;
    std::vector<LEX::MetricLabel> labels;
    std::vector<std::string> refused;
  } cases[] = {
      {"server=a", {{"server", "a"}}, {}},
      {" server = a , site=eu west 1 ,", {{"server", "a"}, {"site", "eu west 1"}}, {}},
      {"_x9=\"quoted\" back\\slash", {{"_x9", "\"quoted\" back\\slash"}}, {}},
      {"Server=a,server=b", {{"Server", "a"}, {"server", "b"}}, {}},  // names are case-sensitive
      {"", {}, {}},
      {"9lives=a,server=b", {{"server", "b"}}, {"<9lives=a>: not a label name ([a-zA-Z_][a-zA-Z0-9_]*)"}},
      {"ser-ver=a", {}, {"<ser-ver=a>: not a label name ([a-zA-Z_][a-zA-Z0-9_]*)"}},
      {"__name__=x", {}, {"<__name__=x>: names starting with __ are reserved"}},
      {"cause=x,type=y, direction=z,le=1",
       {},
       {"<cause=x>: the plug-in's own label", "<type=y>: the plug-in's own label",
        "< direction=z>: the plug-in's own label", "<le=1>: the plug-in's own label"}},
      {"server=a,server=b", {{"server", "a"}}, {"<server=b>: given twice"}},
      {"server=", {}, {"<server=>: empty value"}},
      {"server", {}, {"<server>: empty value"}},
      {"=a", {}, {"<=a>: not a label name ([a-zA-Z_][a-zA-Z0-9_]*)"}},
      {"server=\xff\xfe", {}, {"<server=\xff\xfe>: value not UTF-8"}},
      {"server=caf\xc3\xa9", {{"server", "caf\xc3\xa9"}}, {}},
  };
  for (const auto &c : cases) {
    // Declared inside the loop so that complaints of one row cannot show up in the next.
    std::vector<std::string> refused;
    EXPECT_EQ(LEX::ParseMetricLabels(c.text, &refused), c.labels) << c.text;
    EXPECT_EQ(refused, c.refused) << c.text;
  }
}

TEST(OvsLexMetricsSettings, MonitoringAgentTakesTheMetricsLabels) {
  orv_test::CfgXml xml;
  const apr_xml_elem *elem =
      xml.Parse(R"(<monitoring-agent metrics-file="a.prom" METRICS-LABELS="server=a,site=eu1"/>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  LEX::MonitoringSettings settings;
  EXPECT_TRUE(settings.metrics.labels.empty());
  settings.Load(elem);
  EXPECT_EQ(settings.metrics.labels, (std::vector<LEX::MetricLabel>{{"server", "a"}, {"site", "eu1"}}));
  EXPECT_EQ(capture.CountAt(APT_PRIO_WARNING), 0u);
  // Each refused pair is one warning; the rest are kept.
  const apr_xml_elem *bad = xml.Parse(R"(<monitoring-agent metrics-labels="le=1,server=b,server=c"/>)");
  ASSERT_NE(bad, nullptr);
  // Loaded into the same settings on purpose: the new list replaces the old one, so "site" is gone
  // and "server" is b. The repeated "server" is judged within this list only, not against the
  // value loaded before.
  settings.Load(bad);
  EXPECT_EQ(settings.metrics.labels, (std::vector<LEX::MetricLabel>{{"server", "b"}}));
  EXPECT_EQ(capture.Count("Invalid Metrics Label <le=1>: the plug-in's own label"), 1u);
  EXPECT_EQ(capture.Count("Invalid Metrics Label <server=c>: given twice"), 1u);
  // The capture spans both loads and the first gave no warning, so both belong to the second
  // element, one for each refused pair.
  EXPECT_EQ(capture.CountAt(APT_PRIO_WARNING), 2u);
}

}  // namespace
