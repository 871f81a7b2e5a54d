// Recordings and records on a disk that refuses writes: a file size limit (any user, in a child process),
// and a folder that has gone. Every write fails, and each folder logs that once, not once per frame or per
// file; the first write that works again clears it.
#include <apr_general.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OvsRdrManager.h"
#include "OvsUtteranceManager.h"
#include "support/CfgLogCapture.h"

namespace {

using LEX::RdrManager;
using LEX::UtteranceManager;

// Lines at |priority| that contain |text|.
size_t CountAt(const orv_test::CfgLogCapture &log, apt_log_priority_e priority, const std::string &text) {
  size_t n = 0;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    n += line.priority == priority && line.message.find(text) != std::string::npos;
  }
  return n;
}

RdrManager::RecognitionDetails Record(const std::string &name) {
  RdrManager::RecognitionDetails d;
  d.enabled = true;
  d.file_name = name;
  d.mrcp_version = MRCP_VERSION_2;
  d.sampling_rate = 8000;
  d.start_time = apr_time_now();
  d.completion_time = d.start_time + 1000000;
  d.completion_cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  d.transcript = std::string(3000, 'x');  // longer than the size limit below
  return d;
}

class ArchiveWriteFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    char tmpl[] = "/tmp/ovslex-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    utt_settings_.save_waveforms = true;
    utt_settings_.waveform_folder = root_ + "/waves";
    utt_settings_.max_file_age = 0;  // no timers: no processor here
    rdr_settings_.save_records = true;
    rdr_settings_.record_folder = root_ + "/records";
    rdr_settings_.max_file_age = 0;
  }
  void TearDown() override {
    apr_pool_destroy(pool_);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    apr_terminate();
  }

  // Three recognitions' worth of writing: for each, a recording of 50 frames and a record.
  void WriteThreeRecognitions(UtteranceManager &utterances, RdrManager &records) {
    const std::vector<uint8_t> frame(320, 0x11);
    for (int i = 1; i <= 3; ++i) {
      UtteranceManager::WaveFile wave;
      wave.name = "ovslex-c-" + std::to_string(i) + ".wav";
      if (utterances.OpenWavefile(wave, 8000, pool_)) {
        for (int f = 0; f < 50; ++f) utterances.WriteWaveData(wave, frame.data(), frame.size());
        utterances.CloseWavefile(wave);
      }
      const std::string name = "ovslex-c-" + std::to_string(i) + ".json";
      std::string path;
      ASSERT_TRUE(records.ComposePath(path, name, pool_));
      Record(name).Save(path, &records);
    }
  }

  void WriteUnderFileSizeLimit(UtteranceManager &utterances, RdrManager &records,
                               const std::string &record_path);

  apr_pool_t *pool_ = nullptr;
  std::string root_;
  UtteranceManager::Settings utt_settings_;
  RdrManager::Settings rdr_settings_;
};

// Runs in the death test's child, where a file size limit touches nothing else: exit status 0 when every
// expectation held, else a line on stderr and status 1.
void ArchiveWriteFailure::WriteUnderFileSizeLimit(UtteranceManager &utterances, RdrManager &records,
                                                  const std::string &record_path) {
  auto fail = [](const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  rlimit small = limit;
  small.rlim_cur = 2000;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) fail("setrlimit refused");
  orv_test::CfgLogCapture log;
  WriteThreeRecognitions(utterances, records);
  if (CountAt(log, APT_PRIO_WARNING, "Cannot Write Waveform File") != 1)
    fail("waveform failure not logged once");
  if (CountAt(log, APT_PRIO_WARNING, "Cannot Write RDR File") != 1) fail("record failure not logged once");
  if (CountAt(log, APT_PRIO_DEBUG, "Cannot Write Waveform File") < 100) fail("later failures not at DEBUG");
  if (!utterances.IsWriteFailing() || !records.IsWriteFailing()) fail("failure not remembered");
  // A record cut short is not left behind.
  if (access(record_path.c_str(), F_OK) == 0) fail("a half-written record was left");
  // Room again: the next write succeeds and clears the state, and a new failure is news again.
  setrlimit(RLIMIT_FSIZE, &limit);
  log.Clear();
  std::string path;
  records.ComposePath(path, "ovslex-d-1.json", pool_);
  RdrManager::RecognitionDetails ok = Record("ovslex-d-1.json");
  ok.transcript = "fits";
  if (!ok.Save(path, &records)) fail("record not saved once the limit is lifted");
  if (records.IsWriteFailing()) fail("success did not clear the failure");
  setrlimit(RLIMIT_FSIZE, &small);
  Record("ovslex-d-2.json").Save(path + ".2", &records);
  if (CountAt(log, APT_PRIO_WARNING, "Cannot Write RDR File") != 1)
    fail("a failure after a success not logged");
  std::_Exit(0);
}

TEST_F(ArchiveWriteFailure, FileSizeLimitFailsEveryWriteAndEachFolderLogsItOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UtteranceManager utterances(utt_settings_);
  RdrManager records(rdr_settings_);
  ASSERT_TRUE(utterances.LoadFileEntries());
  ASSERT_TRUE(records.LoadFileEntries());
  const std::string record_path = rdr_settings_.record_folder + "/ovslex-c-1.json";
  EXPECT_EXIT(WriteUnderFileSizeLimit(utterances, records, record_path), ::testing::ExitedWithCode(0), "");
}

TEST_F(ArchiveWriteFailure, FolderRemovedWhileRunningFailsEachFolderOnce) {
  UtteranceManager utterances(utt_settings_);
  RdrManager records(rdr_settings_);
  ASSERT_TRUE(utterances.LoadFileEntries());
  ASSERT_TRUE(records.LoadFileEntries());
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/waves' '" + root_ + "/records'").c_str()), 0);
  orv_test::CfgLogCapture log;
  WriteThreeRecognitions(utterances, records);
  EXPECT_EQ(CountAt(log, APT_PRIO_WARNING, "Cannot Open Waveform File for Writing"), 1u);
  EXPECT_EQ(CountAt(log, APT_PRIO_DEBUG, "Cannot Open Waveform File for Writing"), 2u);
  EXPECT_EQ(CountAt(log, APT_PRIO_WARNING, "Failed to Open RDR File"), 1u);
  EXPECT_EQ(CountAt(log, APT_PRIO_DEBUG, "Failed to Open RDR File"), 2u);
  EXPECT_TRUE(utterances.IsWriteFailing());
  EXPECT_EQ(records.GetWriteFailures(), 3u);
}

}  // namespace
