/*
 * Checks how framework records and SDK statements reach the host log, and that the plug-in's own
 * priority check agrees with that log's filter. The redirect device is first handed records
 * directly, then sits behind a running logger, where lines can be read only after shutdown. SDK
 * statements go through a log system installed by the options given to InitAPI. In each case a
 * capture collects the host log's lines, and it has to exist before the lines it should see are
 * logged.
 */
#include "OvsLexLogging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OvsLexUtil.h"
#include "orvedpf/OrvEdpfGlobal.h"
#include "support/CfgLogCapture.h"

namespace {

// Matches the exact priority, not "this severe or worse", and keeps the captured order. The lines
// are copied, so the result stays valid after the capture is cleared.
std::vector<orv_test::CfgLogLine> LinesAt(const orv_test::CfgLogCapture &capture,
                                          apt_log_priority_e priority) {
  std::vector<orv_test::CfgLogLine> out;
  for (const auto &line : capture.Lines()) {
    if (line.priority == priority) out.push_back(line);
  }
  return out;
}

TEST(OvsLexLogging, RedirectDeviceKeepsLevelAndMessage) {
  LEX::LogRedirectDevice device;
  EXPECT_EQ(device.GetName(), "LRD");
  EXPECT_EQ(device.GetFacility().GetLevel(), OrvEdpf::LOG_LEVEL_DEBUG);

  struct Case {
    OrvEdpf::LogLevel level;
    apt_log_priority_e priority;
    std::string message;
  };
  // Every level is paired with the host priority of the same name. The empty text at INFO shows
  // that a record with nothing to say still gives one line.
  const Case cases[] = {
      {OrvEdpf::LOG_LEVEL_EMERGENCY, APT_PRIO_EMERGENCY, "disk gone"},
      {OrvEdpf::LOG_LEVEL_ALERT, APT_PRIO_ALERT, "a"},
      {OrvEdpf::LOG_LEVEL_CRITICAL, APT_PRIO_CRITICAL, "c"},
      {OrvEdpf::LOG_LEVEL_ERROR, APT_PRIO_ERROR, "e"},
      {OrvEdpf::LOG_LEVEL_WARNING, APT_PRIO_WARNING, "Remove file /tmp/x [max-count]"},
      {OrvEdpf::LOG_LEVEL_NOTICE, APT_PRIO_NOTICE, "Populate files from /var"},
      {OrvEdpf::LOG_LEVEL_INFO, APT_PRIO_INFO, "i"},
      // A record's text is never taken as a format: conversions in it come out verbatim.
      {OrvEdpf::LOG_LEVEL_DEBUG, APT_PRIO_DEBUG, "100% done %s %d %n"},
      {OrvEdpf::LOG_LEVEL_INFO, APT_PRIO_INFO, ""},
  };
  for (const Case &c : cases) {
    // A new capture for each case, so the size check below counts this record's lines and none of
    // an earlier case.
    orv_test::CfgLogCapture capture;
    OrvEdpf::LogRecord record;
    record.level = c.level;
    // Facility, file and line are filled in but expected nowhere in the output: the host line has
    // to equal the message alone, under the plug-in's own source name.
    record.facility = "UTTM";
    record.file = "somewhere.cpp";
    record.line = 12;
    record.message = c.message;
    EXPECT_TRUE(device.ProcessLogRecord(record));
    const auto lines = capture.Lines();
    // Fatal on purpose: with no line captured, lines[0] below would read past the end of the
    // vector.
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].source, "LEX-PLUGIN");
    EXPECT_EQ(lines[0].priority, c.priority);
    EXPECT_EQ(lines[0].message, c.message);
  }
}

// Framework globals are set up before and torn down after each test, so a test has to destroy its
// logger in its own body, before TearDown runs.
class OvsLexLoggerBridge : public ::testing::Test {
 protected:
  void SetUp() override { OrvEdpf::GlobalInit(); }
  void TearDown() override { OrvEdpf::GlobalDeinit(); }
};

TEST_F(OvsLexLoggerBridge, FrameworkRecordsReachTheHostLog) {
  orv_test::CfgLogCapture capture;
  OrvEdpf::Logger *logger = OrvEdpf::Logger::CreateInstance();
  ASSERT_NE(logger, nullptr);
  ASSERT_TRUE(logger->AddLogDevice(new LEX::LogRedirectDevice()));
  ASSERT_TRUE(logger->Start());

  const OrvEdpf::LogFacility uttm("UTTM", OrvEdpf::LOG_LEVEL_DEBUG);
  // Longer than a record carries: of the 2000 characters, the first 1023 arrive and the rest is
  // cut, as the check on the warning shows.
  const std::string long_text(2000, 'x');
  EXPECT_TRUE(OrvEdpf::FacilityLog(uttm, 0, OrvEdpf::LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__, "%s",
                                   long_text.c_str()));
  EXPECT_TRUE(OrvEdpf::FacilityLog(uttm, 0, OrvEdpf::LOG_LEVEL_DEBUG, nullptr, __FILE__, __LINE__,
                                   "Close Waveform File %s, content-length [%d]", "ovslex-a-1.wav", 32000));
  // The global facility sits at INFO: a DEBUG record of it never leaves the caller.
  EXPECT_FALSE(OrvEdpf::Log(OrvEdpf::LOG_LEVEL_DEBUG, __FILE__, __LINE__, "suppressed"));
  EXPECT_TRUE(OrvEdpf::Log(OrvEdpf::LOG_LEVEL_NOTICE, __FILE__, __LINE__, "notice %d", 5));

  // Shutting down delivers what was posted before, so the lines are all in once it returns.
  ASSERT_TRUE(logger->Shutdown());
  // Destroyed only after Shutdown has drained the queue. The last part of the test depends on the
  // instance being gone.
  OrvEdpf::Logger::DestroyInstance();

  const auto warnings = LinesAt(capture, APT_PRIO_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, std::string(1023, 'x'));
  EXPECT_EQ(warnings[0].source, "LEX-PLUGIN");
  EXPECT_EQ(capture.Count("Close Waveform File ovslex-a-1.wav, content-length [32000]"), 1u);
  // Exactly one: the waveform line. The suppressed record would make it two.
  EXPECT_EQ(LinesAt(capture, APT_PRIO_DEBUG).size(), 1u);
  EXPECT_EQ(capture.Count("notice 5"), 1u);
  EXPECT_FALSE(capture.Contains("suppressed"));

  // With the logger gone nothing is delivered any more.
  capture.Clear();
  // ERROR passes the INFO level of the global facility, so the false result comes from the missing
  // logger and not from the level filter.
  EXPECT_FALSE(OrvEdpf::Log(OrvEdpf::LOG_LEVEL_ERROR, __FILE__, __LINE__, "too late"));
  EXPECT_TRUE(capture.Lines().empty());
}

// A configured level lets through statements of that severity and worse: 3 delivers Error and Warn
// but drops Info. Values past the ends act like the nearest end, so 9 still delivers Trace and -1
// is as silent as 0. Whatever its own level, a delivered statement is logged at INFO and keeps its
// level only as text.
TEST(OvsLexLogging, SdkStatementsFollowTheConfiguredLevelAndLogAtInfo) {
  struct Case {
    int sdk_log_level;
    OrvAws::LogLevel statement;
    bool delivered;
  };
  const Case cases[] = {
      {0, OrvAws::LogLevel::Fatal, false},  {3, OrvAws::LogLevel::Error, true},
      {3, OrvAws::LogLevel::Warn, true},    {3, OrvAws::LogLevel::Info, false},
      {5, OrvAws::LogLevel::Debug, true},   {5, OrvAws::LogLevel::Trace, false},
      {6, OrvAws::LogLevel::Trace, true},   {9, OrvAws::LogLevel::Trace, true},
      {-1, OrvAws::LogLevel::Fatal, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "sdk-log-level " << c.sdk_log_level << " statement "
                                    << OrvAws::LogLevelName(c.statement));
    OrvAws::SDKOptions options;
    LEX::ConfigureSdkLogging(options, c.sdk_log_level);
    // Level 0 (or below) leaves the layer without a log system of ours.
    EXPECT_EQ(static_cast<bool>(options.loggingOptions.logger_create_fn), c.sdk_log_level > 0);
    OrvAws::InitAPI(options);
    EXPECT_EQ(OrvAws::GetLogSystem() != nullptr, c.sdk_log_level > 0);

    // Started after InitAPI, so lines logged while the SDK starts are not counted. It is still
    // active during ShutdownAPI, so a line logged there would break the size checks.
    orv_test::CfgLogCapture capture;
    OrvAws::Log(c.statement, "LexClient", "stream %d opened", 7);
    OrvAws::ShutdownAPI(options);

    const auto lines = capture.Lines();
    if (!c.delivered) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, APT_PRIO_INFO);
    EXPECT_EQ(lines[0].source, "LEX-PLUGIN");
    const std::string &text = lines[0].message;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check. What stands between the prefix, the tag and the message is left open.
    EXPECT_EQ(text.rfind(std::string("[") + OrvAws::LogLevelName(c.statement) + "] ", 0), 0u) << text;
    EXPECT_NE(text.find(" LexClient ["), std::string::npos) << text;
    EXPECT_NE(text.find("] stream 7 opened"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// The plug-in skips building costly arguments when the host log would drop the line: its test must keep
// exactly the lines the host log keeps, for every global threshold, source priority and line priority.
TEST(OvsLexLogging, LogKeepsAgreesWithTheHostLogsFilter) {
  orv_test::CfgLogCapture capture;
  ASSERT_NE(LEX_PLUGIN, nullptr);
  const apt_log_priority_e saved_source = LEX_PLUGIN->priority;
  for (int global = APT_PRIO_EMERGENCY; global < APT_PRIO_COUNT; ++global) {
    for (int source = APT_PRIO_EMERGENCY; source < APT_PRIO_COUNT; ++source) {
      apt_log_priority_set(static_cast<apt_log_priority_e>(global));
      LEX_PLUGIN->priority = static_cast<apt_log_priority_e>(source);
      for (int line = APT_PRIO_EMERGENCY; line < APT_PRIO_COUNT; ++line) {
        const auto priority = static_cast<apt_log_priority_e>(line);
        // The host log's own return value is the reference, so the filter rule is not repeated
        // here. Eight priorities in three roles give 8 x 8 x 8 = 512 combinations.
        const bool kept = apt_log(LEX_PLUGIN, __FILE__, __LINE__, priority, "probe") == TRUE;
        EXPECT_EQ(LEX::LogKeeps(priority), kept)
            << "global " << global << " source " << source << " line " << line;
      }
    }
  }
  // Both thresholds are process-wide and outlive the test; left at a strict value, they would hide
  // lines from tests that run later.
  LEX_PLUGIN->priority = saved_source;
  apt_log_priority_set(APT_PRIO_DEBUG);
}

}  // namespace
