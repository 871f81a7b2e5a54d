/*
 * Checks how recognition detail records are filled, reset, written as JSON, named and pruned.
 * SpeechDetails builds one populated record and the tests change a few members of it, so a
 * difference in the output comes from that change. SaveAndParse writes a record to the fixture's
 * temporary folder, reads it back and parses it, which covers text layout and JSON validity
 * together. Tests that need a manager build it from the fixture's settings after adjusting them,
 * then go through composing a name, composing a path, saving and registering. Refusals are checked
 * through both the return value and the captured log.
 */
#include "OvsRdrManager.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OvsUtteranceManager.h"
#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"
#include "support/TestUtil.h"

namespace {

using LEX::RdrManager;
using Details = LEX::RdrManager::RecognitionDetails;
using nlohmann::json;

// The 123456 microseconds past the full second show that the offsets are taken from the exact
// start, while the printed datetime drops the fraction.
constexpr apr_time_t kStart = apr_time_from_sec(1700000000) + 123456;

using orv_test::ReadFile;

// Splits at newlines and drops them. A final newline adds no empty element, so "a\nb\n" gives two
// lines, while an empty line in the middle is kept.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text without a final newline still yields its last line; start then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Local time, worked out here rather than by the code under test.
std::string LocalTime(apr_time_t t) {
  time_t seconds = static_cast<time_t>(apr_time_sec(t));
  struct tm tm;
  // The result depends on the time zone of the process, so the expected text has to be computed at
  // run time and cannot be a literal.
  localtime_r(&seconds, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A speech recognition as the channel fills it.
Details SpeechDetails() {
  Details d;
  d.enabled = true;
  d.mrcp_version = MRCP_VERSION_2;
  d.sampling_rate = 8000;
  d.settings.language = "en-US";
  d.settings.max_alternatives = 3;
  d.settings.bot_name = "OrderBot";
  d.settings.alias = "live";
  // The record prints the later times as whole milliseconds after this one: kStart + 250000
  // microseconds becomes "250 ms" and kStart + 1830999 becomes "1830 ms".
  d.start_time = kStart;
  d.start_of_input_time = kStart + 250000;
  d.end_of_input_time = kStart + 1830999;  // rounds toward zero
  d.completion_time = kStart + 2400000;
  d.input_stats.cause = MPF_SDI_COMPLETION_CAUSE_SUCCESS;
  // Duration and size agree for 16-bit samples at 8000 Hz: 1800 ms at 16 bytes per millisecond is
  // 28800 bytes.
  d.input_stats.duration = 1800;
  d.input_stats.size = 28800;
  d.input_type = MPF_SDI_MODE_SPEECH;
  d.completion_cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  // The quotes inside the text force the writer to escape, which a plain transcript would not
  // show.
  d.transcript = "two \"large\" pizzas";
  d.confidence = 0.85f;
  return d;
}

// Gives each test its own APR pool, temporary folder, settings and log capture. record_folder is
// just a path at this point; the tests that write below it call LoadFileEntries first.
class OvsRdrManager : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    // A fatal failure here skips the test body, but TearDown still runs, so the pool it destroys
    // has to exist before this check.
    ASSERT_TRUE(tmp.ok());
    root = tmp.path();
    settings.record_folder = root + "/records";
    settings.max_file_age = 0;  // no timers: these tests have no processor
  }
  void TearDown() override {
    apr_pool_destroy(pool);
    apr_terminate();
  }
  // Saves |d| and parses what was written; every record must be valid JSON.
  json SaveAndParse(const Details &d, std::string *text = nullptr) {
    // The file name is the same on each call. A shorter record must fully replace a longer one, or
    // the leftover text would make the parse fail.
    const std::string path = root + "/record.json";
    EXPECT_TRUE(d.Save(path));
    const std::string written = ReadFile(path);
    if (text) *text = written;
    // With exceptions turned off, a parse error comes back as a discarded value. The check below
    // does not stop the caller, so callers assert is_object before they index into the result.
    json doc = json::parse(written, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << written;
    return doc;
  }

  apr_pool_t *pool = nullptr;
  orv_test::TempDir tmp{"ovslex-rdr"};
  std::string root;
  RdrManager::Settings settings;
  orv_test::CfgLogCapture log;
};

// Compares the raw text, because a parsed document would hide member order, indentation and the
// placing of commas.
TEST_F(OvsRdrManager, SpeechRecordLineByLine) {
  std::string text;
  const json doc = SaveAndParse(SpeechDetails(), &text);
  // The last member of each object, "size" in the input and "confidence" in the record, carries no
  // comma, and both closing braces share one line.
  const std::vector<std::string> expected = {
      R"({"recog-details-record": {)",
      R"(   "datetime": ")" + LocalTime(kStart) + R"(",)",
      R"(   "language": "en-US",)",
      R"(   "sampling-rate": "8000 Hz",)",
      R"(   "max-alternatives": 3,)",
      R"(   "bot-name": "OrderBot",)",
      R"(   "alias": "live",)",
      R"(   "input": {)",
      R"(      "type": "speech",)",
      R"(      "start-of-input-ts": "250 ms",)",
      R"(      "end-of-input-ts": "1830 ms",)",
      R"(      "end-of-input-cause": "success",)",
      R"(      "duration": "1800 ms",)",
      R"(      "size": "28800 bytes")",
      R"(   },)",
      R"(   "completion-cause": "success",)",
      R"(   "completion-ts": "2400 ms",)",
      R"(   "transcript": "two \"large\" pizzas",)",
      R"(   "confidence": "0.85")",
      R"(}})",
  };
  EXPECT_EQ(Lines(text), expected);
  // Lines drops the final newline, so its presence needs a check of its own.
  EXPECT_EQ(text.back(), '\n');
  const json &record = doc["recog-details-record"];
  EXPECT_EQ(record["transcript"], "two \"large\" pizzas");
  EXPECT_EQ(record["input"].size(), 6u);
}

// What traces the call with AWS follows the confidence, each member only when known, the last without a
// comma; a reset clears them.
TEST_F(OvsRdrManager, TraceMembersFollowTheConfidence) {
  // A plain function pointer is enough for change because the lambdas capture nothing; each one
  // edits a new record from SpeechDetails.
  struct Case {
    const char *what;
    void (*change)(Details &);
    std::vector<std::string> tail;  // the lines from "confidence" to before "}}"
  };
  const Case cases[] = {
      {"none known", [](Details &) {}, {R"(   "confidence": "0.85")"}},
      {"a recognition Lex answered",
       [](Details &d) {
         d.session_id = "s-1";
         d.lex_request_id = "5f1c0b1e-9f5e-4a57-9d2e-0c8b7f1c2a11";
         d.first_event_id = "s-1-c1";
         d.last_event_id = "s-1-a57";
       },
       {R"(   "confidence": "0.85",)", R"(   "session-id": "s-1",)",
        R"(   "lex-request-id": "5f1c0b1e-9f5e-4a57-9d2e-0c8b7f1c2a11",)",
        R"(   "first-event-id": "s-1-c1",)", R"(   "last-event-id": "s-1-a57")"}},
      {"a failure before Lex answered",
       [](Details &d) {
         d.session_id = "s-2";
         d.failure_reason = "NETWORK_ERROR: TLS certificate of [localhost] port [443] not accepted: \"x\"";
       },
       {R"(   "confidence": "0.85",)", R"(   "session-id": "s-2",)",
        R"(   "failure-reason": "NETWORK_ERROR: TLS certificate of [localhost] port [443] not accepted: \"x\"")"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Details d = SpeechDetails();
    c.change(d);
    std::string text;
    const json doc = SaveAndParse(d, &text);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> lines = Lines(text);
    // Guards the iterator arithmetic below: the tail plus the closing line must be there, or the
    // range would start before the first element.
    ASSERT_GE(lines.size(), c.tail.size() + 1);
    // Steps over the closing "}}" line. With a tail of five lines this takes the sixth-last to the
    // second-last line.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 1 - static_cast<long>(c.tail.size()), lines.end() - 1),
              c.tail);
    // Runs after the save, so the record on disk still holds the values. The clearing of
    // session_id is checked in ResetAndPartialReset.
    d.Reset();
    EXPECT_TRUE(d.lex_request_id.empty() && d.first_event_id.empty() && d.last_event_id.empty() &&
                d.failure_reason.empty());
  }
}

// Covers which members disappear or turn empty when their source value is missing, and that the
// rest keep their order.
TEST_F(OvsRdrManager, OptionalMembers) {
  struct Case {
    const char *what;
    void (*change)(Details &);
    std::vector<std::string> input_members;  // empty: no "input" object
    std::string completion_cause;
    std::string confidence;
  };
  const Case cases[] = {
      {"speech",
       [](Details &) {},
       {"type", "start-of-input-ts", "end-of-input-ts", "end-of-input-cause", "duration", "size"},
       "success",
       "0.85"},
      {"dtmf",
       [](Details &d) {
         // DTMF leaves out duration and size although the statistics still hold 1800 and 28800, so
         // the input type decides and not a zero value.
         d.input_type = MPF_SDI_MODE_DTMF;
         d.input_stats.cause = MPF_SDI_COMPLETION_CAUSE_TIMEDOUT;
         // A whole number is written without decimals, as "1" and not "1.0".
         d.confidence = 1.0f;
       },
       {"type", "start-of-input-ts", "end-of-input-ts", "end-of-input-cause"},
       "success",
       "1"},
      {"no input",
       [](Details &d) {
         // The whole "input" object goes, even though the input times and statistics are still
         // filled in.
         d.input_type = MPF_SDI_MODE_NONE;
         d.completion_cause = RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT;
       },
       {},
       "no-input-timeout",
       "0.85"},
      {"start of input 0, end of input before the start",
       [](Details &d) {
         // Both times lie before start_time and would give negative offsets, so neither timestamp
         // is written; the other input members stay.
         d.start_of_input_time = 0;
         d.end_of_input_time = kStart - 1;
       },
       {"type", "end-of-input-cause", "duration", "size"},
       "success",
       "0.85"},
      {"cause not decided",
       [](Details &d) { d.completion_cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN; },
       {"type", "start-of-input-ts", "end-of-input-ts", "end-of-input-cause", "duration", "size"},
       "",
       "0.85"},
      {"MRCPv1 cause name",
       [](Details &d) {
         d.mrcp_version = MRCP_VERSION_1;
         d.completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
       },
       {"type", "start-of-input-ts", "end-of-input-ts", "end-of-input-cause", "duration", "size"},
       "error",
       "0.85"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Details d = SpeechDetails();
    c.change(d);
    std::string text;
    const json doc = SaveAndParse(d, &text);
    ASSERT_TRUE(doc.is_object());
    const json &record = doc["recog-details-record"];
    // completion-cause is present in each case, as an empty string when undecided, so it can be
    // read without asking contains first.
    EXPECT_EQ(record["completion-cause"], c.completion_cause);
    EXPECT_EQ(record["confidence"], c.confidence);
    const std::vector<std::string> lines = Lines(text);
    if (c.input_members.empty()) {
      EXPECT_FALSE(record.contains("input"));
      ASSERT_GE(lines.size(), 8u);
      EXPECT_EQ(lines[6], R"(   "alias": "live",)");
      EXPECT_EQ(lines[7].rfind(R"(   "completion-cause": )", 0), 0u) << lines[7];
      continue;
    }
    ASSERT_TRUE(record.contains("input"));
    // Members in the order written, each on its own line.
    std::vector<std::string> members;
    for (const std::string &line : lines) {
      // Six spaces and a quote mark a nested member; record members have three spaces and do not
      // match. The name starts at index 7, so for "type" the closing quote is at 11 and the length
      // is 4.
      if (line.rfind("      \"", 0) == 0) members.push_back(line.substr(7, line.find('"', 7) - 7));
    }
    EXPECT_EQ(members, c.input_members);
    EXPECT_EQ(record["input"].size(), c.input_members.size());
    EXPECT_EQ(record["input"]["type"], d.input_type == MPF_SDI_MODE_DTMF ? "dtmf" : "speech");
  }
}

// Strings from outside go into several members. Control characters and quotes must come back
// unchanged, and malformed UTF-8 must come back as U+FFFD.
TEST_F(OvsRdrManager, RecordsStayValidJsonWhateverTheStringsHold) {
  struct Case {
    std::string text;
    std::string parsed;  // what a JSON reader gets back
  };
  // Each malformed byte is replaced on its own: the two bytes C0 AF give two replacement
  // characters and F4 90 80 80 gives four. Explicit lengths keep the embedded NUL in the test
  // strings.
  const Case cases[] = {
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {std::string("a\x01\x1f\n\r\t\b\f z", 10), std::string("a\x01\x1f\n\r\t\b\f z", 10)},
      {std::string("nul\0here", 8), std::string("nul\0here", 8)},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xc3", "cut \xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"too high \xf4\x90\x80\x80", "too high \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"}}, \"x\": {\"", "\"}}, \"x\": {\""},
  };
  for (const Case &c : cases) {
    // Dumps the parsed text and not the input, since dump throws on invalid UTF-8 with its default
    // settings.
    SCOPED_TRACE(json(c.parsed).dump());
    Details d = SpeechDetails();
    d.transcript = c.text;
    d.settings.bot_name = c.text;
    d.settings.alias = c.text;
    d.settings.language = c.text;
    const json doc = SaveAndParse(d);
    ASSERT_TRUE(doc.is_object());
    // The last case holds text that would close the record and open a second member "x" if its
    // quotes were not escaped; one top-level member shows that it stayed inside the string.
    ASSERT_EQ(doc.size(), 1u);
    const json &record = doc["recog-details-record"];
    EXPECT_EQ(record["transcript"], c.parsed);
    EXPECT_EQ(record["bot-name"], c.parsed);
    EXPECT_EQ(record["alias"], c.parsed);
    EXPECT_EQ(record["language"], c.parsed);
  }
}

TEST_F(OvsRdrManager, ResetAndPartialReset) {
  Details d = SpeechDetails();
  d.file_name = "ovslex-a-1.json";
  d.results_settings.format = LEX::ResultsSettings::FORMAT_JSON;
  d.profile.region = "eu-west-1";
  d.session_id = "s1";
  d.logging_tag = "t1";
  d.session_attributes = "{}";
  d.confidence_threshold = 0.7f;
  d.speech_input_started = d.dtmf_input_started = d.start_of_input_sent = true;
  d.input_complete = d.end_of_input_sent = d.input_stop_requested = d.start_input_timers = true;
  d.audio_bytes_sent = 28800;
  d.end_of_input_sent_time = kStart + 1900000;

  Details partial = d;
  // Clears the five times and leaves results, flags and settings alone.
  partial.PartialReset();
  EXPECT_EQ(partial.start_time, 0);
  EXPECT_EQ(partial.start_of_input_time, 0);
  EXPECT_EQ(partial.end_of_input_time, 0);
  EXPECT_EQ(partial.completion_time, 0);
  EXPECT_EQ(partial.end_of_input_sent_time, 0);
  // The input results stay.
  EXPECT_EQ(partial.transcript, d.transcript);
  EXPECT_EQ(partial.input_stats.size, 28800u);
  EXPECT_EQ(partial.input_type, MPF_SDI_MODE_SPEECH);
  EXPECT_EQ(partial.completion_cause, RECOGNIZER_COMPLETION_CAUSE_SUCCESS);
  EXPECT_TRUE(partial.input_complete);
  EXPECT_TRUE(partial.enabled);

  Details reset = d;
  reset.Reset();
  const Details fresh;
  // Runs the same checks on a reset record and a new one, so Reset has to lead back to the
  // constructed state.
  for (const Details *r : std::vector<const Details *>{&reset, &fresh}) {
    EXPECT_FALSE(r->enabled);
    EXPECT_EQ(r->file_name, "");
    EXPECT_EQ(r->mrcp_version, MRCP_VERSION_UNKNOWN);
    EXPECT_EQ(r->sampling_rate, 0u);
    EXPECT_EQ(r->start_time, 0);
    EXPECT_EQ(r->completion_time, 0);
    // SUCCESS is also the resting value, so this cause alone does not show that an input has
    // ended.
    EXPECT_EQ(r->input_stats.cause, MPF_SDI_COMPLETION_CAUSE_SUCCESS);
    EXPECT_EQ(r->input_stats.duration, 0u);
    EXPECT_EQ(r->input_stats.size, 0u);
    EXPECT_EQ(r->input_type, MPF_SDI_MODE_NONE);
    EXPECT_EQ(r->completion_cause, RECOGNIZER_COMPLETION_CAUSE_UNKNOWN);
    EXPECT_EQ(r->transcript, "");
    EXPECT_EQ(r->confidence, 0.0f);
    EXPECT_EQ(r->session_id, "");
    EXPECT_EQ(r->logging_tag, "");
    EXPECT_EQ(r->session_attributes, "");
    EXPECT_EQ(r->confidence_threshold, 0.0f);
    EXPECT_FALSE(r->speech_input_started || r->dtmf_input_started || r->start_of_input_sent);
    EXPECT_FALSE(r->input_complete || r->end_of_input_sent || r->input_stop_requested ||
                 r->start_input_timers);
    EXPECT_EQ(r->audio_bytes_sent, 0u);
    EXPECT_EQ(r->end_of_input_sent_time, 0);
  }
  // The settings copies are not touched.
  EXPECT_EQ(reset.settings.bot_name, "OrderBot");
  EXPECT_EQ(reset.results_settings.format, LEX::ResultsSettings::FORMAT_JSON);
  EXPECT_EQ(reset.profile.region, "eu-west-1");

  // A record saved right after a reset: no input, an empty cause and datetime.
  const json doc = SaveAndParse(fresh);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["recog-details-record"]["completion-cause"], "");
  // A start time of 0 gives an empty string, not a date in 1970.
  EXPECT_EQ(doc["recog-details-record"]["datetime"], "");
  EXPECT_FALSE(doc["recog-details-record"].contains("input"));
}

TEST_F(OvsRdrManager, SettingsBooleansDifferFromTheUtteranceManager) {
  orv_test::CfgXml xml;
  RdrManager::Settings rdr;
  // The attribute name PURGE-EXISTING is accepted in capitals, while the boolean values are taken
  // in lower case only. The number "12x" reads as its leading digits, 12.
  rdr.Load(xml.Parse(R"(<rdr-manager save-records="TRUE" PURGE-EXISTING="true" use-logging-tag="False"
      record-folder="recs" file-prefix="r-" file-ext=".rec" max-file-age="30" max-file-count="12x"
      log-level="WARNING" colour="blue"/>)"));
  EXPECT_FALSE(rdr.save_records);
  EXPECT_TRUE(rdr.purge_existing);
  EXPECT_FALSE(rdr.use_logging_tag);
  EXPECT_EQ(rdr.record_folder, "recs");
  EXPECT_EQ(rdr.file_prefix, "r-");
  EXPECT_EQ(rdr.file_ext, ".rec");
  EXPECT_EQ(rdr.max_file_age, 30u);
  EXPECT_EQ(rdr.max_file_count, 12u);
  EXPECT_EQ(rdr.log_level, OrvEdpf::LOG_LEVEL_WARNING);
  // The member is false either way for "False", so the warning is what shows that the value was
  // refused and not read.
  EXPECT_EQ(log.Count("Unexpected Value <TRUE> for Boolean Attribute <save-records>"), 1u);
  EXPECT_EQ(log.Count("Unexpected Value <False> for Boolean Attribute <use-logging-tag>"), 1u);
  EXPECT_EQ(log.Count("Unknown RDR Manager Attribute <colour>"), 1u);
  EXPECT_EQ(log.Count("Load RDR Manager Attribute: save-records = TRUE"), 1u);

  // Clearing first makes the warning count below cover the utterance manager alone, which takes
  // the same "TRUE" without complaint.
  log.Clear();
  LEX::UtteranceManager::Settings utt;
  utt.Load(xml.Parse(R"(<utterance-manager save-waveforms="TRUE"/>)"));
  EXPECT_TRUE(utt.save_waveforms);
  EXPECT_EQ(log.CountAt(APT_PRIO_WARNING), 0u);

  const RdrManager::Settings defaults;
  EXPECT_FALSE(defaults.save_records);
  EXPECT_EQ(defaults.file_prefix, "ovslex-");
  EXPECT_EQ(defaults.file_ext, ".json");
  EXPECT_EQ(defaults.max_file_age, 60u);
  EXPECT_EQ(defaults.max_file_count, 100u);
}

TEST_F(OvsRdrManager, NamesPathsAndRegistration) {
  struct Case {
    bool use_tag;
    const char *tag;
    const char *expected;
  };
  // A name is prefix, id, number, optional tag and extension. The third case shows that an empty
  // tag adds no trailing dash even when tags are on.
  for (const Case &c : {Case{false, "t1", "ovslex-abc-7.json"}, Case{true, "t1", "ovslex-abc-7-t1.json"},
                        Case{true, "", "ovslex-abc-7.json"}}) {
    settings.use_logging_tag = c.use_tag;
    RdrManager manager(settings);
    std::string name;
    ASSERT_TRUE(manager.ComposeName(name, "abc", 7, c.tag, pool));
    EXPECT_EQ(name, c.expected);
  }

  // Hostile names are refused and nothing is written outside the folder.
  settings.use_logging_tag = true;
  // With no prefix the id comes first, so "/tmp/abs" yields a name that looks like an absolute
  // path.
  settings.file_prefix = "";
  RdrManager hostile(settings);
  ASSERT_TRUE(hostile.LoadFileEntries());
  for (const std::string &tag :
       {std::string("../../../tmp/escape"), std::string("a/b"), std::string("x\0/..", 5)}) {
    for (const std::string &id : {std::string("abc"), std::string("/tmp/abs"), std::string("..")}) {
      std::string name, path;
      // Composing a name succeeds with such parts; the refusal comes from ComposePath, which must
      // therefore run before a file is opened.
      ASSERT_TRUE(hostile.ComposeName(name, id, 1, tag, pool));
      SCOPED_TRACE(name);
      log.Clear();
      EXPECT_FALSE(hostile.ComposePath(path, name, pool));
      // The log line holds the name up to its first NUL.
      // NOLINTNEXTLINE(readability-redundant-string-cstr)
      EXPECT_EQ(log.Count("Failed to Compose RDR File Path for [" + std::string(name.c_str()) + "]"), 1u);
    }
  }

  // The channel's sequence: compose, save, register; the count limit keeps the newest two.
  settings.file_prefix = "ovslex-";
  // With a limit of two, registering the third record removes the first one's file from disk,
  // which the access checks below confirm.
  settings.max_file_count = 2;
  RdrManager manager(settings);
  ASSERT_TRUE(manager.LoadFileEntries());
  std::vector<std::string> paths;
  for (uint64_t id = 1; id <= 3; ++id) {
    Details d = SpeechDetails();
    ASSERT_TRUE(manager.ComposeName(d.file_name, "chan", id, "", pool));
    std::string path;
    ASSERT_TRUE(manager.ComposePath(path, d.file_name, pool));
    ASSERT_TRUE(d.Save(path));
    ASSERT_TRUE(manager.AddFileEntry(d.file_name, apr_time_now()));
    paths.push_back(path);
    EXPECT_FALSE(json::parse(ReadFile(path), nullptr, false).is_discarded());
  }
  EXPECT_NE(access(paths[0].c_str(), F_OK), 0);
  EXPECT_EQ(access(paths[1].c_str(), F_OK), 0);
  EXPECT_EQ(access(paths[2].c_str(), F_OK), 0);
  EXPECT_EQ(paths[2], root + "/records/ovslex-chan-3.json");

  log.Clear();
  // Save does not create folders: a missing one makes it return false and log the full path.
  EXPECT_FALSE(SpeechDetails().Save(root + "/missing/ovslex-x-1.json"));
  EXPECT_EQ(log.Count("Failed to Open RDR File " + root + "/missing/ovslex-x-1.json"), 1u);
}

}  // namespace
