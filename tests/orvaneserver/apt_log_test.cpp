#include "orvaneserver/apt_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostLogCapture.h"

using orv_test::HostLogCapture;

namespace {

TEST(AptLog, PriorityNames) {
  const char *names[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(apt_log_priority_translate(names[i]), static_cast<apt_log_priority_e>(i)) << names[i];
    EXPECT_STREQ(apt_log_priority_name(static_cast<apt_log_priority_e>(i)), names[i]);
  }
  EXPECT_EQ(apt_log_priority_translate("warning"), APT_PRIO_WARNING);
  EXPECT_EQ(apt_log_priority_translate("VERBOSE"), APT_PRIO_DEBUG);
  EXPECT_EQ(apt_log_priority_translate(nullptr), APT_PRIO_DEBUG);
}

TEST(AptLog, SourcesAreFoundByName) {
  apt_log_source_t *a = nullptr, *b = nullptr;
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-A", &a));
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-A", &b));
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->name, "HOST-TEST-A");
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-B", &b));
  EXPECT_NE(a, b);
}

// The global threshold and each source's own priority both filter; the hook sees what passes,
// with the emitter's file and line.
TEST(AptLog, ThresholdsFilterAndTheHookSeesWhatPasses) {
  ASSERT_TRUE(apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_INFO, nullptr));
  apt_log_source_t *quiet = nullptr;
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-QUIET", &quiet));
  quiet->priority = APT_PRIO_WARNING;
  apt_log_source_t *loud = nullptr;
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-LOUD", &loud));
  {
    HostLogCapture log;
    EXPECT_TRUE(apt_log(loud, "src/a.c", 12, APT_PRIO_INFO, "info %d", 1));
    EXPECT_FALSE(apt_log(loud, "src/a.c", 13, APT_PRIO_DEBUG, "debug"));
    EXPECT_FALSE(apt_log(quiet, "src/b.c", 14, APT_PRIO_NOTICE, "notice"));
    EXPECT_TRUE(apt_log(quiet, "src/b.c", 15, APT_PRIO_ERROR, "error [%s]", "x"));
    apt_log_priority_set(APT_PRIO_DEBUG);
    EXPECT_TRUE(apt_log(loud, "src/a.c", 16, APT_PRIO_DEBUG, "debug now"));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].source, "HOST-TEST-LOUD");
    EXPECT_EQ(lines[0].message, "info 1");
    EXPECT_EQ(lines[0].file, "src/a.c");
    EXPECT_EQ(lines[0].line, 12);
    EXPECT_EQ(lines[1].message, "error [x]");
    EXPECT_EQ(lines[1].priority, APT_PRIO_ERROR);
    EXPECT_EQ(lines[2].message, "debug now");
  }
  quiet->priority = APT_PRIO_DEBUG;
  EXPECT_FALSE(apt_log(loud, "x", 1, static_cast<apt_log_priority_e>(8), "bad priority"));
  apt_log_instance_destroy();
}

TEST(AptLog, FileSinkWritesTimestampedLines) {
  std::string path = std::string(ORV_BINARY_DIR) + "/orvaneserver_log_test.log";
  std::remove(path.c_str());
  ASSERT_TRUE(apt_log_instance_create(APT_LOG_OUTPUT_FILE, APT_PRIO_DEBUG, path.c_str()));
  EXPECT_FALSE(apt_log_instance_create(APT_LOG_OUTPUT_FILE, APT_PRIO_DEBUG, path.c_str()))
      << "one logger only";
  apt_log_source_t *source = nullptr;
  apt_log_source_assign("HOST-TEST-FILE", &source);
  // From several threads at once: every line whole, none lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, source] {
      for (int i = 0; i < 50; i++)
        apt_log(source, __FILE__, __LINE__, APT_PRIO_NOTICE, "thread %d line %d", t, i);
    });
  }
  for (auto &t : threads) t.join();
  apt_log_instance_destroy();
  std::ifstream in(path);
  std::string line;
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{6} \[NOTICE\] \[HOST-TEST-FILE\] thread \d line \d+)");
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    count++;
  }
  EXPECT_EQ(count, 200);
}

// Control bytes in what a line shows (outside text: header values, URIs) are written as \xNN, line breaks
// stay, and a line full of them is still cut within its buffer.
TEST(AptLog, ControlBytesAreEscaped) {
  HostLogCapture log;
  apt_log_source_t *source = nullptr;
  ASSERT_TRUE(apt_log_source_assign("HOST-TEST-ESCAPE", &source));
  apt_log(source, __FILE__, __LINE__, APT_PRIO_WARNING, "tag [%s] id [%s]", "red\x1b[31m\x01\x7f\t\rend",
          "a\nb");
  std::string crowded(5000, '\x1b');
  apt_log(source, __FILE__, __LINE__, APT_PRIO_WARNING, "crowded [%s]", crowded.c_str());
  std::vector<std::string> messages;
  for (const auto &line : log.Lines()) {
    if (line.source == "HOST-TEST-ESCAPE") messages.push_back(line.message);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "tag [red\\x1b[31m\\x01\\x7f\\x09\\x0dend] id [a\nb]");
  EXPECT_EQ(messages[1].compare(0, 13, "crowded [\\x1b"), 0) << messages[1].substr(0, 40);
  EXPECT_LT(messages[1].size(), 4096u);
  EXPECT_EQ(messages[1].find('\x1b'), std::string::npos);
}

TEST(AptLog, DefaultSourceCanBeReplaced) {
  apt_log_source_t *original = def_log_source;
  apt_log_source_t *mine = nullptr;
  apt_log_source_assign("HOST-TEST-DEFAULT", &mine);
  apt_def_log_source_set(mine);
  EXPECT_EQ(def_log_source, mine);
  {
    HostLogCapture log;
    apt_log(nullptr, "f.c", 1, APT_PRIO_WARNING, "no source given");
    EXPECT_EQ(log.Count("HOST-TEST-DEFAULT", "no source given"), 1u);
  }
  apt_def_log_source_set(nullptr);  // ignored
  EXPECT_EQ(def_log_source, mine);
  apt_def_log_source_set(original);
}

}  // namespace
