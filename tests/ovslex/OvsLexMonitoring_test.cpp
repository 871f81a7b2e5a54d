/*
 * Checks the monitoring outputs of the Lex plug-in, namely a usage file, a channel list file and a
 * usage log line, and the loading of their settings from XML. The fixture gives each test a fresh
 * folder. Most tests fill a handler, run it through RunMonitoringHandler and compare file
 * contents, folder listings and captured log lines with exact expected values. The folder listings
 * matter as much as the contents, since they show that no temporary file stays behind. Tests that
 * judge log output make the capture object before the calls they judge.
 */
#include "OvsLexMonitoring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OvsLexSettings.h"
#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

namespace fs = std::filesystem;
using LEX::MonitoringHandler;
using LEX::MonitoringSettings;
using LEX::StatusFileSettings;
using LEX::UsageCounts;

// A file that cannot be opened gives an empty string, just as an empty file does, so a test that
// must tell the two apart has to check the file's existence as well.
std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns bare names of files and folders alike, without going into subfolders. The set makes
// comparisons independent of the order in which the directory is read.
std::set<std::string> Entries(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class OvsLexMonitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovslex-monitoring-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer and not
    // a temporary's c_str(). It also creates the folder, under a name no other run is using.
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only fills in the settings: the file itself is not created here, so a test can tell whether
  // the handler made it.
  StatusFileSettings File(const std::string &name) const {
    StatusFileSettings settings;
    settings.enable = true;
    settings.status_file = (dir_ / name).string();
    return settings;
  }

  orv_test::CfgXml xml_;  // APR stays initialised for the whole test
  fs::path dir_;
};

// The file is read once, after the last step. Each run replaces the contents, so what remains is
// {2, 3, 10}: the close lowers the channels in use from 3 to 2 while the maximum stays at 3.
TEST_F(OvsLexMonitoring, UsageFileFollowsThreeOpensAndOneClose) {
  MonitoringHandler handler;
  handler.update_usage = File("usage.txt");
  // The counts the engine reports after each of three opens and then one close.
  const UsageCounts steps[] = {{1, 1, 10}, {2, 2, 10}, {3, 3, 10}, {2, 3, 10}};
  // No channel source is needed here, because dump_channels is left disabled in this handler.
  for (const UsageCounts &counts : steps) LEX::RunMonitoringHandler(handler, counts, nullptr);
  EXPECT_EQ(ReadFile(dir_ / "usage.txt"), "in-use channels: 2\nmax used channels: 3\ntotal channels: 10\n");
  // Written through a temporary file that is gone once renamed into place.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"usage.txt"});
}

TEST_F(OvsLexMonitoring, ChannelsFileListsIdentifiersInOrder) {
  const StatusFileSettings settings = File("channels.txt");
  ASSERT_TRUE(
      LEX::WriteChannelsStatusFile(settings, {"c3f1@speechrecog", "0a77@speechrecog", "b2@speechrecog"}));
  // The identifiers keep the order of the list and are not sorted: c3f1 stays ahead of 0a77.
  EXPECT_EQ(ReadFile(dir_ / "channels.txt"), "c3f1@speechrecog\n0a77@speechrecog\nb2@speechrecog\n");

  // A shorter list replaces the file whole: nothing of the longer one is left behind.
  ASSERT_TRUE(LEX::WriteChannelsStatusFile(settings, {"0a77@speechrecog"}));
  EXPECT_EQ(ReadFile(dir_ / "channels.txt"), "0a77@speechrecog\n");

  ASSERT_TRUE(LEX::WriteChannelsStatusFile(settings, {}));
  // An empty list still produces a file, of size zero. ReadFile could not prove that, as it
  // returns an empty string for a missing file too.
  EXPECT_TRUE(fs::exists(dir_ / "channels.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "channels.txt"), 0u);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"channels.txt"});
}

TEST_F(OvsLexMonitoring, StatusFilesAreReadableByOthers) {
  // A monitoring agent need not run as the server's user.
  ASSERT_TRUE(LEX::WriteUsageStatusFile(File("usage.txt"), {0, 0, 4}));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "usage.txt").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. The comparison
  // is exact: the owner may write, everyone else may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OvsLexMonitoring, HandlerRunsOnlyWhatIsEnabled) {
  orv_test::CfgLogCapture capture;
  int id_calls = 0;
  // The counter shows whether the handler asked for the channel list, which it should do only when
  // dump_channels is enabled, and then once per run.
  const LEX::ChannelIdsSource ids = [&id_calls] {
    ++id_calls;
    return std::vector<std::string>{"a", "b"};
  };

  // The default handler: nothing written, nothing logged, the channel list never read.
  LEX::RunMonitoringHandler(MonitoringHandler(), {1, 1, 2}, ids);
  EXPECT_TRUE(Entries(dir_).empty());
  EXPECT_FALSE(capture.Contains("Lex Usage"));
  EXPECT_EQ(id_calls, 0);

  MonitoringHandler handler;
  handler.log_usage.enable = true;
  handler.log_usage.priority = APT_PRIO_WARNING;
  handler.dump_channels = File("channels.txt");
  LEX::RunMonitoringHandler(handler, {2, 3, 10}, ids);
  EXPECT_EQ(id_calls, 1);
  EXPECT_EQ(ReadFile(dir_ / "channels.txt"), "a\nb\n");
  // update_usage was left disabled, so no usage file may appear beside the channel list.
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"channels.txt"});
  bool found = false;
  for (const auto &line : capture.Lines()) {
    // The numbers are in the order of UsageCounts: 2 in use, 3 at most, 10 in total.
    if (line.message == "Lex Usage: 2/3/10") {
      found = true;
      EXPECT_EQ(line.priority, APT_PRIO_WARNING);
      EXPECT_EQ(line.source, "LEX-PLUGIN");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(OvsLexMonitoring, UnwritableLocationWarnsOncePerRunAndGoesOn) {
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directory(dir_ / "a-folder");
  struct Case {
    const char *label;
    fs::path path;
    const char *warning;
  };
  // Each case spoils the location of the usage file in a different way, while the channels file
  // stays writable. The warning text tells a failed open from a failed replacement of the target.
  const Case cases[] = {
      {"missing folder", dir_ / "no-such-folder" / "usage.txt", "Failed to Open Status File "},
      {"parent is a file", dir_ / "plain-file" / "usage.txt", "Failed to Open Status File "},
      // The temporary file can be made, but nothing can be renamed over a folder.
      {"target is a folder", dir_ / "a-folder", "Failed to Write Status File "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    orv_test::CfgLogCapture capture;
    MonitoringHandler handler;
    handler.update_usage.enable = true;
    handler.update_usage.status_file = c.path.string();
    handler.dump_channels = File("channels.txt");
    // After run 1 there must be one warning and after run 2 two. A failure is thus neither
    // silenced after the first time nor reported twice in one run, and the channels file adds no
    // warning of its own.
    for (int run = 1; run <= 2; ++run) {
      LEX::RunMonitoringHandler(handler, {1, 1, 1}, [] { return std::vector<std::string>{"x"}; });
      EXPECT_EQ(capture.CountAt(APT_PRIO_WARNING), static_cast<size_t>(run));
      EXPECT_EQ(capture.Count(c.warning + c.path.string()), static_cast<size_t>(run));
    }
    // The output after the failed one was still written, and no temporary file was left anywhere.
    EXPECT_EQ(ReadFile(dir_ / "channels.txt"), "x\n");
    EXPECT_EQ(Entries(dir_), (std::set<std::string>{"a-folder", "channels.txt", "plain-file"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "a-folder"));
  }
}

// The status folder removed while the server runs (rm -rf): made again on the next run, with one notice,
// and the files are whole again; a folder that was never there is still only reported.
TEST_F(OvsLexMonitoring, StatusFolderRemovedAtRunTimeIsMadeAgain) {
  // Two levels deep, so that removing "status" also takes the parent away and both folders have to
  // be made again.
  const fs::path folder = dir_ / "status" / "engine";
  fs::create_directories(folder);
  MonitoringHandler handler;
  handler.update_usage.enable = true;
  handler.update_usage.status_file = (folder / "usage.txt").string();
  handler.dump_channels.enable = true;
  handler.dump_channels.status_file = (folder / "channels.txt").string();
  auto channels = [] { return std::vector<std::string>{"a", "b"}; };
  // This run finds the folder in place, which sets the later loss apart from a folder that was
  // never there.
  LEX::RunMonitoringHandler(handler, {2, 2, 8}, channels);
  ASSERT_EQ(ReadFile(folder / "channels.txt"), "a\nb\n");

  fs::remove_all(dir_ / "status");
  orv_test::CfgLogCapture capture;
  for (int run = 1; run <= 3; ++run) LEX::RunMonitoringHandler(handler, {1, 2, 8}, channels);
  EXPECT_EQ(capture.CountAt(APT_PRIO_WARNING), 0u);
  // Three runs of two outputs make six writes to the same folder, yet the notice comes once: after
  // the first write has made the folder again, the others find it.
  EXPECT_EQ(capture.Count("Status Folder " + folder.string() + " Was Removed: Made Again"), 1u);
  EXPECT_EQ(ReadFile(folder / "channels.txt"), "a\nb\n");
  EXPECT_NE(ReadFile(folder / "usage.txt").find("in-use channels: 1"), std::string::npos);
  EXPECT_EQ(Entries(folder), (std::set<std::string>{"channels.txt", "usage.txt"}));
}

TEST_F(OvsLexMonitoring, LoadsTheMonitoringAgentElement) {
  // Valid and faulty entries are mixed on purpose. Names match in any letter case, so UPDATE-USAGE
  // and Enable are accepted, while the value "TRUE" is refused.
  const apr_xml_elem *elem = xml_.Parse(R"(
    <Monitoring-Agent refresh-period="30" Colour="blue">
      <usage-change-handler ignored="yes">
        <log-usage enable="true" priority="WARNING"/>
        <UPDATE-USAGE Enable="true" status-file="usage-change.txt"/>
        <dump-channels enable="TRUE" status-file="channels-change.txt" mode="x"/>
        <bogus/>
      </usage-change-handler>
      <usage-refresh-handler>
        <log-usage enable="false" priority="loud" level="1"/>
        <dump-channels enable="true" status-file="/var/status/channels.txt"/>
      </usage-refresh-handler>
      <usage-other-handler/>
    </Monitoring-Agent>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  MonitoringSettings settings;
  // Unknown names and bad values are reported and passed over; they do not make the load fail.
  EXPECT_TRUE(settings.Load(elem));

  EXPECT_EQ(settings.refresh_period, 30);
  EXPECT_EQ(settings.RefreshTimerPeriodMs(), 30000);
  const MonitoringHandler &change = settings.usage_change_handler;
  EXPECT_TRUE(change.log_usage.enable);
  EXPECT_EQ(change.log_usage.priority, APT_PRIO_WARNING);
  EXPECT_TRUE(change.update_usage.enable);
  EXPECT_EQ(change.update_usage.status_file, "usage-change.txt");
  EXPECT_FALSE(change.dump_channels.enable);  // "TRUE" is not a boolean
  EXPECT_EQ(change.dump_channels.status_file, "channels-change.txt");
  const MonitoringHandler &refresh = settings.usage_refresh_handler;
  EXPECT_FALSE(refresh.log_usage.enable);
  EXPECT_EQ(refresh.log_usage.priority, APT_PRIO_DEBUG);  // unknown names translate to DEBUG
  EXPECT_FALSE(refresh.update_usage.enable);
  EXPECT_TRUE(refresh.dump_channels.enable);
  EXPECT_TRUE(settings.NeedsRefreshTimer());

  std::vector<std::pair<std::string, std::string>> warnings;
  for (const auto &line : capture.Lines()) {
    if (line.priority == APT_PRIO_WARNING) warnings.emplace_back(line.source, line.message);
  }
  // The order is that of the document. Unknown attributes are reported under the plug-in's source
  // and unknown elements under HOST. The "ignored" attribute and the priority "loud" give no
  // warning.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"LEX-PLUGIN", "Unknown Monitoring Attribute <Colour>"},
      {"LEX-PLUGIN", "Unexpected Value <TRUE> for Boolean Attribute <enable>"},
      {"LEX-PLUGIN", "Unknown Status File Attribute <mode>"},
      {"HOST", "Unknown Element <bogus> in <usage-change-handler>"},
      {"LEX-PLUGIN", "Unknown Log Statement Attribute <level>"},
      {"HOST", "Unknown Element <usage-other-handler> in <Monitoring-Agent>"},
  };
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(capture.Count("Load Monitoring Attribute: refresh-period = 30"), 1u);
  EXPECT_EQ(capture.Count("Load Status File Attribute: status-file = usage-change.txt"), 1u);
  EXPECT_EQ(capture.Count("Load Log Statement Attribute: priority = WARNING"), 1u);
}

TEST_F(OvsLexMonitoring, RefreshTimerOnlyWithARefreshOutput) {
  MonitoringSettings settings;
  EXPECT_FALSE(settings.NeedsRefreshTimer());
  // 60000 seconds times 1000 gives 60000000 milliseconds.
  EXPECT_EQ(settings.RefreshTimerPeriodMs(), 60000000);  // the default is in seconds
  settings.usage_change_handler.log_usage.enable = true;
  // Outputs of the change handler do not depend on the timer, so enabling one must not start it.
  EXPECT_FALSE(settings.NeedsRefreshTimer());
  settings.usage_refresh_handler.update_usage.enable = true;
  EXPECT_TRUE(settings.NeedsRefreshTimer());

  // The period comes from the file as is; a value that does not fit in milliseconds must not overflow.
  settings.refresh_period = LEX::ParseLeadingDecimal("99999999999999999999");
  // Twenty digits exceed int64_t, whose maximum has nineteen, so both the parsing and the
  // multiplication by 1000 have to stop at the limit.
  EXPECT_EQ(settings.RefreshTimerPeriodMs(), std::numeric_limits<int64_t>::max());
  settings.refresh_period = LEX::ParseLeadingDecimal("-99999999999999999999");
  EXPECT_EQ(settings.RefreshTimerPeriodMs(), 0);  // no sign is read: the engine refuses a zero period
}

}  // namespace
