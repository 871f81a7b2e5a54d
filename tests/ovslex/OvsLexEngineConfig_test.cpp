// The configuration document: finding "ovslex.xml" through the host layout, parsing, dispatching,
// validation and path resolution against the layout's folders, on real files in a temporary tree.
#include <apr_file_info.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "OvsLexEngine.h"
#include "OvsLexUtil.h"
#include "orvaneserver/apt_dir_layout.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"

namespace {

using orv_test::CfgLogCapture;

using ConfigTree = orv_test::EngineTestTree;

// GoogleTest builds a new fixture object for each TEST_F, so tests share neither files nor log
// lines. Rows of a table inside one test do share both, which is why the loops below rewrite the
// configuration and, where they count messages, clear the log.
class EngineConfigTest : public ::testing::Test {
 protected:
  // Returns what LoadConfig returns and asserts nothing itself, so a test can expect a failure.
  // The caller has to put the document at conf/ovslex.xml first, unless the missing file is the
  // point.
  bool Load(LEX::Engine &engine) {
    return engine.LoadConfig("ovslex.xml", "ovslex", tree_.layout(), tree_.pool());
  }

  // Declared before the tree, so capture begins before the tree is built and ends after it is torn
  // down.
  CfgLogCapture log_;
  ConfigTree tree_;
};

// One document with its expected outcome. The warnings listed must be complete, because the loop
// also compares their number with the total logged at WARNING.
struct DocumentCase {
  const char *name;
  const char *xml;
  bool loads;
  std::vector<std::string> warnings;  // each must be logged exactly once, at WARNING
  // May be null, which gives an empty std::function that the loop skips.
  std::function<void(const LEX::Engine &)> check;
};

TEST_F(EngineConfigTest, DocumentsAndTheSettingsTheyProduce) {
  const std::vector<DocumentCase> cases = {
      {"root spelt in capitals is rejected",
       "<OVSLEX credentials-provider=\"default\"/>",
       false,
       {"Unknown Document"},
       nullptr},
      {"root attribute names ignore case",
       "<ovslex credentials-provider=\"default\" Init-SDK=\"false\" SHUTDOWN-sdk=\"false\" "
       "Sdk-Log-Level=\"5\"/>",
       true,
       {},
       [](const LEX::Engine &e) {
         // All three expected values differ from the defaults shown by the empty-root row (true,
         // true, 0), so they can only come from the attributes despite their mixed case.
         EXPECT_FALSE(e.GetInitSdk());
         EXPECT_FALSE(e.GetShutdownSdk());
         EXPECT_EQ(e.GetSdkLogLevel(), 5);
       }},
      {"boolean values are case-sensitive and a bad one keeps the default",
       "<ovslex credentials-provider=\"default\" init-sdk=\"TRUE\" shutdown-sdk=\"false\"/>",
       true,
       {"Unexpected Value <TRUE> for Boolean Attribute <init-sdk>"},
       [](const LEX::Engine &e) {
         // "TRUE" is refused and init-sdk stays at its default of true, while shutdown-sdk in the
         // same tag is still applied: a bad value does not stop the attributes after it.
         EXPECT_TRUE(e.GetInitSdk());
         EXPECT_FALSE(e.GetShutdownSdk());
       }},
      {"defaults with an empty root",
       "<ovslex credentials-provider=\"sts\"/>",
       true,
       {},
       [](const LEX::Engine &e) {
         EXPECT_TRUE(e.GetInitSdk());
         EXPECT_TRUE(e.GetShutdownSdk());
         EXPECT_EQ(e.GetSdkLogLevel(), 0);
         // A provider has to be named for this root to load. Without one the provider is custom,
         // and an empty credentials path then fails validation.
         EXPECT_EQ(e.GetDefaultProfile().provider_type, LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
         EXPECT_EQ(e.GetDefaultProfile().profile_name, "default");
         EXPECT_EQ(e.GetDefaultProfile().credentials_duration, 60);
       }},
      {"credentials attributes",
       "<ovslex credentials-provider=\"default\" credentials-profile=\"ops\" "
       "credentials-duration=\"15min\"/>",
       true,
       {"Attribute [credentials-duration] value [15min] is not an integer; read as 15"},
       [](const LEX::Engine &e) {
         EXPECT_EQ(e.GetDefaultProfile().provider_type, LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT);
         EXPECT_EQ(e.GetDefaultProfile().profile_name, "ops");
         // The leading digits of "15min" are used. 15 also differs from the default of 60, so a
         // value that was dropped altogether would show.
         EXPECT_EQ(e.GetDefaultProfile().credentials_duration, 15);
       }},
      {"non-numeric duration gives 0, with a warning",
       "<ovslex credentials-provider=\"default\" credentials-duration=\"soon\"/>",
       true,
       {"Attribute [credentials-duration] value [soon] is not an integer; read as 0"},
       [](const LEX::Engine &e) { EXPECT_EQ(e.GetDefaultProfile().credentials_duration, 0); }},
      {"bad provider keeps custom, which then needs its file",
       "<ovslex credentials-provider=\"STS\" credentials-file=\"keys.json\"/>",
       true,
       {"Unexpected Credentials Provider [STS]"},
       [](const LEX::Engine &e) {
         // "STS" does not match because provider names are case-sensitive, so the initial custom
         // provider stays. The load succeeds only because data/keys.json is written before each
         // row.
         EXPECT_EQ(e.GetDefaultProfile().provider_type, LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
       }},
      {"unknown attributes and elements are warned about and loading goes on",
       "<ovslex colour=\"blue\" credentials-provider=\"default\"><bogus/><credentials-profiles><p/>"
       "</credentials-profiles><results format=\"json\"/></ovslex>",
       true,
       {"Unknown Document Attribute <colour>", "Unknown Element <bogus>"},
       [](const LEX::Engine &e) {
         // The results element comes after both the unknown one and credentials-profiles, so its
         // format proves that loading went on past them. The nested p element adds no warning, or
         // the total count would be three.
         EXPECT_EQ(e.GetResultsSettings().format, LEX::ResultsSettings::FORMAT_JSON);
       }},
      {"element names ignore case; a repeated element loads over the same settings",
       "<ovslex credentials-provider=\"default\">"
       "<Streaming-Recognition language=\"de-DE\" region=\"eu-west-1\" bot-name=\"first\"/>"
       "<streaming-recognition bot-name=\"second\"/>"
       "<MONITORING-AGENT refresh-period=\"30\"/></ovslex>",
       true,
       {},
       [](const LEX::Engine &e) {
         // The second element has no language attribute, so the value from the first survives,
         // while bot-name, present in both, takes the later value.
         EXPECT_EQ(e.GetStreamingRecogSettings().language, "de-DE");
         EXPECT_EQ(e.GetStreamingRecogSettings().bot_name, "second");
         // Transport attributes of streaming-recognition land in the engine's default descriptor.
         EXPECT_EQ(e.GetDefaultProfile().region, "eu-west-1");
         EXPECT_EQ(e.GetMonitoringSettings().refresh_period, 30);
       }},
  };

  for (const DocumentCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Needed by the row that falls back to the custom provider; the other rows that load name a
    // provider which does not test for the file.
    tree_.Write("data/keys.json", "{}");
    tree_.WriteConfig(c.xml);
    // The counts below are exact, so lines from the previous row must be gone before this load.
    log_.Clear();
    // A new engine for each row keeps settings of one document from passing for defaults in the
    // next.
    LEX::Engine engine("Lex");
    EXPECT_EQ(Load(engine), c.loads);
    for (const std::string &warning : c.warnings) EXPECT_EQ(log_.Count(warning), 1u) << warning;
    // Catches warnings the row does not list; the loop above only finds the listed ones.
    EXPECT_EQ(log_.CountAt(APT_PRIO_WARNING), c.warnings.size());
    if (c.check) c.check(engine);
  }
}

TEST_F(EngineConfigTest, SpeechContextsFirstOfAnIdWinsDisabledAreDropped) {
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><Speech-Contexts>"
      "<speech-context id=\"yes-no\" language=\"en-US\"><phrase>yes</phrase><phrase>no</phrase>"
      "</speech-context>"
      "<Speech-Context id=\"yes-no\" language=\"de-DE\"><phrase>ja</phrase></Speech-Context>"
      "<speech-context id=\"off\" enable=\"false\"><phrase>never</phrase></speech-context>"
      "<grammar id=\"g\"/>"
      "<speech-context id=\"digits\"><phrase>one</phrase></speech-context>"
      "</Speech-Contexts></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_TRUE(Load(engine));
  const LEX::SpeechContextMap &contexts = engine.GetSpeechContexts();
  // Of the four contexts declared, the second "yes-no" and the disabled "off" are dropped, and the
  // grammar element is not a context, which leaves "yes-no" and "digits". A disabled context is
  // absent from the map, not present with a flag.
  ASSERT_EQ(contexts.size(), 2u);
  ASSERT_EQ(contexts.count("yes-no"), 1u);
  ASSERT_EQ(contexts.count("digits"), 1u);
  const LEX::SpeechContext *yes_no = contexts.at("yes-no");
  // The language and the two phrases identify the first declaration. The duplicate has de-DE and
  // one phrase, so neither replacing nor merging would pass.
  EXPECT_EQ(yes_no->GetLanguage(), "en-US");
  EXPECT_EQ(yes_no->GetPhrases().size(), 2u);
  EXPECT_TRUE(yes_no->IsLoadedFromConfig());
  // Reported on the host's default source, not the plug-in's.
  size_t unknown = 0;
  // The lines are walked one by one because priority and source are checked along with the text.
  for (const orv_test::CfgLogLine &line : log_.Lines()) {
    if (line.message == "Unknown Element <grammar> in Speech Contexts") {
      ++unknown;
      EXPECT_EQ(line.priority, APT_PRIO_WARNING);
      EXPECT_NE(line.source, "LEX-PLUGIN");
    }
  }
  // Without this count the loop would pass even if the message had never been logged.
  EXPECT_EQ(unknown, 1u);
}

TEST_F(EngineConfigTest, DetectorParametersAreResetAtEachLoad) {
  // The expected default is taken from the library's own initialiser, so the test does not depend
  // on its number.
  mpf_sdi_params_t defaults;
  mpf_sdi_params_init(&defaults);
  // If the default were 120 itself, the second load could not show whether the parameter had been
  // reset.
  ASSERT_NE(defaults.speech_start_timeout, 120u);
  LEX::Engine engine("Lex");
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><Speech-DTMF-Input-Detector speech-start-timeout=\"120\"/>"
      "</ovslex>");
  ASSERT_TRUE(Load(engine));
  EXPECT_EQ(engine.GetSdiParams().speech_start_timeout, 120u);
  // The same engine loads a document without the detector element. Were the parameters not reset
  // at the start of a load, the 120 from the first document would remain.
  tree_.WriteConfig("<ovslex credentials-provider=\"default\"/>");
  ASSERT_TRUE(Load(engine));
  EXPECT_EQ(engine.GetSdiParams().speech_start_timeout, defaults.speech_start_timeout);
}

TEST_F(EngineConfigTest, MissingOrBrokenFileFailsWithItsReason) {
  const std::string path = tree_.Path("conf/ovslex.xml");
  {
    // Nothing has written conf/ovslex.xml yet, so this load meets a missing file.
    LEX::Engine engine("Lex");
    EXPECT_FALSE(Load(engine));
    EXPECT_EQ(log_.Count("Open Config File [" + path + "]"), 1u);
    EXPECT_EQ(log_.Count("Failed to Open Config File [" + path + "]"), 1u);
  }
  log_.Clear();
  // The results element is never closed, so the file opens but is not well-formed, which must give
  // the parse message and not the open one.
  tree_.WriteConfig("<ovslex credentials-provider=\"default\"><results></ovslex>");
  {
    LEX::Engine engine("Lex");
    EXPECT_FALSE(Load(engine));
    EXPECT_EQ(log_.Count("Failed to Parse Config File [" + path + "]"), 1u);
  }
  // A layout without a configuration folder cannot name the file at all.
  apt_dir_layout_t *empty = apt_dir_layout_create(tree_.pool());
  LEX::Engine engine("Lex");
  // The broken file is still in the tree's conf folder, but the engine has no folder to look in,
  // so the load fails before any file is chosen.
  EXPECT_FALSE(engine.LoadConfig("ovslex.xml", "ovslex", empty, tree_.pool()));
}

// A file that is not well-formed is named with expat's line and column, as the operator knows it: a link
// the engine is handed (a harness's temporary configuration folder) is followed to the file it names.
TEST_F(EngineConfigTest, ParseErrorNamesTheOperatorsFileLineAndColumn) {
  tree_.MakeDir("elsewhere");
  tree_.Write("elsewhere/mine.xml", "<ovslex credentials-provider=\"default\">\n  <results>\n</ovslex>\n");
  const std::string target = tree_.Path("elsewhere/mine.xml");
  // The temporary folder may itself be reached through a link, so the expected path is resolved in
  // full. With a null buffer realpath allocates the result, which is copied and then freed here.
  char *real = realpath(target.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string operator_path = real;
  std::free(real);
  struct Case {
    const char *name;
    bool link;
    std::string shown;
  };
  const Case cases[] = {
      {"the file itself", false, tree_.Path("conf/ovslex.xml")},
      {"a link to the operator's file", true, operator_path},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = tree_.Path("conf/ovslex.xml");
    // symlink fails if the name already exists, so the file of the previous row has to go. In the
    // first row there is nothing to remove and the result is ignored.
    std::remove(conf.c_str());
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), conf.c_str()), 0);
    } else {
      // Both rows use the same text, so line and column agree and only the file name shown can
      // differ.
      tree_.WriteConfig(tree_.Read("elsewhere/mine.xml"));
    }
    log_.Clear();
    LEX::Engine engine("Lex");
    EXPECT_FALSE(Load(engine));
    const std::vector<orv_test::CfgLogLine> lines = log_.Lines();
    // Collected in log order and compared as a whole, so a swapped pair or an extra warning fails
    // the test.
    std::vector<std::string> warnings;
    for (const orv_test::CfgLogLine &line : lines) {
      if (line.priority == APT_PRIO_WARNING) warnings.push_back(line.message);
    }
    // The cause first, then the summary the host's harness falls back on.
    EXPECT_EQ(warnings, (std::vector<std::string>{c.shown + ":3:3: mismatched tag",
                                                  "Failed to Parse Config File [" + c.shown + "]"}));
  }
}

// The document is fed to the parser whole: a multi-megabyte attribute value loads (it once took minutes,
// being scanned again on every 2000-byte block), and a file past the size limit is refused with its size.
TEST_F(EngineConfigTest, LargeValuesLoadAndOversizedFilesAreRefused) {
  const std::string path = tree_.Path("conf/ovslex.xml");
  // 3 MiB is 3145728 bytes, well below the accepted 8388608, so size alone must not refuse this
  // document.
  const std::string tag(3 * 1024 * 1024, 't');
  tree_.WriteConfig("<ovslex credentials-provider=\"default\"><streaming-recognition platform-tag=\"" + tag +
                    "\" bot-name=\"B\"/></ovslex>");
  {
    LEX::Engine engine("Lex");
    ASSERT_TRUE(Load(engine));
    // Comparing the whole value catches truncation, and bot-name, which follows it in the tag,
    // shows that parsing went on correctly after the long value.
    EXPECT_EQ(engine.GetStreamingRecogSettings().platform_tag, tag);
    EXPECT_EQ(engine.GetStreamingRecogSettings().bot_name, "B");
  }
  // One byte over the limit, 8388609, for the comment's body alone; the tags around it make the
  // file larger still.
  const size_t oversized = size_t{8} * 1024 * 1024 + 1;
  const std::string big =
      "<ovslex credentials-provider=\"default\"><!--" + std::string(oversized, 'x') + "--></ovslex>";
  tree_.WriteConfig(big);
  log_.Clear();
  LEX::Engine engine("Lex");
  EXPECT_FALSE(Load(engine));
  // The message reports the size of the whole file, so the expected number comes from the document
  // and not from the filler.
  const std::string size = std::to_string(big.size());
  EXPECT_EQ(log_.Count("Config File [" + path + "] Too Large: " + size + " bytes, at most 8388608 accepted"),
            1u);
  // The refusal comes instead of parsing: the document is well-formed, and no parse failure may be
  // reported for it.
  EXPECT_FALSE(log_.Contains("Failed to Parse Config File"));
}

TEST_F(EngineConfigTest, AttributesAndElementsAreVisitedInDocumentOrder) {
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\" init-sdk=\"true\" sdk-log-level=\"2\">"
      "<results/><credentials-profiles/><monitoring-agent/></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_TRUE(Load(engine));
  std::vector<std::string> seen;
  for (const orv_test::CfgLogLine &line : log_.Lines()) {
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    if (line.message.rfind("Load Document Attribute: ", 0) == 0 ||
        line.message.rfind("Loading Element ", 0) == 0) {
      seen.push_back(line.message);
    }
  }
  // The attributes of the root come first, then its children, each group in written order.
  // Comparing vectors also fails on a line logged twice.
  const std::vector<std::string> expected = {
      "Load Document Attribute: credentials-provider = default",
      "Load Document Attribute: init-sdk = true",
      "Load Document Attribute: sdk-log-level = 2",
      "Loading Element results",
      "Loading Element credentials-profiles",
      "Loading Element monitoring-agent",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(EngineConfigTest, SecretsNeverReachTheLog) {
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\" aws-Secret-Key=\"AKIDTOPSECRET\" "
      "master-password=\"pw-root-1\">"
      "<streaming-recognition proxy-host=\"proxy\" proxy-password=\"pw-proxy-2\"/></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_TRUE(Load(engine));
  // The whole captured log is searched, so a value quoted in a warning would be found as well as
  // one in the attribute line.
  EXPECT_FALSE(log_.Contains("AKIDTOPSECRET"));
  EXPECT_FALSE(log_.Contains("pw-root-1"));
  EXPECT_FALSE(log_.Contains("pw-proxy-2"));
  // The attribute is still reported, only its value is hidden; the value itself is kept.
  EXPECT_EQ(log_.Count("Load Document Attribute: aws-Secret-Key = ********"), 1u);
  EXPECT_EQ(engine.GetDefaultProfile().proxy_password, "pw-proxy-2");
}

// Makes the change times of |paths| strictly increase in the given order.
void TouchInOrder(const std::vector<std::string> &paths) {
  // Starts below any real change time, so the first path needs a single pass.
  apr_time_t last = 0;
  for (const std::string &path : paths) {
    struct stat st {};
    // The file system's clock may advance in coarse steps, so two changes can get the same time.
    // The mode is changed again until the time is strictly later than that of the previous path.
    do {
      // Change times cannot be set directly, but a chmod updates them. The mode ends at 0644 each
      // time. A failed assertion here leaves this helper only, not the test that called it.
      ASSERT_EQ(chmod(path.c_str(), 0640), 0);
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      ASSERT_EQ(stat(path.c_str(), &st), 0);
    } while (apr_time_make(st.st_ctim.tv_sec, st.st_ctim.tv_nsec / 1000) <= last);
    // Nanoseconds are cut to microseconds, the unit of apr_time_t, so times that differ by less
    // than that count as equal and cause another pass.
    last = apr_time_make(st.st_ctim.tv_sec, st.st_ctim.tv_nsec / 1000);
  }
}

TEST_F(EngineConfigTest, CustomCredentialsFileIsResolvedAndSearched) {
  tree_.MakeDir("data/creds");
  tree_.MakeDir("data/creds/dir.ini");  // matches the pattern but is not a regular file
  for (const char *file : {"a.ini", "b.ini", "c.ini", "z.json"})
    tree_.Write(std::string("data/creds/") + file, "{}");
  tree_.Write("data/lex.json", "{}");

  struct PathCase {
    const char *name;
    std::string attrs;
    // Non-empty also marks the rows that search by pattern: for them the log must name the file
    // that was picked.
    std::vector<std::string> ctime_order;  // relative to data/, oldest first
    bool loads;
    std::string expected_file;  // empty: not checked
  };
  // The rows share one tree, so change times carry over. In the first wildcard row z.json changes
  // after a.ini but does not match, and b.ini, changed last, wins. The next row touches b.ini and
  // then a.ini, so a.ini wins, with c.ini still older than both.
  const std::vector<PathCase> cases = {
      {"relative regular file", "credentials-file=\"lex.json\"", {}, true, tree_.Path("data/lex.json")},
      {"wildcard picks the file changed last",
       "credentials-file=\"creds/*.ini\"",
       {"creds/c.ini", "creds/a.ini", "creds/z.json", "creds/b.ini"},
       true,
       tree_.Path("data/creds/b.ini")},
      {"a later change moves the choice",
       "credentials-file=\"creds/*.ini\"",
       {"creds/b.ini", "creds/a.ini"},
       true,
       tree_.Path("data/creds/a.ini")},
      {"absolute path is kept",
       "credentials-file=\"" + tree_.Path("data/lex.json") + "\"",
       {},
       true,
       tree_.Path("data/lex.json")},
      {"nothing matches", "credentials-file=\"creds/*.pem\"", {}, false, ""},
      {"empty path is the data folder, which is no file", "", {}, false, ""},
      {"default provider: neither resolved nor tested",
       "credentials-provider=\"default\" credentials-file=\"missing.json\"",
       {},
       true,
       "missing.json"},
      {"sts provider: neither resolved nor tested",
       "credentials-provider=\"sts\" credentials-file=\"creds/*.none\"",
       {},
       true,
       "creds/*.none"},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    for (const std::string &p : c.ctime_order) order.push_back(tree_.Path("data/" + p));
    // Must come before the load, since the engine compares change times while it validates.
    TouchInOrder(order);
    tree_.WriteConfig("<ovslex " + c.attrs + "/>");
    log_.Clear();
    LEX::Engine engine("Lex");
    EXPECT_EQ(Load(engine), c.loads);
    if (!c.expected_file.empty()) {
      EXPECT_EQ(engine.GetDefaultProfile().credentials_file, c.expected_file);
    }
    if (!c.ctime_order.empty()) {
      EXPECT_EQ(log_.Count("Determined Credentials File " + c.expected_file), 1u);
    }
    if (!c.loads) {
      // The name is read back from the engine, so this also shows that the path remains in the
      // profile after a failed load.
      EXPECT_EQ(log_.Count("Failed to Find Credentials File " + engine.GetDefaultProfile().credentials_file),
                1u);
    }
  }
}

TEST_F(EngineConfigTest, EmptyCredentialsPathBecomesTheDataFolder) {
  tree_.WriteConfig("<ovslex/>");
  LEX::Engine engine("Lex");
  // With no provider named it is custom, so the empty path is resolved and then tested. The data
  // folder exists but is not a regular file, hence the failure.
  EXPECT_FALSE(Load(engine));
  const std::string resolved = engine.GetDefaultProfile().credentials_file;
  // With or without the trailing slash the path names the same folder, so either form is accepted.
  EXPECT_TRUE(resolved == tree_.Path("data") || resolved == tree_.Path("data/")) << resolved;
}

TEST_F(EngineConfigTest, StatusFilesResolveAgainstTheStatusFolderOnlyWhenEnabled) {
  const std::string absolute = tree_.Path("elsewhere/usage.txt");
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><monitoring-agent>"
      "<usage-change-handler><update-usage enable=\"true\" status-file=\"usage.txt\"/>"
      "<dump-channels enable=\"false\" status-file=\"channels.txt\"/></usage-change-handler>"
      "<usage-refresh-handler><update-usage enable=\"true\" status-file=\"" +
      absolute +
      "\"/><dump-channels enable=\"true\" status-file=\"\"/></usage-refresh-handler>"
      "</monitoring-agent></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_TRUE(Load(engine));
  const LEX::MonitoringSettings &m = engine.GetMonitoringSettings();
  EXPECT_EQ(m.usage_change_handler.update_usage.status_file, tree_.Path("var/status/usage.txt"));
  // A disabled output keeps its path exactly as written, relative to nothing.
  EXPECT_EQ(m.usage_change_handler.dump_channels.status_file, "channels.txt");
  // An absolute path is kept although it lies outside the status folder, and the load succeeds
  // although neither the file nor its folder has been made.
  EXPECT_EQ(m.usage_refresh_handler.update_usage.status_file, absolute);
  const std::string empty_resolved = m.usage_refresh_handler.dump_channels.status_file;
  EXPECT_TRUE(empty_resolved == tree_.Path("var/status") || empty_resolved == tree_.Path("var/status/"))
      << empty_resolved;
}

TEST_F(EngineConfigTest, ArchiveFoldersResolveAgainstTheVariableDataFolder) {
  struct Case {
    std::string element;
    std::string folder;
  };
  // An empty attribute and a missing element give the same result, the variable data folder itself
  // with its trailing slash.
  const std::vector<Case> cases = {
      {"<utterance-manager waveform-folder=\"utt\"/>", tree_.Path("var/utt")},
      {"<utterance-manager waveform-folder=\"/srv/utterances\"/>", "/srv/utterances"},
      {"<utterance-manager waveform-folder=\"\"/>", tree_.Path("var/")},
      {"", tree_.Path("var/")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.element);
    tree_.WriteConfig("<ovslex credentials-provider=\"default\">" + c.element + "</ovslex>");
    LEX::Engine engine("Lex");
    ASSERT_TRUE(Load(engine));
    EXPECT_EQ(engine.GetUttSettings().waveform_folder, c.folder);
    EXPECT_EQ(engine.GetUttSettings().file_prefix, "ovslex-");
  }
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><rdr-manager record-folder=\"records\"/>"
      "<utterance-manager waveform-folder=\"/abs/w\"/></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_TRUE(Load(engine));
  // Both archives are set in one document, one relative and one absolute, to show that each folder
  // is resolved on its own.
  EXPECT_EQ(engine.GetRdrSettings().record_folder, tree_.Path("var/records"));
  EXPECT_EQ(engine.GetRdrSettings().file_prefix, "ovslex-");
  EXPECT_EQ(engine.GetUttSettings().waveform_folder, "/abs/w");
}

TEST_F(EngineConfigTest, MissingLayoutFolderFailsValidation) {
  tree_.WriteConfig("<ovslex credentials-provider=\"default\"/>");
  for (apr_size_t entry : {apr_size_t{APT_LAYOUT_DATA_DIR}, apr_size_t{APT_LAYOUT_VAR_DIR}}) {
    SCOPED_TRACE(entry);
    // Begins with a complete layout on the tree's root, so the entry cleared next is the one thing
    // missing. The conf folder stays, so the document is still found and parsed.
    apt_dir_layout_t *layout = apt_default_dir_layout_create(tree_.Path("").c_str(), tree_.pool());
    apt_dir_layout_path_set(layout, entry, nullptr, tree_.pool());
    LEX::Engine engine("Lex");
    EXPECT_FALSE(engine.LoadConfig("ovslex.xml", "ovslex", layout, tree_.pool()));
  }
}

TEST(EnginePathTest, RelativePathsAreJoinedToTheBase) {
  // This test does not use the fixture, so it starts APR and makes a pool of its own.
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  struct Case {
    std::string path;
    bool relative;
    std::string resolved;
  };
  // Dot segments are folded during the join, so "a/../b" gives /base/b. Nothing holds a path
  // inside the base: "../up" ends at /up. An empty path gives the base with a trailing slash.
  const std::vector<Case> cases = {
      {"a/b.txt", true, "/base/a/b.txt"},
      {"./a", true, "/base/a"},
      {"a/../b", true, "/base/b"},
      {"../up", true, "/up"},
      {"/abs/x", false, "/abs/x"},
      {"/", false, "/"},
      {"", true, "/base/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LEX::Engine::IsRelativePath(c.path, pool), c.relative);
    // Both checks rewrite their argument in place, so each gets its own copy of the input.
    std::string dir = c.path;
    std::string file = c.path;
    EXPECT_TRUE(LEX::Engine::CheckDirPath(dir, "/base", pool));
    EXPECT_TRUE(LEX::Engine::CheckFilePath(file, "/base", pool));
    EXPECT_EQ(dir, c.resolved);
    EXPECT_EQ(file, c.resolved);
  }
  // The pool has to go before apr_terminate, which takes down the pool system itself.
  apr_pool_destroy(pool);
  apr_terminate();
}

TEST_F(EngineConfigTest, NewestFileSearch) {
  tree_.MakeDir("data/s");
  tree_.Write("data/s/one.key", "1");
  tree_.Write("data/s/two.key", "2");
  tree_.Write("data/s/three.txt", "3");
  // The order makes one.key the newest of the .key files and three.txt the newest overall, so
  // "*.key" and "t*" must give different answers.
  TouchInOrder({tree_.Path("data/s/two.key"), tree_.Path("data/s/one.key"), tree_.Path("data/s/three.txt")});
  struct Case {
    std::string pattern_path;
    std::string found;
  };
  // A path without a wildcard finds just that file, even though one.key is newer. No match and a
  // missing folder both give an empty string.
  const std::vector<Case> cases = {
      {tree_.Path("data/s/*.key"), tree_.Path("data/s/one.key")},
      {tree_.Path("data/s/t*"), tree_.Path("data/s/three.txt")},
      {tree_.Path("data/s/two.key"), tree_.Path("data/s/two.key")},
      {tree_.Path("data/s/*.pem"), ""},
      {tree_.Path("data/missing/*.key"), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern_path);
    EXPECT_EQ(LEX::Engine::FindNewestFile(c.pattern_path, tree_.pool()), c.found);
  }
}

TEST_F(EngineConfigTest, CredentialsFileFromOutsideStaysInTheDataFolder) {
  // Only the layout is filled in. The engine keeps a pointer to this object, so it is declared
  // first and outlives the engine.
  mrcp_engine_t host_engine{};
  host_engine.dir_layout = tree_.layout();
  LEX::Engine engine("Lex");
  engine.SetHostEngine(&host_engine);
  struct Case {
    std::string file;
    bool accepted;
    std::string resolved;
  };
  // What counts is where the path ends up: "a/../b.json" stays inside and is accepted, "a/../../x"
  // climbs out. An absolute path is refused even when it points into the data folder, as the last
  // row shows.
  const std::vector<Case> cases = {
      {"keys/a.json", true, tree_.Path("data/keys/a.json")},
      {"a/../b.json", true, tree_.Path("data/b.json")},
      {"../var/status/x", false, ""},
      {"a/../../x", false, ""},
      {"/etc/passwd", false, ""},
      {tree_.Path("data/a.json"), false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    LEX::ProfileDescriptor descriptor;
    descriptor.credentials_file = c.file;
    log_.Clear();
    EXPECT_EQ(engine.ValidateCredentialsFilePath(descriptor, tree_.pool()), c.accepted);
    // A refusal also empties the path, so a caller that ignores the result does not go on with the
    // rejected name.
    EXPECT_EQ(descriptor.credentials_file, c.resolved);
    // The message quotes the path as given, so the row's text is used; the descriptor has been
    // rewritten by now.
    EXPECT_EQ(log_.Count("Rejected Credentials File Outside Data Folder [" + c.file + "]"),
              c.accepted ? 0u : 1u);
  }
  // Without a data folder nothing is accepted.
  apt_dir_layout_t *empty = apt_dir_layout_create(tree_.pool());
  // The engine was attached before this swap, so the result depends on the layout being read from
  // the host engine at each call.
  host_engine.dir_layout = empty;
  LEX::ProfileDescriptor descriptor;
  descriptor.credentials_file = "keys/a.json";
  EXPECT_FALSE(engine.ValidateCredentialsFilePath(descriptor, tree_.pool()));
  EXPECT_EQ(descriptor.credentials_file, "");
}

// A host channel attribute is trusted like the configuration file: absolute paths stay, relative ones join
// the data folder, nothing is refused but for want of a data folder.
TEST_F(EngineConfigTest, CredentialsFileOfTheHostIsResolvedNotConfined) {
  mrcp_engine_t host_engine{};
  host_engine.dir_layout = tree_.layout();
  LEX::Engine engine("Lex");
  engine.SetHostEngine(&host_engine);
  // The last path climbs from data/ to its sibling shared/ and is accepted, where
  // ValidateCredentialsFilePath would refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/ovslex/keys.json", "/etc/ovslex/keys.json"},
      {"keys/a.json", tree_.Path("data/keys/a.json")},
      {"../shared/keys.json", tree_.Path("shared/keys.json")},
  };
  for (const auto &c : cases) {
    LEX::ProfileDescriptor descriptor;
    descriptor.credentials_file = c.first;
    EXPECT_TRUE(engine.ResolveHostCredentialsFilePath(descriptor, tree_.pool())) << c.first;
    EXPECT_EQ(descriptor.credentials_file, c.second);
  }
  // The log is not cleared between rows, so this covers all of them at once.
  EXPECT_EQ(log_.CountAt(APT_PRIO_WARNING), 0u);
  host_engine.dir_layout = apt_dir_layout_create(tree_.pool());
  LEX::ProfileDescriptor descriptor;
  descriptor.credentials_file = "keys/a.json";
  EXPECT_FALSE(engine.ResolveHostCredentialsFilePath(descriptor, tree_.pool()));
  // The path is emptied on failure here too, as in ValidateCredentialsFilePath.
  EXPECT_EQ(descriptor.credentials_file, "");
}

TEST(ParseBooleanStringTest, ExactlyTrueOrFalse) {
  struct Case {
    const char *text;
    bool parsed;
    bool value;  // starting from the opposite of what a match would give
  };
  // Refused rows give the value that must be left alone: "False" starts at true and has to stay
  // true. The accepted rows start from the opposite, so "true" has to turn false into true.
  const std::vector<Case> cases = {
      {"true", true, true},    {"false", true, false},  {"TRUE", false, false}, {"False", false, true},
      {" true", false, false}, {"true ", false, false}, {"1", false, false},    {"yes", false, false},
      {"", false, false},      {nullptr, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Start from the opposite of the expected outcome so an unwanted write shows.
    bool value = c.parsed ? !c.value : c.value;
    EXPECT_EQ(LEX::ParseBooleanString(c.text, value), c.parsed);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
