/*
 * Runs the utterance manager against a temporary folder and checks what reaches the disk, the file
 * registry and the log. The fixture holds one APR pool, one settings record and one log capture,
 * and each test changes the settings before it builds a manager from them. A recording passes
 * through naming, opening, writing and closing, and the close is what fills in the header lengths
 * and registers the file. Results are verified from outside: raw header bytes, sox tools,
 * directory listings and exact log lines.
 */
#include "OvsUtteranceManager.h"

#include <apr_general.h>
#include <apr_network_io.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"
#include "support/SpeechAudio.h"
#include "support/TestUtil.h"

namespace {

using LEX::UtteranceManager;

// What a command printed, without its trailing new lines (whether it succeeded or not).
std::string Shell(const std::string &command) {
  return orv_test::TrimTrailing(orv_test::RunCommand(command).output);
}

using orv_test::ReadFile;

// Decodes four little-endian bytes by taking the highest one first: 24 7D 00 00 becomes
// 0x00007D24, which is 32036. The offset is not checked, so callers assert the size of the string
// beforehand.
uint32_t Le32(const std::string &bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<size_t>(i)]);
  return v;
}

// Every file name anywhere under |dir|.
std::set<std::string> Tree(const std::string &dir) {
  std::set<std::string> names;
  // The entries come back as full paths that begin with |dir|, and -mindepth 1 leaves out |dir|
  // itself.
  std::string listing = Shell("find '" + dir + "' -mindepth 1");
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    // Shell() has trimmed the last new line, so the final entry ends at the end of the string.
    // Setting start to end + 1 then ends the loop.
    if (end == std::string::npos) end = listing.size();
    names.insert(listing.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

class OvsUtteranceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    // A fatal failure here skips the test body, but TearDown still runs, which is why the pool is
    // created first.
    ASSERT_TRUE(tmp.ok());
    root = tmp.path();
    // The folder is only named here, not created.
    settings.waveform_folder = root + "/waves";
    settings.max_file_age = 0;  // no timers: these tests have no processor
  }
  void TearDown() override {
    // The pool has to go before apr_terminate(), which shuts down the library that owns its
    // memory.
    apr_pool_destroy(pool);
    apr_terminate();
  }

  // Names, opens, writes and closes one waveform, as the channel does.
  bool Record(UtteranceManager &manager, UtteranceManager::WaveFile &wave, const std::string &name,
              const std::vector<int16_t> &samples, uint32_t rate) {
    // Tests reuse one WaveFile for several recordings, so the state of the previous one is dropped
    // before the new name is set.
    wave.Reset();
    wave.name = name;
    if (!manager.OpenWavefile(wave, rate, pool)) return false;
    apr_size_t bytes = samples.size() * sizeof(int16_t);
    EXPECT_EQ(apr_file_write(wave.file, samples.data(), &bytes), APR_SUCCESS);
    // apr_file_write() stores the number of bytes really written in |bytes|. The writer must keep
    // this total itself: the lengths expected in the header after the close are those of the audio
    // written here.
    wave.content_length += bytes;
    return manager.CloseWavefile(wave);
  }

  apr_pool_t *pool = nullptr;
  orv_test::TempDir tmp{"ovslex-utt"};
  std::string root;
  UtteranceManager::Settings settings;
  orv_test::CfgLogCapture log;
};

TEST_F(OvsUtteranceManager, SettingsLoad) {
  const UtteranceManager::Settings defaults;
  EXPECT_FALSE(defaults.save_waveforms);
  EXPECT_EQ(defaults.max_file_age, 60u);
  EXPECT_EQ(defaults.max_file_count, 100u);
  EXPECT_EQ(defaults.file_ext, ".wav");
  EXPECT_EQ(defaults.log_level, OrvEdpf::LOG_LEVEL_NOTICE);
  EXPECT_EQ(defaults.waveform_base_uri, "http://" + Shell("hostname") + "/utterances");

  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse(
      R"(<utterance-manager SAVE-WAVEFORMS="TRUE" Purge-Existing="False" use-logging-tag="yes"
           waveform-folder="/var/waves" waveform-base-uri="https://media.example/u/" file-prefix="p-"
           file-ext=".raw" max-file-age="15min" max-file-count="x7" log-level="DEBUG" color="red"/>)");
  ASSERT_NE(elem, nullptr);
  UtteranceManager::Settings s;
  // Starts from the opposite value, so that the false expected below can only come from the
  // attribute, whose name and value are both in mixed case.
  s.purge_existing = true;
  s.Load(elem);
  EXPECT_TRUE(s.save_waveforms);
  EXPECT_FALSE(s.purge_existing);
  EXPECT_FALSE(s.use_logging_tag);
  EXPECT_EQ(s.waveform_folder, "/var/waves");
  EXPECT_EQ(s.waveform_base_uri, "https://media.example/u/");
  EXPECT_EQ(s.file_prefix, "p-");
  EXPECT_EQ(s.file_ext, ".raw");
  // Numbers are read from their leading digits: "15min" gives 15, while "x7" has none and gives 0
  // instead of keeping the default of 100.
  EXPECT_EQ(s.max_file_age, 15u);
  EXPECT_EQ(s.max_file_count, 0u);
  EXPECT_EQ(s.log_level, OrvEdpf::LOG_LEVEL_DEBUG);
  EXPECT_EQ(log.Count("Unexpected Value <yes> for Boolean Attribute <use-logging-tag>"), 1u);
  EXPECT_EQ(log.Count("Unknown Utterance Manager Attribute <color>"), 1u);
  EXPECT_EQ(log.Count("Load Utterance Manager Attribute: SAVE-WAVEFORMS = TRUE"), 1u);
  // The two warnings are the bad boolean and the unknown attribute, so the malformed numbers pass
  // without one.
  EXPECT_EQ(log.CountAt(APT_PRIO_WARNING), 2u);

  // A level name that is not exact, or empty, leaves the level without a message.
  for (const char *text :
       {R"(<utterance-manager log-level="debug"/>)", R"(<utterance-manager log-level=""/>)"}) {
    log.Clear();
    UtteranceManager::Settings t;
    t.Load(xml.Parse(text));
    EXPECT_EQ(t.log_level, OrvEdpf::LOG_LEVEL_NOTICE) << text;
    EXPECT_EQ(log.CountAt(APT_PRIO_WARNING), 0u) << text;
  }
}

TEST_F(OvsUtteranceManager, NamesAndUris) {
  struct Case {
    bool use_tag;
    uint64_t second;
    const char *tag;
    const char *expected;
  };
  // The second appears only when it is not 0, and the tag only when it is enabled and not empty.
  // With 7, 1 and "t1" the parts line up as 7-1-t1.
  const Case cases[] = {
      {false, 0, "", "ovslex-abc-7.wav"},       {false, 0, "t1", "ovslex-abc-7.wav"},
      {true, 0, "t1", "ovslex-abc-7-t1.wav"},   {true, 0, "", "ovslex-abc-7.wav"},
      {true, 1, "t1", "ovslex-abc-7-1-t1.wav"}, {false, 12, "", "ovslex-abc-7-12.wav"},
  };
  for (const Case &c : cases) {
    settings.use_logging_tag = c.use_tag;
    UtteranceManager manager(settings);
    std::string name;
    ASSERT_TRUE(manager.ComposeName(name, "abc", 7, c.second, c.tag, pool));
    EXPECT_EQ(name, c.expected);
  }

  UtteranceManager manager(settings);
  std::string uri;
  ASSERT_TRUE(manager.ComposeUri(uri, "ovslex-abc-7.wav", pool));
  // The default base URI has no trailing slash, so one is inserted. The next case already ends in
  // a slash, which must not be doubled.
  EXPECT_EQ(uri, settings.waveform_base_uri + "/ovslex-abc-7.wav");
  settings.waveform_base_uri = "http://media.example/utt/";
  UtteranceManager slash(settings);
  ASSERT_TRUE(slash.ComposeUri(uri, "a.wav", pool));
  EXPECT_EQ(uri, "http://media.example/utt/a.wav");
  std::string path;
  ASSERT_TRUE(manager.ComposePath(path, "ovslex-abc-7.wav", pool));
  EXPECT_EQ(path, root + "/waves/ovslex-abc-7.wav");
}

TEST_F(OvsUtteranceManager, SavedWaveIsReadBackBySox) {
  std::string error;
  const std::vector<int16_t> speech =
      orv_test::SpeechAudio("Book a table for two at eight.", 8000, {}, &error);
  ASSERT_FALSE(speech.empty()) << error;
  ASSERT_FALSE(Shell("command -v soxi").empty()) << "sox is not installed";

  settings.use_logging_tag = true;
  UtteranceManager manager(settings);
  ASSERT_TRUE(manager.LoadFileEntries());
  // The same samples are stored at both rates, so only the header may differ. The rate also serves
  // as the number in the name, which keeps the two files apart.
  for (uint32_t rate : {8000u, 16000u}) {
    SCOPED_TRACE(rate);
    UtteranceManager::WaveFile wave;
    std::string name;
    ASSERT_TRUE(manager.ComposeName(name, "chan1", rate, 0, "call-42", pool));
    ASSERT_TRUE(Record(manager, wave, name, speech, rate));
    EXPECT_EQ(wave.file, nullptr);
    const std::string path = root + "/waves/" + name;
    EXPECT_EQ(Shell("soxi -r '" + path + "'"), std::to_string(rate));
    EXPECT_EQ(Shell("soxi -c '" + path + "'"), "1");
    EXPECT_EQ(Shell("soxi -b '" + path + "'"), "16");
    EXPECT_EQ(Shell("soxi -e '" + path + "'"), "Signed Integer PCM");
    EXPECT_EQ(Shell("soxi -s '" + path + "'"), std::to_string(speech.size()));
    // The samples come back unchanged.
    const std::string raw =
        Shell("sox '" + path + "' -t raw -e signed -b 16 -L - | od -An -v -tx1 | tr -d ' \\n'");
    // Two hex digits per byte in memory order, which matches the little-endian output requested
    // from sox on a little-endian host. The -v option of od matters because repeated lines would
    // otherwise be shortened to an asterisk.
    std::string expected;
    const auto *bytes = reinterpret_cast<const unsigned char *>(speech.data());
    char hex[3];
    for (size_t i = 0; i < speech.size() * 2; ++i) {
      snprintf(hex, sizeof(hex), "%02x", bytes[i]);
      expected += hex;
    }
    // Compares inside EXPECT_TRUE so that a mismatch does not print both very long strings.
    EXPECT_TRUE(raw == expected) << "sox read different samples";
  }
  EXPECT_EQ(manager.GetFileEntries().size(), 2u);
}

TEST_F(OvsUtteranceManager, HeaderFieldsAndRegistration) {
  settings.max_file_count = 2;
  UtteranceManager manager(settings);
  ASSERT_TRUE(manager.LoadFileEntries());
  const std::vector<int16_t> samples(16000, 0x1234);  // 32000 bytes
  UtteranceManager::WaveFile wave;
  ASSERT_TRUE(Record(manager, wave, "ovslex-a-1.wav", samples, 16000));
  const std::string bytes = ReadFile(root + "/waves/ovslex-a-1.wav");
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF length leaves out the first 8 bytes of the file: 44 + 32000 - 8 = 32036.
  EXPECT_EQ(Le32(bytes, 4), 32036u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(bytes, 16), 16u);
  // One read covers two 16-bit fields: the format is in the low half and the channel count in the
  // high half.
  EXPECT_EQ(Le32(bytes, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(Le32(bytes, 24), 16000u);
  EXPECT_EQ(Le32(bytes, 28), 32000u);
  EXPECT_EQ(Le32(bytes, 32), 0x00100002u);  // 2 bytes per frame, 16 bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(Le32(bytes, 40), 32000u);

  // Until the close the lengths stay 0.
  wave.Reset();
  wave.name = "ovslex-a-2.wav";
  ASSERT_TRUE(manager.OpenWavefile(wave, 8000, pool));
  // Pushes out whatever APR still buffers, since the file is read back through a separate stream.
  apr_file_flush(wave.file);
  const std::string open_bytes = ReadFile(root + "/waves/ovslex-a-2.wav");
  ASSERT_EQ(open_bytes.size(), 44u);
  EXPECT_EQ(Le32(open_bytes, 4), 0u);
  EXPECT_EQ(Le32(open_bytes, 40), 0u);
  EXPECT_EQ(manager.GetFileEntries().size(), 1u);  // registered only at the close
  ASSERT_TRUE(manager.CloseWavefile(wave));
  EXPECT_FALSE(manager.CloseWavefile(wave));  // already closed: nothing happens
  EXPECT_EQ(manager.GetFileEntries().size(), 2u);

  // The count limit pushes the oldest waveform out.
  ASSERT_TRUE(Record(manager, wave, "ovslex-a-3.wav", samples, 8000));
  EXPECT_EQ(access((root + "/waves/ovslex-a-1.wav").c_str(), F_OK), -1);
  EXPECT_EQ(access((root + "/waves/ovslex-a-3.wav").c_str(), F_OK), 0);
  EXPECT_EQ(manager.GetFileEntries().size(), 2u);
}

TEST_F(OvsUtteranceManager, HostileNamesNeverLeaveTheFolder) {
  const std::set<std::string> before = Tree(root);
  struct Case {
    std::string id;
    std::string tag;
  };
  // The last tag is built with an explicit length of 10, because a plain literal would end at the
  // NUL and lose the path after it.
  const Case cases[] = {
      {"abc", "../../escape"}, {"abc", "sub/dir"}, {"../..", ""},
      {"/tmp/abs", ""},        {"/etc/x", "t"},    {"abc", std::string("t\0/../../x", 10)},
  };
  // Without a prefix an identifier can make the whole name absolute or a parent segment.
  for (const char *prefix : {"ovslex-", ""}) {
    settings.file_prefix = prefix;
    settings.use_logging_tag = true;
    UtteranceManager manager(settings);
    ASSERT_TRUE(manager.LoadFileEntries());
    for (const Case &c : cases) {
      std::string name;
      // Composing the name accepts these inputs. The refusal comes later, when the name is joined
      // to the folder.
      ASSERT_TRUE(manager.ComposeName(name, c.id, 1, 0, c.tag, pool));
      SCOPED_TRACE(name);
      log.Clear();
      UtteranceManager::WaveFile wave;
      wave.name = name;
      EXPECT_FALSE(manager.OpenWavefile(wave, 8000, pool));
      EXPECT_EQ(wave.file, nullptr);
      // The log line holds the name up to its first NUL.
      // NOLINTNEXTLINE(readability-redundant-string-cstr)
      EXPECT_EQ(log.Count("Failed to Compose Waveform File Path for [" + std::string(name.c_str()) + "]"),
                1u);
      std::string path;
      EXPECT_FALSE(manager.ComposePath(path, name, pool));
    }
  }
  std::set<std::string> after = Tree(root);
  // Removes just the folder's own entry. A file created inside it would still be in the set and
  // fail the comparison.
  after.erase(root + "/waves");
  EXPECT_EQ(after, before);
  // Absolute paths lie outside the tree compared above, so they are checked one by one. They could
  // arise from the empty prefix, where the identifier opens the name.
  EXPECT_NE(access("/tmp/abs-1.wav", F_OK), 0);
  EXPECT_NE(access("/etc/x-1-t.wav", F_OK), 0);

  // A folder that cannot hold files: the open fails with its own message.
  std::ofstream(root + "/plain") << "x";
  // The folder is a regular file here, so the path can be composed and the failure moves on to the
  // open.
  settings.waveform_folder = root + "/plain";
  UtteranceManager blocked(settings);
  UtteranceManager::WaveFile wave;
  wave.name = "ovslex-a-1.wav";
  log.Clear();
  EXPECT_FALSE(blocked.OpenWavefile(wave, 8000, pool));
  EXPECT_EQ(log.Count("Cannot Open Waveform File for Writing " + root + "/plain/ovslex-a-1.wav"), 1u);
}

}  // namespace
