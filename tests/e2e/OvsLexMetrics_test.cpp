// The metrics file through the built module against the Lex emulator: recognitions that succeed, time out
// without input, are throttled and end in a Lex exception, and the file that a Prometheus text-format
// parser (the Python client's) reads back afterwards; the figures of turns that Lex ends and that the
// detector ends; and two servers' files collected side by side by Debian's node_exporter.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A program on the PATH; empty when there is none.
std::string FindProgram(const std::string &name) {
  bool ok = false;
  const std::string path = orv_test::TrimTrailing(Shell("command -v '" + name + "' 2>/dev/null", &ok));
  return ok ? path : std::string();
}

// A loopback port that nothing listens on at the moment.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// node_exporter with nothing but its textfile collector on |folder|, on a loopback port, its output in
// |log|; stopped by its PID.
class NodeExporter {
 public:
  NodeExporter(std::string program, std::string folder, std::string log)
      : program_(std::move(program)), folder_(std::move(folder)), log_(std::move(log)) {}
  ~NodeExporter() { Stop(); }
  NodeExporter(const NodeExporter &) = delete;
  NodeExporter &operator=(const NodeExporter &) = delete;

  bool Start() {
    port_ = FreeLoopbackPort();
    if (port_ == 0) return false;
    std::vector<std::string> args = {program_, "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + folder_,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(log_fd);
    if (pid_ < 0) return false;
    for (int waited = 0; waited < 10000; waited += 100) {
      if (!Scrape().empty()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Scrape() const {
    bool ok = false;
    const std::string out =
        Shell("curl -sf --max-time 5 http://127.0.0.1:" + std::to_string(port_) + "/metrics", &ok);
    return ok ? out : std::string();
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string program_, folder_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Lines of |text| that are samples (not comments) and contain |needle|.
size_t SampleLines(const std::string &text, const std::string &needle) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#' && line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// The byte count of a WAV file's data chunk; 0 when there is none.
uint64_t WavDataBytes(const std::string &path) {
  const std::string wav = orv_test::ReadFile(path);
  for (size_t pos = 12; pos + 8 <= wav.size();) {
    const auto *p = reinterpret_cast<const unsigned char *>(wav.data() + pos + 4);
    const uint64_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint64_t>(p[3]) << 24);
    if (wav.compare(pos, 4, "data") == 0) return size;
    pos += 8 + size;
  }
  return 0;
}

// The leading number of a record member such as "2290 ms"; -1 when the member is missing.
long long RecordNumber(const nlohmann::json &object, const char *member) {
  if (!object.contains(member) || !object[member].is_string()) return -1;
  return std::atoll(object[member].get<std::string>().c_str());
}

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

// The figures of a turn, whoever ends it: Lex (its pause of 640 ms comes before the detector's 1000 ms),
// or the detector (on a conversation whose Lex waits for 2500 ms). Both records carry the input as sent
// to Lex (the saved utterance's size), an end of input and its cause, and both turns count a Lex latency
// from the end of the caller's speech, the detector's turn with its 1000 ms of trailing silence.
TEST_F(MetricsTest, RecordsAndLatencyOfTurnsThatLexOrTheDetectorEnds) {
  fs::create_directories(tree_.Path("var/records"));
  fs::create_directories(tree_.Path("var/utterances"));
  OpenEngine("",
             "<utterance-manager save-waveforms=\"true\" waveform-folder=\"utterances\"/>"
             "<rdr-manager save-records=\"true\" record-folder=\"records\"/>"
             "<monitoring-agent metrics-file=\"ovslex.prom\"/>");
  const struct {
    const char *channel;
    const char *lex_parameters;
    const char *end_of_input_cause;
  } turns[] = {
      {"lex-ends-turn", "", "stopped"},
      {"detector-ends-turn", ";x-amz-lex:audio:end-timeout-ms:*:*=2500", "success"},
  };
  for (const auto &turn : turns) {
    orv_channel_t *channel = OpenChannel(turn.channel);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(emulator_->SetTranscripts(turn.channel, {"i need a hotel room"}));
    const std::string grammar = Transcribe("BOOKINGBOT", "BOOKALIAS1", turn.lex_parameters);
    ASSERT_TRUE(Send(channel, Recognize(1, grammar, "Save-Waveform: true\r\n")));
    ASSERT_NE(Next(channel).find("IN-PROGRESS"), std::string::npos) << turn.channel;
    PlaySpeech(channel, "I need a hotel room", 8000, 3000);
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
    EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << turn.channel << complete;
    // The Waveform-URI gives the size and duration of what was saved.
    EXPECT_TRUE(
        std::regex_search(HeaderOf(complete, "Waveform-URI"), std::regex(";size=[1-9][0-9]*;duration=[1-9]")))
        << turn.channel << complete;
    orv_server_channel_media_wait(server_, channel, 5000);
  }
  CloseChannelsAndEngine();

  for (const auto &turn : turns) {
    const std::string name = std::string("ovslex-") + turn.channel + "-1";
    const std::string wav = tree_.Path("var/utterances/" + name + ".wav");
    const nlohmann::json record = nlohmann::json::parse(
        orv_test::ReadFile(tree_.Path("var/records/" + name + ".json")), nullptr, false);
    ASSERT_TRUE(record.is_object()) << name;
    const nlohmann::json &details = record["recog-details-record"];
    const nlohmann::json &input = details["input"];
    ASSERT_TRUE(input.is_object()) << details.dump();
    EXPECT_EQ(input.value("end-of-input-cause", ""), turn.end_of_input_cause) << name;
    const long long size = RecordNumber(input, "size");
    EXPECT_GT(size, 0) << name << input.dump();
    EXPECT_EQ(static_cast<uint64_t>(size), WavDataBytes(wav)) << name << input.dump();
    EXPECT_EQ(RecordNumber(input, "duration"), size * 1000 / 16000) << name << input.dump();  // 8 kHz
    const long long start = RecordNumber(input, "start-of-input-ts");
    const long long end = RecordNumber(input, "end-of-input-ts");
    EXPECT_GT(start, 0) << name << input.dump();
    EXPECT_GT(end, start) << name << input.dump();
    EXPECT_LE(end, RecordNumber(details, "completion-ts")) << name << details.dump();
  }

  const ParsedMetrics m = Parse(tree_.Path("var/status/ovslex.prom"));
  ASSERT_TRUE(m.error.empty()) << m.error;
  EXPECT_EQ(m.At("ovslex_lex_latency_seconds_count"), 2);
  // Neither turn counts as no wait; the caller of the detector's turn waited for Lex's 2500 ms pause.
  EXPECT_EQ(m.At("ovslex_lex_latency_seconds_bucket{le=0.05}"), 0);
  EXPECT_GE(m.At("ovslex_lex_latency_seconds_sum"), 2.0);
  EXPECT_LE(m.At("ovslex_lex_latency_seconds_bucket{le=2}"), 1);
}

// Two servers on one machine write their files into one textfile folder, told apart by their labels:
// node_exporter collects both whole, and promtool finds nothing to say about either. The same file twice
// (two servers that are not told apart) is what node_exporter refuses: its log shows the duplicates and
// one copy is left out.
TEST_F(MetricsTest, TwoServersFilesAreCollectedSideBySide) {
  const std::string promtool = FindProgram("promtool");
  const std::string exporter = FindProgram("prometheus-node-exporter");
  ASSERT_FALSE(promtool.empty()) << "promtool is missing: scripts/install-deps installs Debian's prometheus";
  ASSERT_FALSE(exporter.empty()) << "prometheus-node-exporter is missing: scripts/install-deps installs it";
  const std::string folder = tree_.Path("textfile");
  fs::create_directories(folder);
  for (const std::string server : {"a", "b"}) {
    OpenEngine("", "<monitoring-agent metrics-file=\"" + folder + "/ovslex-" + server +
                       ".prom\" metrics-labels=\"server=" + server + ", site=lab &quot;1&quot;\"/>");
    const std::string id = "fleet-" + server;
    orv_channel_t *channel = OpenChannel(id);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room"}));
    EXPECT_EQ(Turn(channel, 1, "I need a hotel room"), "000 success") << server;
    CloseChannelsAndEngine();
    orv_server_destroy(server_);
    server_ = nullptr;
    orv_plugin_unload(plugin_);
    plugin_ = nullptr;
    bool ok = false;
    const std::string lint =
        Shell("'" + promtool + "' check metrics < '" + folder + "/ovslex-" + server + ".prom' 2>&1", &ok);
    EXPECT_TRUE(ok && lint.empty()) << server << ": " << lint;
  }
  const std::string file_a = orv_test::ReadFile(folder + "/ovslex-a.prom");
  const size_t series = SampleLines(file_a, "ovslex_");
  ASSERT_GT(series, 50u);
  EXPECT_EQ(SampleLines(file_a, "{server=\"a\",site=\"lab \\\"1\\\"\""), series);

  {
    NodeExporter node(exporter, folder, tree_.Path("node-exporter.log"));
    ASSERT_TRUE(node.Start()) << orv_test::ReadFile(tree_.Path("node-exporter.log"));
    const std::string scrape = node.Scrape();
    node.Stop();
    EXPECT_NE(scrape.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << scrape;
    for (const char *server : {"a", "b"}) {
      const std::string labels = std::string("server=\"") + server + "\",site=\"lab \\\"1\\\"\"";
      EXPECT_EQ(SampleLines(scrape, labels), series) << server;
      EXPECT_NE(scrape.find("\novslex_recognitions_started_total{" + labels + "} 1\n"), std::string::npos)
          << scrape;
    }
    const std::string log = orv_test::ReadFile(tree_.Path("node-exporter.log"));
    EXPECT_EQ(log.find("collected before"), std::string::npos) << log;
  }

  const std::string same = tree_.Path("textfile-same");
  fs::create_directories(same);
  fs::copy_file(folder + "/ovslex-a.prom", same + "/ovslex-a.prom");
  fs::copy_file(folder + "/ovslex-a.prom", same + "/ovslex-a-again.prom");
  NodeExporter node(exporter, same, tree_.Path("node-exporter-same.log"));
  ASSERT_TRUE(node.Start()) << orv_test::ReadFile(tree_.Path("node-exporter-same.log"));
  const std::string scrape = node.Scrape();
  node.Stop();
  EXPECT_EQ(SampleLines(scrape, "server=\"a\""), series);
  EXPECT_NE(orv_test::ReadFile(tree_.Path("node-exporter-same.log")).find("collected before"),
            std::string::npos);
}

}  // namespace
