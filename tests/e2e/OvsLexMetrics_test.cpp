// The metrics file through the built module against the Lex emulator: recognitions that succeed, time out
// without input, are throttled and end in a Lex exception, and the file that a Prometheus text-format
// parser (the Python client's) reads back afterwards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "ConversationFixture.h"
#include "support/TestUtil.h"

namespace {

using namespace ovslex_e2e;
namespace fs = std::filesystem;

// Output of a shell command; |ok| tells whether it exited with status 0.
std::string Shell(const std::string &command, bool *ok) {
  orv_test::CommandResult result = orv_test::RunCommand(command);
  *ok = result.ok();
  return result.output;
}

// A Python that has the Prometheus client (Debian's python3-prometheus-client lives in the system one).
std::string PythonWithPrometheusClient() {
  for (const char *python : {"/usr/bin/python3", "python3"}) {
    bool ok = false;
    Shell(std::string(python) + " -c 'import prometheus_client.parser' 2>/dev/null", &ok);
    if (ok) return python;
  }
  return std::string();
}

constexpr char kParser[] = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        out.append({"family": family.name, "type": family.type, "name": s.name, "labels": s.labels,
                    "value": s.value})
print(json.dumps(out))
)";

// The samples of a metrics file as the parser read them: "name{k=v,...}" (labels sorted) -> value.
struct ParsedMetrics {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> type
  std::string error;

  double At(const std::string &key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
  // The buckets of a histogram without other labels, (upper bound, count), by ascending bound.
  std::vector<std::pair<double, double>> Buckets(const std::string &histogram) const {
    std::vector<std::pair<double, double>> out;
    const std::string prefix = histogram + "_bucket{le=";
    for (const auto &s : samples) {
      if (s.first.rfind(prefix, 0) != 0) continue;
      out.emplace_back(std::strtod(s.first.c_str() + prefix.size(), nullptr), s.second);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

class MetricsTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    if (IsSkipped()) return;
    python_ = PythonWithPrometheusClient();
    if (python_.empty()) GTEST_SKIP() << "no python3 with prometheus_client (python3-prometheus-client)";
  }

  ParsedMetrics Parse(const std::string &path) {
    ParsedMetrics parsed;
    const std::string script = tree_.Path("parse-metrics.py");
    tree_.Write("parse-metrics.py", kParser);
    bool ok = false;
    const std::string out = Shell(python_ + " '" + script + "' '" + path + "' 2>&1", &ok);
    if (!ok) {
      parsed.error = out;
      return parsed;
    }
    nlohmann::json samples = nlohmann::json::parse(out, nullptr, false);
    if (!samples.is_array()) {
      parsed.error = "not JSON: " + out;
      return parsed;
    }
    for (const auto &s : samples) {
      std::string key = s["name"].get<std::string>();
      std::string labels;
      for (const auto &label : s["labels"].items()) {  // a JSON object iterates in key order
        labels += (labels.empty() ? "" : ",") + label.key() + "=" + label.value().get<std::string>();
      }
      if (!labels.empty()) key += "{" + labels + "}";
      parsed.samples[key] = s["value"].get<double>();
      parsed.types[s["family"].get<std::string>()] = s["type"].get<std::string>();
    }
    return parsed;
  }

  // One turn on |channel|: RECOGNIZE, then |speech| (none: the caller stays silent); the Completion-Cause.
  std::string Turn(orv_channel_t *channel, int id, const std::string &speech,
                   const std::string &headers = "") {
    // An alias with the full stream quota, whatever other tests of the run hold on the test alias.
    const std::string grammar = Transcribe("BOOKINGBOT", "BOOKALIAS1");
    const std::string request =
        "MRCP/2.0 ... RECOGNIZE " + std::to_string(id) + "\r\nChannel-Identifier: 1@speechrecog\r\n" +
        headers + "Content-Type: text/uri-list\r\nContent-Length: " + std::to_string(grammar.size()) +
        "\r\n\r\n" + grammar;
    EXPECT_TRUE(Send(channel, request));
    const std::string answer = Next(channel);
    EXPECT_NE(answer.find("IN-PROGRESS"), std::string::npos) << answer;
    if (!speech.empty()) PlaySpeech(channel, speech, 8000);
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
    if (!speech.empty()) orv_server_channel_media_wait(server_, channel, 5000);
    return HeaderOf(complete, "Completion-Cause");
  }

  std::string python_;
};

TEST_F(MetricsTest, FileCountsWhatHappenedAndParsesAsPrometheusText) {
  OpenEngine("", "<monitoring-agent metrics-file=\"ovslex.prom\" metrics-period=\"1\"/>");
  const std::string path = tree_.Path("var/status/ovslex.prom");
  // Written at the start, before any channel.
  ParsedMetrics initial = Parse(path);
  ASSERT_TRUE(initial.error.empty()) << initial.error;
  EXPECT_EQ(initial.At("ovslex_recognitions_started_total"), 0);

  orv_channel_t *ok = OpenChannel("metrics-ok");
  orv_channel_t *throttled = OpenChannel("metrics-throttled");
  orv_channel_t *failing = OpenChannel("metrics-exception");
  ASSERT_TRUE(ok && throttled && failing);
  ASSERT_TRUE(emulator_->SetTranscripts("metrics-ok", {"i need a hotel room", "paris"}));
  ASSERT_TRUE(emulator_->AddFault({{"sessionId", "metrics-throttled"},
                                   {"httpStatus", 429},
                                   {"errorType", "ThrottlingException"},
                                   {"times", 1}}));
  ASSERT_TRUE(emulator_->AddFault({{"sessionId", "metrics-exception"},
                                   {"exceptionAfterEvents", 3},
                                   {"exceptionType", "DependencyFailedException"},
                                   {"times", 1}}));

  EXPECT_EQ(Turn(ok, 1, "I need a hotel room"), "000 success");
  // The periodic rewrite shows the first recognition while the engine runs.
  double started = 0;
  for (int waited = 0; waited < 5000 && started < 1; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    started = Parse(path).At("ovslex_recognitions_started_total");
  }
  EXPECT_EQ(started, 1);

  EXPECT_EQ(Turn(ok, 2, "", "No-Input-Timeout: 800\r\n"), "002 no-input-timeout");
  EXPECT_EQ(Turn(ok, 3, "Paris"), "000 success");
  EXPECT_EQ(Turn(throttled, 1, "I need a hotel room").substr(0, 4), "006 ");
  EXPECT_EQ(Turn(failing, 1, "I need a hotel room").substr(0, 4), "006 ");

  // Closed here, so that the file holds the last rewrite, made at engine close.
  for (orv_channel_t *channel : channels_) {
    EXPECT_TRUE(orv_server_channel_close(server_, channel, kWaitMs));
    orv_server_channel_destroy(server_, channel);
  }
  channels_.clear();
  ASSERT_TRUE(orv_server_engine_close(server_, engine_, kWaitMs));
  orv_server_engine_destroy(server_, engine_);
  engine_ = nullptr;

  // Nothing but the file itself is left in the folder (the temporary files were renamed over it).
  std::vector<std::string> entries;
  for (const auto &entry : fs::directory_iterator(tree_.Path("var/status"))) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"ovslex.prom"});

  const ParsedMetrics m = Parse(path);
  ASSERT_TRUE(m.error.empty()) << m.error;
  EXPECT_EQ(m.types.at("ovslex_recognitions_completed"), "counter");
  EXPECT_EQ(m.types.at("ovslex_channels_open"), "gauge");
  EXPECT_EQ(m.types.at("ovslex_lex_latency_seconds"), "histogram");

  EXPECT_EQ(m.At("ovslex_channels_open"), 0);
  EXPECT_EQ(m.At("ovslex_channels_peak"), 3);
  EXPECT_EQ(m.At("ovslex_channels_max"), 8);
  EXPECT_EQ(m.At("ovslex_recognitions_started_total"), 5);
  EXPECT_EQ(m.At("ovslex_recognitions_completed_total{cause=success}"), 2);
  EXPECT_EQ(m.At("ovslex_recognitions_completed_total{cause=no-input-timeout}"), 1);
  EXPECT_EQ(m.At("ovslex_recognitions_completed_total{cause=recognizer-error}"), 2);
  EXPECT_EQ(m.At("ovslex_recognitions_stopped_total"), 0);
  // The refusal counts by its x-amzn-errortype, the exception on the stream by its name; nothing else.
  EXPECT_EQ(m.At("ovslex_lex_exceptions_total{type=ThrottlingException}"), 1);
  EXPECT_EQ(m.At("ovslex_lex_exceptions_total{type=DependencyFailedException}"), 1);
  double exceptions = 0, stream_errors = 0, completed = 0;
  for (const auto &s : m.samples) {
    if (s.first.rfind("ovslex_lex_exceptions_total{", 0) == 0) exceptions += s.second;
    if (s.first.rfind("ovslex_lex_stream_errors_total{", 0) == 0) stream_errors += s.second;
    if (s.first.rfind("ovslex_recognitions_completed_total{", 0) == 0) completed += s.second;
  }
  EXPECT_EQ(exceptions, 2);
  EXPECT_EQ(completed, 5);
  // Lex ends its side of the stream right after the exception; that close may reach the conversation
  // before the decoded exception does, and then counts too. Nothing else broke a stream.
  const double closed = m.At("ovslex_lex_stream_errors_total{cause=stream_closed}");
  EXPECT_LE(closed, 1);
  EXPECT_EQ(stream_errors, closed);
  // Three streams submitted (the refused one included); turns 2 and 3 of the first channel reused its stream.
  EXPECT_EQ(m.At("ovslex_conversations_opened_total"), 3);
  EXPECT_EQ(m.At("ovslex_conversations_reused_total"), 2);
  EXPECT_EQ(m.At("ovslex_conversations_restarted_total"), 0);
  EXPECT_EQ(m.At("ovslex_credential_refresh_failure_streaks_total"), 0);

  // Two streams were answered; two turns had Lex's final result after the caller spoke.
  EXPECT_EQ(m.At("ovslex_conversation_open_seconds_count"), 2);
  EXPECT_EQ(m.At("ovslex_lex_latency_seconds_count"), 2);
  EXPECT_LT(m.At("ovslex_lex_latency_seconds_sum"), 20);
  EXPECT_EQ(m.At("ovslex_plugin_latency_seconds_count"), 2);
  // Composing the result and sending RECOGNITION-COMPLETE is the plug-in's own work, far below a second.
  const std::vector<std::pair<double, double>> plugin = m.Buckets("ovslex_plugin_latency_seconds");
  ASSERT_FALSE(plugin.empty());
  for (const auto &bucket : plugin) {
    if (bucket.first >= 1) {
      EXPECT_EQ(bucket.second, 2) << "le=" << bucket.first;
    }
  }
  for (const char *histogram :
       {"ovslex_plugin_latency_seconds", "ovslex_lex_latency_seconds", "ovslex_conversation_open_seconds"}) {
    const std::vector<std::pair<double, double>> buckets = m.Buckets(histogram);
    ASSERT_GE(buckets.size(), 10u) << histogram;
    EXPECT_TRUE(std::isinf(buckets.back().first)) << histogram;
    EXPECT_EQ(buckets.back().second, m.At(std::string(histogram) + "_count")) << histogram;
    for (size_t i = 1; i < buckets.size(); ++i) {
      EXPECT_LE(buckets[i - 1].second, buckets[i].second) << histogram << " le=" << buckets[i].first;
    }
  }
}

}  // namespace
