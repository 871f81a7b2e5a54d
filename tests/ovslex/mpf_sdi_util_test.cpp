// Detector parameters: defaults, the configuration loader (on elements from the real XML parser)
// and the name functions.
#include "mpf_sdi_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using orv_test::CfgLogCapture;
using orv_test::CfgXml;

// Goes through the real initialiser, so tests that start here follow any change to the built-in
// defaults. The struct comes back by value, and a test can alter its copy without touching
// another's.
mpf_sdi_params_t Defaults() {
  mpf_sdi_params_t params;
  mpf_sdi_params_init(&params);
  return params;
}

// Wraps the attributes in a single empty element, parses it and runs the loader on a copy of
// params; the caller must use the returned struct, as its own argument stays unchanged. The
// default argument is evaluated on each call, so values from one load don't leak into the next.
// The checks are EXPECT because the ASSERT macros need a function that returns void.
mpf_sdi_params_t Load(CfgXml &xml, const std::string &attributes, mpf_sdi_params_t params = Defaults()) {
  const apr_xml_elem *element = xml.Parse("<speech-dtmf-input-detector " + attributes + "/>");
  EXPECT_NE(element, nullptr) << attributes;
  EXPECT_TRUE(mpf_sdi_params_load(&params, element, xml.pool()));
  return params;
}

// Keeps only the warning lines, in logged order, because the loader also writes a debug line for
// the attributes it reads and those would upset the comparisons.
std::vector<std::string> Warnings(const CfgLogCapture &log) {
  std::vector<std::string> out;
  for (const auto &line : log.Lines()) {
    if (line.priority == APT_PRIO_WARNING) out.push_back(line.message);
  }
  return out;
}

TEST(MpfSdiParams, ElementWithoutAttributesKeepsEveryDefault) {
  CfgXml xml;
  CfgLogCapture log;
  mpf_sdi_params_t params;
  // Fills the struct with a nonzero pattern first. A field the initialiser forgot would then hold
  // a large odd number, whereas on a zeroed stack a missed dtmf_length would still pass as 0.
  std::memset(&params, 0x5a, sizeof(params));
  mpf_sdi_params_init(&params);
  // Passing params explicitly matters here: without the third argument Load would start from
  // Defaults() and the filled struct would go untested.
  params = Load(xml, "", params);
  EXPECT_EQ(params.mode, MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF);
  EXPECT_EQ(params.vad_mode, 2u);
  EXPECT_EQ(params.speech_start_timeout, 300u);
  EXPECT_EQ(params.speech_complete_timeout, 1000u);
  EXPECT_EQ(params.speech_incomplete_timeout, 3000u);
  EXPECT_EQ(params.noinput_timeout, 10000u);
  EXPECT_EQ(params.input_timeout, 20000u);
  EXPECT_EQ(params.dtmf_interdigit_timeout, 5000u);
  EXPECT_EQ(params.dtmf_term_timeout, 5000u);
  EXPECT_EQ(params.dtmf_term_char, '\0');
  EXPECT_EQ(params.dtmf_length, 0u);
  EXPECT_EQ(params.dtmf_min_length, 0u);
  EXPECT_EQ(params.dtmf_max_length, 0u);
  EXPECT_EQ(params.normalize_input, TRUE);
  EXPECT_EQ(params.speech_leading_silence, 50u);
  EXPECT_EQ(params.speech_trailing_silence, 50u);
  EXPECT_EQ(params.speech_output_period, 80u);
  EXPECT_TRUE(Warnings(log).empty());
}

// Every integer attribute lands in its own field: distinct values catch a field mixed up.
TEST(MpfSdiParams, IntegerAttributesFillTheirFields) {
  CfgXml xml;
  CfgLogCapture log;
  // The values also differ from the defaults, so an attribute that is ignored fails too. vad-mode
  // can't join the 101 to 113 series because it must lie in 0..3; it uses 1, as the default is 2.
  // The output period stays above its floor of 10, so it isn't raised.
  const mpf_sdi_params_t p =
      Load(xml,
           "speech-start-timeout='101' speech-complete-timeout='102' "
           "speech-incomplete-timeout='103' noinput-timeout='104' input-timeout='105' "
           "dtmf-interdigit-timeout='106' dtmf-term-timeout='107' dtmf-max-length='108' "
           "dtmf-min-length='109' dtmf-length='110' speech-leading-silence='111' "
           "speech-trailing-silence='112' speech-output-period='113' vad-mode='1'");
  EXPECT_EQ(p.speech_start_timeout, 101u);
  EXPECT_EQ(p.speech_complete_timeout, 102u);
  EXPECT_EQ(p.speech_incomplete_timeout, 103u);
  EXPECT_EQ(p.noinput_timeout, 104u);
  EXPECT_EQ(p.input_timeout, 105u);
  EXPECT_EQ(p.dtmf_interdigit_timeout, 106u);
  EXPECT_EQ(p.dtmf_term_timeout, 107u);
  EXPECT_EQ(p.dtmf_max_length, 108u);
  EXPECT_EQ(p.dtmf_min_length, 109u);
  EXPECT_EQ(p.dtmf_length, 110u);
  EXPECT_EQ(p.speech_leading_silence, 111u);
  EXPECT_EQ(p.speech_trailing_silence, 112u);
  EXPECT_EQ(p.speech_output_period, 113u);
  EXPECT_EQ(p.vad_mode, 1u);
  EXPECT_TRUE(Warnings(log).empty());
}

// The pointer to member lets one loop check a different field in each row. It fits only uint64_t
// fields, so mode, the terminator character and the boolean need another kind of case.
struct ValueCase {
  const char *attributes;
  uint64_t mpf_sdi_params_t::*field;
  uint64_t expected;
};

// Leading spaces and a plus sign are accepted, and reading stops at the first character that isn't
// a digit: '1500ms' gives 1500 and 'ms' gives 0. '-1' wraps round to UINT64_MAX. None of these
// warns. The upper-case row shows that attribute names match regardless of case.
TEST(MpfSdiParams, IntegersReadLikeTheCConversion) {
  const ValueCase cases[] = {
      {"speech-complete-timeout='1500ms'", &mpf_sdi_params_t::speech_complete_timeout, 1500},
      {"speech-complete-timeout='ms'", &mpf_sdi_params_t::speech_complete_timeout, 0},
      {"noinput-timeout='  +250'", &mpf_sdi_params_t::noinput_timeout, 250},
      {"input-timeout='-1'", &mpf_sdi_params_t::input_timeout, UINT64_MAX},
      {"dtmf-length='4 digits'", &mpf_sdi_params_t::dtmf_length, 4},
      {"NOINPUT-TIMEOUT='7'", &mpf_sdi_params_t::noinput_timeout, 7},
  };
  for (const auto &c : cases) {
    // A new parser and log for each row keep one row's messages out of the next row's check.
    CfgXml xml;
    CfgLogCapture log;
    const mpf_sdi_params_t p = Load(xml, c.attributes);
    EXPECT_EQ(p.*c.field, c.expected) << c.attributes;
    EXPECT_TRUE(Warnings(log).empty()) << c.attributes;
  }
}

// The list holds all warnings expected for the row, and an empty list means there must be none.
// The check is a plain function pointer, so the lambdas in the table can't capture anything.
struct WarningCase {
  const char *attributes;
  std::vector<std::string> warnings;
  void (*check)(const mpf_sdi_params_t &);
};

// What remains after a bad value depends on the attribute. An unknown input-mode or boolean keeps
// the earlier value, a vad-mode outside 0..3 ends as 0 and not as the default 2, and an output
// period of 5 is raised to 10. Names and words must match in full: input-mode2 is reported as
// unknown while input-mode beside it still applies. Only the first character of dtmf-term-char
// counts, so '#*' gives '#'.
TEST(MpfSdiParams, RejectedValuesWarnAndKeepThePreviousValue) {
  const WarningCase cases[] = {
      {"INPUT-MODE='Speech'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.mode, MPF_SDI_MODE_SPEECH); }},
      {"input-mode='DTMF'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.mode, MPF_SDI_MODE_DTMF); }},
      {"input-mode='none'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.mode, MPF_SDI_MODE_NONE); }},
      {"input-mode='speech' input-mode2='x'",
       {"Unknown SDI Attribute <input-mode2>"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.mode, MPF_SDI_MODE_SPEECH); }},
      {"input-mode='speech-only'",
       {"Unexpected Value <speech-only> for SDI Attribute <input-mode>"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.mode, MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF); }},
      {"vad-mode='7'",
       {"Inapropriate Vad Mode [7], Allowed Range [0..3]"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.vad_mode, 0u); }},
      {"vad-mode='-1'",
       {"Inapropriate Vad Mode [-1], Allowed Range [0..3]"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.vad_mode, 0u); }},
      {"vad-mode='3'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.vad_mode, 3u); }},
      {"dtmf-term-char='#*'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.dtmf_term_char, '#'); }},
      {"dtmf-term-char=''", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.dtmf_term_char, '\0'); }},
      {"normalize-input='FALSE'", {}, [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.normalize_input, FALSE); }},
      {"normalize-input='false' normalize-input-x='1'",
       {"Unknown SDI Attribute <normalize-input-x>"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.normalize_input, FALSE); }},
      {"normalize-input='yes'",
       {"Unexpected Value <yes> for Boolean Attribute <normalize-input>"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.normalize_input, TRUE); }},
      {"speech-output-period='5'",
       {"Speech Output Period [5 ms] Below 10 ms, Raised to 10 ms for SDI Attribute <speech-output-period>"},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.speech_output_period, 10u); }},
      {"speech-output-period='10'",
       {},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.speech_output_period, 10u); }},
      {"speech-leading-silence='0'",
       {},
       [](const mpf_sdi_params_t &p) { EXPECT_EQ(p.speech_leading_silence, 0u); }},
  };
  for (const auto &c : cases) {
    CfgXml xml;
    CfgLogCapture log;
    const mpf_sdi_params_t p = Load(xml, c.attributes);
    // Comparing whole lists catches an extra, missing or reordered warning as well as changed
    // text.
    EXPECT_EQ(Warnings(log), c.warnings) << c.attributes;
    c.check(p);
  }
}

// The default is TRUE, so only a start from FALSE can tell a value that was kept from one that was
// reset to the default.
TEST(MpfSdiParams, BadBooleanKeepsAnEarlierFalse) {
  CfgXml xml;
  CfgLogCapture log;
  mpf_sdi_params_t p = Defaults();
  p.normalize_input = FALSE;
  p = Load(xml, "normalize-input='on'", p);
  EXPECT_EQ(p.normalize_input, FALSE);
}

// The attributes are written in an order unlike that of the fields, and the full list is compared,
// so any further debug line from the loader would fail the test.
TEST(MpfSdiParams, AttributesAreLoggedInDocumentOrder) {
  CfgXml xml;
  CfgLogCapture log;
  Load(xml, "vad-mode='1' input-mode='dtmf' noinput-timeout='5'");
  std::vector<std::string> debug;
  for (const auto &line : log.Lines()) {
    if (line.priority == APT_PRIO_DEBUG) debug.push_back(line.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"Load SDI Attribute: vad-mode = 1",
                                             "Load SDI Attribute: input-mode = dtmf",
                                             "Load SDI Attribute: noinput-timeout = 5"}));
}

// Calls the loader directly because Load would always supply an element. With no element, the pool
// may be null as well, and the call succeeds with the defaults left in place.
TEST(MpfSdiParams, MissingElementIsAccepted) {
  mpf_sdi_params_t p = Defaults();
  EXPECT_TRUE(mpf_sdi_params_load(&p, nullptr, nullptr));
  EXPECT_EQ(p.speech_output_period, 80u);
}

// The casts reach values without an enumerator of their own. For the mode, 3 is both bits set and
// yields a joined name; for the state, 3 lies past the last one and yields UNKNOWN, as does -1 for
// the cause.
TEST(MpfSdiNames, EveryValueHasItsName) {
  EXPECT_STREQ(mpf_sdi_mode_str(MPF_SDI_MODE_NONE), "NONE");
  EXPECT_STREQ(mpf_sdi_mode_str(MPF_SDI_MODE_SPEECH), "SPEECH");
  EXPECT_STREQ(mpf_sdi_mode_str(MPF_SDI_MODE_DTMF), "DTMF");
  EXPECT_STREQ(mpf_sdi_mode_str(static_cast<mpf_sdi_mode_e>(3)), "SPEECH|DTMF");
  EXPECT_STREQ(mpf_sdi_state_str(MPF_SDI_STATE_NO_INPUT), "NO-INPUT");
  EXPECT_STREQ(mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), "IN-PROGRESS");
  EXPECT_STREQ(mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE), "COMPLETE");
  EXPECT_STREQ(mpf_sdi_state_str(static_cast<mpf_sdi_state_e>(3)), "UNKNOWN");
  EXPECT_STREQ(mpf_sdi_completion_cause_str(MPF_SDI_COMPLETION_CAUSE_SUCCESS), "success");
  EXPECT_STREQ(mpf_sdi_completion_cause_str(MPF_SDI_COMPLETION_CAUSE_TIMEDOUT), "timedout");
  EXPECT_STREQ(mpf_sdi_completion_cause_str(MPF_SDI_COMPLETION_CAUSE_STOPPED), "stopped");
  EXPECT_STREQ(mpf_sdi_completion_cause_str(static_cast<mpf_sdi_completion_cause_e>(-1)), "UNKNOWN");
}

}  // namespace
