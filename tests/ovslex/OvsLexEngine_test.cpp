// LEX::Engine's lifecycle under the host's engine task thread: open, the start sequence on the worker,
// the refresh timer, channel bookkeeping and close. The engine's own state is inspected on its worker.
#include "OvsLexEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OvsLexChannel.h"
#include "orvaneserver/orv_server.h"
#include "orvaws/OrvAwsLog.h"
#include "orvedpf/OrvEdpfLogger.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"

namespace {

using orv_test::CfgLogCapture;
using orv_test::EngineTestTree;

constexpr apr_size_t kWaitMs = 10000;

// The host's view of the engine: the engine part of the module's table, so the server can drive a
// LEX::Engine made by the test.
apt_bool_t TestEngineDestroy(mrcp_engine_t *engine) {
  delete static_cast<LEX::Engine *>(engine->obj);
  engine->obj = nullptr;
  return TRUE;
}
apt_bool_t TestEngineOpen(mrcp_engine_t *engine) {
  return static_cast<LEX::Engine *>(engine->obj)->Open();
}
apt_bool_t TestEngineClose(mrcp_engine_t *engine) {
  return static_cast<LEX::Engine *>(engine->obj)->Close();
}
mrcp_engine_channel_t *TestEngineCreateChannel(mrcp_engine_t *, apr_pool_t *) {
  return nullptr;
}
const mrcp_engine_method_vtable_t kTestEngineVtable = {TestEngineDestroy, TestEngineOpen, TestEngineClose,
                                                       TestEngineCreateChannel};

// Runs |fn| on the engine's worker and waits for it.
class WorkerCall : public OrvEdpf::AsyncEvent {
 public:
  // Posts |fn| without waiting; the post's result.
  static bool Post(LEX::Engine *engine, std::function<void()> fn) {
    OrvEdpf::SoftEventProcessor *processor = engine->GetEventProcessor();
    if (!processor) return false;
    return processor->Post(std::unique_ptr<WorkerCall>(new WorkerCall(std::move(fn))));
  }

  // False when the worker did not run it within |wait_ms|.
  static bool Run(LEX::Engine *engine, std::function<void()> fn, apr_size_t wait_ms = kWaitMs) {
    OrvEdpf::SoftEventProcessor *processor = engine->GetEventProcessor();
    if (!processor) return false;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<WorkerCall> event(new WorkerCall([&] {
      fn();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      cv.notify_all();
    }));
    if (!processor->Post(std::move(event))) return false;
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return done; });
  }

 private:
  explicit WorkerCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process() override { fn_(); }
  std::function<void()> fn_;
};

// A LEX::Engine attached to a running server stand-in over a fresh folder tree.
class EngineHarness {
 public:
  EngineHarness() {
    orv_server_config_t config{};
    config.dir_layout = tree_.layout();
    config.max_channel_count = 5;
    server_ = orv_server_create(&config, tree_.pool());
    if (!server_) ADD_FAILURE() << "no server";
    engine_ = new LEX::Engine("Lex");
    host_engine_ = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine_, &kTestEngineVtable, tree_.pool());
    engine_->SetHostEngine(host_engine_);
    if (!server_ || !orv_server_engine_add(server_, host_engine_)) ADD_FAILURE() << "engine not attached";
  }
  ~EngineHarness() {
    if (!destroyed_) orv_server_engine_destroy(server_, host_engine_);
    orv_server_destroy(server_);
  }

  // Opens with |elements| inside the root; true when the host was told TRUE.
  bool Open(const std::string &elements = "") {
    tree_.WriteConfig("<ovslex credentials-provider=\"default\">" + elements + "</ovslex>");
    apt_bool_t status = FALSE;
    return OpenWithWrittenConfig(&status) && status;
  }
  // True when the host heard an answer, which is then in |status|.
  bool OpenWithWrittenConfig(apt_bool_t *status) {
    return orv_server_engine_open(server_, host_engine_, kWaitMs, status);
  }
  bool Close() { return orv_server_engine_close(server_, host_engine_, kWaitMs); }
  bool Destroy() {
    destroyed_ = true;
    return orv_server_engine_destroy(server_, host_engine_);
  }
  orv_server_counters_t Counters() {
    orv_server_counters_t counters{};
    orv_server_counters_get(server_, &counters);
    return counters;
  }

  CfgLogCapture log;
  EngineTestTree tree_;
  LEX::Engine *engine() const { return engine_; }

 private:
  orv_server_t *server_ = nullptr;
  LEX::Engine *engine_ = nullptr;
  mrcp_engine_t *host_engine_ = nullptr;
  bool destroyed_ = false;
};

TEST(EngineTest, OpenStartsWorkerAndHttpClientAndCloseReleasesThem) {
  EngineHarness h;
  // Files left by an earlier run are taken over by the archives (with their expiry timers).
  h.tree_.MakeDir("var/utterances");
  h.tree_.MakeDir("var/records");
  h.tree_.Write("var/utterances/ovslex-old-1.wav", "RIFF");
  h.tree_.Write("var/records/ovslex-old-1.json", "{}");
  ASSERT_TRUE(
      h.Open("<utterance-manager waveform-folder=\"utterances\"/><rdr-manager record-folder=\"records\"/>"));
  LEX::Engine *engine = h.engine();
  bool client_running = false;
  ASSERT_TRUE(WorkerCall::Run(
      engine, [&] { client_running = engine->GetHttpClient() && engine->GetHttpClient()->IsRunning(); }));
  EXPECT_TRUE(client_running);
  EXPECT_EQ(h.log.Count("Start event loop <H2C>"), 1u);
  std::string utterance_folder, record_folder;
  size_t archive_timers = 0;
  ASSERT_TRUE(WorkerCall::Run(engine, [&] {
    if (engine->GetUttManager()) {
      utterance_folder = engine->GetUttManager()->GetDirectory();
      archive_timers += engine->GetUttManager()->GetTimerCount();
    }
    if (engine->GetRdrManager()) {
      record_folder = engine->GetRdrManager()->GetDirectory();
      archive_timers += engine->GetRdrManager()->GetTimerCount();
    }
  }));
  EXPECT_EQ(archive_timers, 2u);
  EXPECT_EQ(utterance_folder, h.tree_.Path("var/utterances/"));
  EXPECT_EQ(record_folder, h.tree_.Path("var/records/"));
  EXPECT_EQ(h.log.Count("Create Utterance Manager"), 1u);
  EXPECT_EQ(h.log.Count("Create RDR Manager"), 1u);

  // Records of the framework logger reach the host log under the plug-in's source while the engine is
  // open, and no longer once it has closed.
  EXPECT_TRUE(OrvEdpf::Log(OrvEdpf::LOG_LEVEL_WARNING, __FILE__, __LINE__, "framework record %d", 1));
  EXPECT_TRUE(h.Close());
  EXPECT_EQ(engine->GetEventProcessor(), nullptr);
  EXPECT_EQ(engine->GetUttManager(), nullptr);
  EXPECT_EQ(engine->GetRdrManager(), nullptr);
  EXPECT_EQ(h.log.Count("Destroy Utterance Manager"), 1u);
  EXPECT_EQ(h.log.Count("Destroy RDR Manager"), 1u);
  size_t bridged = 0;
  for (const orv_test::CfgLogLine &line : h.log.Lines()) {
    if (line.message == "framework record 1") {
      ++bridged;
      EXPECT_EQ(line.source, "LEX-PLUGIN");
      EXPECT_EQ(line.priority, APT_PRIO_WARNING);
    }
  }
  EXPECT_EQ(bridged, 1u);
  EXPECT_FALSE(OrvEdpf::Log(OrvEdpf::LOG_LEVEL_WARNING, __FILE__, __LINE__, "framework record %d", 2));

  EXPECT_TRUE(h.Destroy());
  const orv_server_counters_t counters = h.Counters();
  EXPECT_EQ(counters.engine_open_completes, 1u);
  EXPECT_EQ(counters.engine_close_completes, 1u);
  EXPECT_EQ(counters.unexpected, 0u);
}

// File ages and counts are read as leading digits only: a sign or a space gives 0, no limit, so archives left
// by an earlier run survive the start (a signed read once made "-1" a huge age that expired every file).
TEST(EngineTest, ArchiveLimitsWithSignsOrSpacesKeepEarlierFiles) {
  struct Case {
    const char *value;
    size_t timers;  // expiry timers of the two archives
  };
  const Case cases[] = {{"-1", 0}, {"-60", 0}, {"+5", 0}, {" 5", 0}, {"99999999999999999999", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EngineHarness h;
    h.tree_.MakeDir("var/utterances");
    h.tree_.MakeDir("var/records");
    h.tree_.Write("var/utterances/ovslex-old-1.wav", "RIFF");
    h.tree_.Write("var/records/ovslex-old-1.json", "{}");
    const std::string limits =
        std::string(" max-file-age=\"") + c.value + "\" max-file-count=\"" + c.value + "\"";
    ASSERT_TRUE(h.Open("<utterance-manager waveform-folder=\"utterances\"" + limits +
                       "/><rdr-manager record-folder=\"records\"" + limits + "/>"));
    LEX::Engine *engine = h.engine();
    size_t timers = 0;
    ASSERT_TRUE(WorkerCall::Run(engine, [&] {
      if (engine->GetUttManager()) timers += engine->GetUttManager()->GetTimerCount();
      if (engine->GetRdrManager()) timers += engine->GetRdrManager()->GetTimerCount();
    }));
    EXPECT_EQ(timers, c.timers);
    EXPECT_EQ(h.tree_.Read("var/utterances/ovslex-old-1.wav"), "RIFF");
    EXPECT_EQ(h.tree_.Read("var/records/ovslex-old-1.json"), "{}");
    EXPECT_TRUE(h.Close());
    EXPECT_TRUE(h.Destroy());
  }
}

TEST(EngineTest, StartFailureTellsTheHostOnceAndCloseStillCompletes) {
  EngineHarness h;
  // A custom credentials file that exists but holds no keys: the default profile cannot be made.
  h.tree_.Write("data/keys.json", "{\"aws_access_key_id\": \"\"}");
  h.tree_.WriteConfig(
      "<ovslex credentials-file=\"keys.json\"><monitoring-agent><usage-change-handler>"
      "<log-usage enable=\"true\"/></usage-change-handler></monitoring-agent></ovslex>");
  apt_bool_t status = TRUE;
  ASSERT_TRUE(h.OpenWithWrittenConfig(&status));
  EXPECT_FALSE(status);
  // The worker stopped before the HTTP/2 client or the archives were made.
  EXPECT_FALSE(h.log.Contains("Start HTTP/2 client"));
  EXPECT_FALSE(h.log.Contains("Create Utterance Manager"));
  // Only the usage report before the failed step ran; the shut-down one never does.
  EXPECT_EQ(h.log.Count("Lex Usage: 0/0/5"), 1u);
  // The worker has ended: an event posted now is released by the close without running (were the
  // worker alive, it would run the event before the close's exit event).
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(WorkerCall::Post(h.engine(), [ran] { ran->store(true); }));

  EXPECT_TRUE(h.Close());
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(h.Destroy());
  const orv_server_counters_t counters = h.Counters();
  EXPECT_EQ(counters.engine_open_completes, 1u);
  EXPECT_EQ(counters.engine_close_completes, 1u);
  EXPECT_EQ(counters.unexpected, 0u);
}

TEST(EngineTest, SdkLoggingFollowsInitSdkAndSdkLogLevel) {
  struct Case {
    const char *attrs;
    bool log_system_while_open;  // the AWS layer has the plug-in's log system
    bool log_system_after_close;
  };
  const Case cases[] = {
      {"sdk-log-level=\"5\"", true, false},
      {"", false, false},
      {"init-sdk=\"false\" sdk-log-level=\"6\"", false, false},
      {"sdk-log-level=\"5\" shutdown-sdk=\"false\"", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attrs);
    OrvAws::SetLogSystem(nullptr);
    EngineHarness h;
    h.tree_.WriteConfig(std::string("<ovslex credentials-provider=\"default\" ") + c.attrs + "/>");
    apt_bool_t status = FALSE;
    ASSERT_TRUE(h.OpenWithWrittenConfig(&status));
    ASSERT_TRUE(status);
    EXPECT_EQ(OrvAws::GetLogSystem() != nullptr, c.log_system_while_open);
    if (c.log_system_while_open) {
      // Statements that pass the layer's level reach the host log at INFO, whatever their own level.
      OrvAws::Log(OrvAws::LogLevel::Debug, "probe", "aws statement %d", 5);
      OrvAws::Log(OrvAws::LogLevel::Trace, "probe", "aws statement %d", 6);
      size_t seen = 0;
      for (const orv_test::CfgLogLine &line : h.log.Lines()) {
        if (line.message.find("aws statement 5") != std::string::npos) {
          ++seen;
          EXPECT_EQ(line.priority, APT_PRIO_INFO);
          EXPECT_EQ(line.source, "LEX-PLUGIN");
        }
      }
      EXPECT_EQ(seen, 1u);
      EXPECT_FALSE(h.log.Contains("aws statement 6"));
    }
    EXPECT_TRUE(h.Close());
    EXPECT_EQ(OrvAws::GetLogSystem() != nullptr, c.log_system_after_close);
    EXPECT_TRUE(h.Destroy());
  }
  OrvAws::SetLogSystem(nullptr);
}

TEST(EngineTest, RefreshTimerExistsOnlyWithARefreshOutputAndCountsSeconds) {
  struct Case {
    const char *name;
    std::string monitoring;
    bool timer;
    int64_t period_ms;
    bool warned = false;  // the period was refused
  };
  const std::vector<Case> cases = {
      {"default period is 60000 seconds",
       "<monitoring-agent><usage-refresh-handler><update-usage enable=\"true\" status-file=\"u.txt\"/>"
       "</usage-refresh-handler></monitoring-agent>",
       true, 60000000},
      {"period from refresh-period",
       "<monitoring-agent refresh-period=\"30\"><usage-refresh-handler>"
       "<dump-channels enable=\"true\" status-file=\"c.txt\"/></usage-refresh-handler></monitoring-agent>",
       true, 30000},
      {"log line alone is an output",
       "<monitoring-agent refresh-period=\"5\"><usage-refresh-handler><log-usage enable=\"true\"/>"
       "</usage-refresh-handler></monitoring-agent>",
       true, 5000},
      {"no refresh output, no timer",
       "<monitoring-agent refresh-period=\"30\"><usage-change-handler><log-usage enable=\"true\"/>"
       "</usage-change-handler></monitoring-agent>",
       false, 0},
      {"zero period: no timer, a warning",
       "<monitoring-agent refresh-period=\"0\"><usage-refresh-handler><log-usage enable=\"true\"/>"
       "</usage-refresh-handler></monitoring-agent>",
       false, 0, true},
      {"negative period reads as zero",
       "<monitoring-agent refresh-period=\"-10\"><usage-refresh-handler><log-usage enable=\"true\"/>"
       "</usage-refresh-handler></monitoring-agent>",
       false, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    ASSERT_TRUE(h.Open(c.monitoring));
    LEX::Engine *engine = h.engine();
    bool has_timer = false;
    int64_t timeout = 0;
    bool periodic = false;
    // The timer is made at the end of the start sequence, which may still run when the host hears the
    // open completed; this call queues behind it.
    ASSERT_TRUE(WorkerCall::Run(engine, [&] {
      OrvEdpf::Timer *timer = engine->GetRefreshTimer();
      has_timer = timer != nullptr;
      if (timer) {
        timeout = timer->GetTimeout();
        periodic = timer->GetType() == OrvEdpf::Timer::Periodic;
      }
    }));
    EXPECT_EQ(has_timer, c.timer);
    if (c.timer) {
      EXPECT_EQ(timeout, c.period_ms);
      EXPECT_TRUE(periodic);
      EXPECT_EQ(h.log.Count("Set Usage Refresh Timer [" + std::to_string(c.period_ms / 1000) + " sec]"), 1u);
    } else {
      EXPECT_FALSE(h.log.Contains("Set Usage Refresh Timer"));
    }
    EXPECT_EQ(h.log.Count("No Usage Refresh: refresh-period [0] is not a positive number of seconds"),
              c.warned ? 1u : 0u);
    EXPECT_TRUE(h.Close());
    EXPECT_TRUE(h.Destroy());
  }
}

TEST(EngineTest, RefreshTimerExpiryRunsTheRefreshHandlerOnly) {
  EngineHarness h;
  ASSERT_TRUE(
      h.Open("<monitoring-agent refresh-period=\"30\"><usage-refresh-handler>"
             "<update-usage enable=\"true\" status-file=\"refresh.txt\"/></usage-refresh-handler>"
             "<usage-change-handler><update-usage enable=\"true\" status-file=\"change.txt\"/>"
             "</usage-change-handler></monitoring-agent>"));
  LEX::Engine *engine = h.engine();
  const std::string usage = "in-use channels: 0\nmax used channels: 0\ntotal channels: 5\n";
  // Before any expiry only the change handler has written.
  ASSERT_TRUE(WorkerCall::Run(engine, [] {}));
  EXPECT_EQ(h.tree_.Read("var/status/change.txt"), usage);
  EXPECT_EQ(h.tree_.Read("var/status/refresh.txt"), "<missing>");

  // Another timer's expiry is none of the engine's business.
  OrvEdpf::Timer other(engine, 1000);
  ASSERT_TRUE(WorkerCall::Run(engine, [&] { engine->OnTimeoutElapsed(&other); }));
  EXPECT_EQ(h.tree_.Read("var/status/refresh.txt"), "<missing>");

  ASSERT_TRUE(WorkerCall::Run(engine, [&] { engine->OnTimeoutElapsed(engine->GetRefreshTimer()); }));
  EXPECT_EQ(h.tree_.Read("var/status/refresh.txt"), usage);
  EXPECT_TRUE(h.Close());
  EXPECT_TRUE(h.Destroy());
}

TEST(EngineTest, ChannelBookkeepingCountsOpenedChannelsOnly) {
  EngineHarness h;
  ASSERT_TRUE(
      h.Open("<monitoring-agent><usage-change-handler><log-usage enable=\"true\" priority=\"WARNING\"/>"
             "<dump-channels enable=\"true\" status-file=\"channels.txt\"/>"
             "</usage-change-handler></monitoring-agent>"));
  LEX::Engine *engine = h.engine();
  mrcp_engine_channel_t host[4] = {};
  const char *ids[4] = {"a@speechrecog", "b@speechrecog", "c@speechrecog", "never-opened"};
  std::vector<std::unique_ptr<LEX::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    host[i].id = ids[i];
    channels.emplace_back(new LEX::Channel(engine));
    channels.back()->SetHostChannel(&host[i]);
  }

  struct Step {
    bool open;
    int channel;
    unsigned current, peak;
    std::string usage_line;
    std::string channels_file;
  };
  const std::vector<Step> steps = {
      {true, 0, 1, 1, "Lex Usage: 1/1/5", "a@speechrecog\n"},
      {true, 1, 2, 2, "Lex Usage: 2/2/5", "a@speechrecog\nb@speechrecog\n"},
      {true, 2, 3, 3, "Lex Usage: 3/3/5", "a@speechrecog\nb@speechrecog\nc@speechrecog\n"},
      {false, 1, 2, 3, "Lex Usage: 2/3/5", "a@speechrecog\nc@speechrecog\n"},
      // A channel that never opened removes nothing, but the usage is still reported.
      {false, 3, 2, 3, "Lex Usage: 2/3/5", "a@speechrecog\nc@speechrecog\n"},
      // Listed twice now; one close removes both entries.
      {true, 0, 3, 3, "Lex Usage: 3/3/5", "a@speechrecog\nc@speechrecog\na@speechrecog\n"},
      {false, 0, 1, 3, "Lex Usage: 1/3/5", "c@speechrecog\n"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    SCOPED_TRACE(i);
    h.log.Clear();
    unsigned current = 0, peak = 0;
    ASSERT_TRUE(WorkerCall::Run(engine, [&] {
      if (s.open) {
        engine->OnOpenChannel(channels[static_cast<size_t>(s.channel)].get());
      } else {
        engine->OnCloseChannel(channels[static_cast<size_t>(s.channel)].get());
      }
      current = engine->GetCurrentChannels();
      peak = engine->GetPeakChannels();
    }));
    EXPECT_EQ(current, s.current);
    EXPECT_EQ(peak, s.peak);
    EXPECT_EQ(h.log.Count(s.usage_line), 1u);
    for (const orv_test::CfgLogLine &line : h.log.Lines()) {
      if (line.message == s.usage_line) {
        EXPECT_EQ(line.priority, APT_PRIO_WARNING);
      }
    }
    EXPECT_EQ(h.tree_.Read("var/status/channels.txt"), s.channels_file);
  }
  EXPECT_TRUE(h.Close());
  EXPECT_TRUE(h.Destroy());
}

}  // namespace
