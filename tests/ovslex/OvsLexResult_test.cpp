// The RECOGNITION-COMPLETE body: exact NLSML documents for each layout, the bare JSON, the grammar that
// is named, and the quoting helpers. Documents are read back with the APR XML parser to check that the
// instance decodes to the JSON that went in.
#include "OvsLexResult.h"

#include <apr_xml.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "OvsPbXmlGenerator.h"
#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using LEX::GrammarRef;
using LEX::PbXmlGenerator;
using LEX::RecogResultComposer;
using LEX::RecogResultInput;
using LEX::ResultsSettings;

// What Lex sent for one turn; the text response holds every character XML quoting touches.
constexpr char kIntentJson[] =
    R"({"inputMode":"Speech","interpretations":[{"nluConfidence":{"score":0.91},"intent":{"name":"BookHotel",)"
    R"("slots":{"City":{"value":{"interpretedValue":"Paris"}}}}}],"sessionId":"ch1"})";
// The content string supplies the ampersand, apostrophe and angle brackets, and the JSON syntax
// supplies the double quotes. A raw line feed, which quoting also changes, does not occur here;
// the "input_text_quoted" case and the quoting test below cover it.
constexpr char kTextJson[] =
    R"({"messages":[{"content":"Paris & Rome, it's <ok>","contentType":"PlainText"}]})";

// The result JSON for the transcript "book paris", as written and as XML element text.
const std::string kJson = std::string(R"({"transcript":"book paris","intentResult":)") + kIntentJson +
                          R"(,"textResponse":)" + kTextJson + "}";
// Written out by hand instead of being computed with QuoteXmlElementText, so an error in that
// helper shows up as a mismatch. It has to change together with the two JSON constants above,
// member order included.
const std::string kQuoted =
    "{&quot;transcript&quot;:&quot;book paris&quot;,&quot;intentResult&quot;:{&quot;inputMode&quot;:&quot;"
    "Speech&quot;,&quot;interpretations&quot;:[{&quot;nluConfidence&quot;:{&quot;score&quot;:0.91},&quot;"
    "intent&quot;:{&quot;name&quot;:&quot;BookHotel&quot;,&quot;slots&quot;:{&quot;City&quot;:{&quot;value"
    "&quot;:{&quot;interpretedValue&quot;:&quot;Paris&quot;}}}}}],&quot;sessionId&quot;:&quot;ch1&quot;},&"
    "quot;"
    "textResponse&quot;:{&quot;messages&quot;:[{&quot;content&quot;:&quot;Paris &amp; Rome, it&apos;s &lt;ok"
    "&gt;&quot;,&quot;contentType&quot;:&quot;PlainText&quot;}]}}";

// Selects which grammar pointers Fixture::Input sets. kSessionSpeech also fills the speech slot,
// but with the session grammar in place of the builtin one.
enum Grammars { kSpeechOnly, kDtmfOnly, kBoth, kNone, kSessionSpeech };

// Owns the events and grammars that the RecogResultInput from Input() points to. A Fixture must
// therefore outlive the input and every composer call made with it, which is why each test keeps
// it as a local declared before the input.
class Fixture {
 public:
  Fixture() {
    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // parse failure is recorded here and the test still runs on.
    EXPECT_TRUE(OrvAws::Lex::FromJsonText(kIntentJson, intent));
    EXPECT_TRUE(OrvAws::Lex::FromJsonText(kTextJson, text));
    // A builtin grammar is named from type plus name, with the slash already part of type:
    // "speech/" and "transcribe" give "builtin:speech/transcribe". The id is filled with a marker
    // that would show up in the exact comparison if it were used.
    speech.ref_type = GrammarRef::RefType::Builtin;
    speech.category = GrammarRef::Category::Speech;
    speech.type = "speech/";
    speech.name = "transcribe";
    speech.id = "unused-id";
    dtmf.ref_type = GrammarRef::RefType::Builtin;
    dtmf.category = GrammarRef::Category::Dtmf;
    dtmf.type = "dtmf/";
    dtmf.name = "digits";
    // A session grammar is named by its id alone, giving "session:menu-1". Here type and name are
    // the markers that must not appear in the document.
    session.ref_type = GrammarRef::RefType::Session;
    session.category = GrammarRef::Category::Speech;
    session.id = "menu-1";
    session.type = "speech/";
    session.name = "ignored";
  }

  // Gives a speech turn with both Lex events set; tests then override only the fields they are
  // about. The result settings and the confidence stay at their defaults, so a test that depends
  // on one of them has to set it.
  RecogResultInput Input(Grammars grammars) const {
    RecogResultInput in;
    in.channel_id = "ch-7";
    in.transcript = "book paris";
    in.intent_result = &intent;
    in.text_response = &text;
    in.input_type = MPF_SDI_MODE_SPEECH;
    in.input_text = "book paris";
    // kNone matches none of these conditions, so both grammar pointers keep their default, which
    // the tests expect to count as no active grammar.
    if (grammars == kSpeechOnly || grammars == kBoth) in.speech_grammar = &speech;
    if (grammars == kSessionSpeech) in.speech_grammar = &session;
    if (grammars == kDtmfOnly || grammars == kBoth) in.dtmf_grammar = &dtmf;
    return in;
  }

  OrvAws::Lex::IntentResultEvent intent;
  OrvAws::Lex::TextResponseEvent text;
  GrammarRef speech, dtmf, session;
};

// APR keeps element text as a linked list, and the parser may deliver one text in several pieces,
// for instance around an entity. Joining them all is what makes quoted text comparable; a header
// with no pieces gives an empty string.
std::string CdataText(const apr_text_header &header) {
  std::string out;
  for (const apr_text *t = header.first; t; t = t->next) out += t->text;
  return out;
}

// Returns the first direct child with that name, or null. A null parent is accepted so that calls
// can be nested: if "interpretation" is missing, the lookup of "instance" inside it also yields
// null instead of crashing.
const apr_xml_elem *Child(const apr_xml_elem *parent, const std::string &name) {
  for (const apr_xml_elem *e = parent ? parent->first_child : nullptr; e; e = e->next)
    if (name == e->name) return e;
  return nullptr;
}

// One composed document and the settings that lead to it. The label becomes part of the test name,
// so it must be unique in the suite and use only letters, digits and underscores.
struct DocCase {
  const char *label;
  int indent;
  bool swi;
  ResultsSettings::ConfidenceFormat confidence_format;
  float confidence;
  Grammars grammars;
  mpf_sdi_mode_e input_type;
  const char *input_text;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DocCase. Failure messages then show the label instead of a dump of the struct.
void PrintTo(const DocCase &c, std::ostream *os) {
  *os << c.label;
}

class NlsmlResultTest : public ::testing::TestWithParam<DocCase> {};

// Checks each document twice: byte for byte against the expected text, which pins layout, quoting
// and member order, and then through an XML parser, which proves that a reader gets back the same
// JSON and input text.
TEST_P(NlsmlResultTest, ComposesExactDocumentThatDecodesToTheJson) {
  const DocCase &c = GetParam();
  Fixture f;
  RecogResultInput in = f.Input(c.grammars);
  in.results.indent = c.indent;
  in.results.tag_format_swi = c.swi;
  // Confidence 0.8567 shows the difference between the formats: MRCPv1 scales it to 85.67 and cuts
  // it to 85, while MRCPv2 writes 0.857. With AUTO these cases use only 1.0, which is written as
  // "1".
  in.results.confidence_format = c.confidence_format;
  in.confidence = c.confidence;
  // The input type decides which grammar is named. DTMF input takes the DTMF grammar; with no
  // input yet, the speech grammar is preferred and the DTMF grammar is used only when it stands
  // alone. The mode attribute still reads "speech" in that last case.
  in.input_type = c.input_type;
  in.input_text = c.input_text;

  std::string content_type, body;
  // Preset to something other than success, so that a composer that overwrote the caller's cause
  // would be caught by the check below.
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_NO_MATCH;
  ASSERT_TRUE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  EXPECT_EQ("application/x-nlsml", content_type);
  EXPECT_EQ(c.expected, body);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, cause);

  orv_test::CfgXml xml;
  const apr_xml_elem *root = xml.Parse(body);
  // Child() tolerates a null root but the name check that follows does not, so the test has to
  // stop here when the body does not parse.
  ASSERT_NE(nullptr, root) << body;
  EXPECT_STREQ("result", root->name);
  const apr_xml_elem *instance = Child(Child(root, "interpretation"), "instance");
  ASSERT_NE(nullptr, instance);
  // Looked up in both layouts, so the plain layout is also shown not to contain the element.
  const apr_xml_elem *meaning = Child(instance, "SWI_meaning");
  EXPECT_EQ(c.swi, meaning != nullptr);
  // Without SWI the JSON is the text of the instance element itself. In the indented layouts that
  // text also carries line breaks or spaces around the JSON, which the JSON parser skips.
  std::string decoded = CdataText(c.swi ? meaning->first_cdata : instance->first_cdata);
  // With exceptions turned off, bad JSON becomes a discarded value, which compares unequal and
  // fails the test normally. This comparison ignores member order, as nlohmann::json sorts its
  // keys; the exact comparison above covers order.
  EXPECT_EQ(nlohmann::json::parse(kJson), nlohmann::json::parse(decoded, nullptr, false));
  const apr_xml_elem *input = Child(Child(root, "interpretation"), "input");
  ASSERT_NE(nullptr, input);
  std::string expected_input = c.input_text;
  // Quoting writes a line feed as a space and that cannot be undone by the reader, so "rock\n&
  // roll" is expected back as "rock & roll".
  for (char &ch : expected_input) ch = ch == '\n' ? ' ' : ch;
  EXPECT_EQ(expected_input, CdataText(input->first_cdata));
}

// Indentation grows with the indent setting n: interpretation sits at n spaces, instance and input
// at 2n, and SWI_meaning at 4n, so indent 3 gives 3, 6 and 12. Indent 0 also drops every line
// break. The spaces before a closing SWI_meaning or instance tag come right after the JSON, with
// no line break between them.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NlsmlResultTest,
    ::testing::Values(
        DocCase{"indent0", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        DocCase{"indent0_swi", 0, true, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\"><instance><SWI_meaning>" +
                    kQuoted +
                    "</SWI_meaning></instance><input mode=\"speech\">book paris</input></interpretation>"
                    "</result>"},
        // Without SWI the JSON starts its own line and the closing tag follows it directly.
        DocCase{"indent2", 2, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\">\n    <instance>\n" +
                    kQuoted +
                    "    </instance>\n    <input mode=\"speech\">book paris</input>\n  </interpretation>\n"
                    "</result>"},
        DocCase{"indent2_swi", 2, true, ResultsSettings::CONFIDENCE_FORMAT_MRCPV2, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\">\n    <instance>\n        <SWI_meaning>" +
                    kQuoted +
                    "        </SWI_meaning>\n    </instance>\n    <input mode=\"speech\">book paris</input>\n"
                    "  </interpretation>\n</result>"},
        DocCase{"indent3_swi", 3, true, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?>\n<result>\n   <interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\">\n      <instance>\n            <SWI_meaning>" +
                    kQuoted +
                    "            </SWI_meaning>\n      </instance>\n      <input mode=\"speech\">book paris"
                    "</input>\n   </interpretation>\n</result>"},
        DocCase{"mrcpv1", 0, false, ResultsSettings::CONFIDENCE_FORMAT_MRCPV1, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"100\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        DocCase{"mrcpv1_fraction_truncated", 0, false, ResultsSettings::CONFIDENCE_FORMAT_MRCPV1, 0.8567f,
                kSpeechOnly, MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"85\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        DocCase{"mrcpv2_three_digits", 0, false, ResultsSettings::CONFIDENCE_FORMAT_MRCPV2, 0.8567f,
                kSpeechOnly, MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"0.857\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        // DTMF input names the DTMF grammar even when a speech grammar is active too.
        DocCase{"dtmf", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kBoth, MPF_SDI_MODE_DTMF,
                "1234",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:dtmf/digits\" "
                "confidence=\"1\"><instance>" +
                    kQuoted + "</instance><input mode=\"dtmf\">1234</input></interpretation></result>"},
        DocCase{"dtmf_grammar_before_any_input", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f,
                kDtmfOnly, MPF_SDI_MODE_NONE, "",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:dtmf/digits\" "
                "confidence=\"1\"><instance>" +
                    kQuoted + "</instance><input mode=\"speech\"></input></interpretation></result>"},
        // Nothing detected with both active: the speech grammar is named.
        DocCase{"no_input_both_grammars", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kBoth,
                MPF_SDI_MODE_NONE, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        DocCase{"session_grammar", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSessionSpeech,
                MPF_SDI_MODE_SPEECH, "book paris",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"session:menu-1\" "
                "confidence=\"1\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">book paris</input></interpretation></result>"},
        DocCase{"input_text_quoted", 0, false, ResultsSettings::CONFIDENCE_FORMAT_AUTO, 1.0f, kSpeechOnly,
                MPF_SDI_MODE_SPEECH, "rock\n& roll",
                "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" "
                "confidence=\"1\"><instance>" +
                    kQuoted +
                    "</instance><input mode=\"speech\">rock &amp; roll</input></interpretation></result>"}),
    [](const ::testing::TestParamInfo<DocCase> &param_info) { return std::string(param_info.param.label); });

// Pairs an input type with grammars that cannot serve it, so no grammar can be named in the
// result.
struct NoGrammarCase {
  const char *label;
  Grammars grammars;
  mpf_sdi_mode_e input_type;
};

class NoActiveGrammarResultTest : public ::testing::TestWithParam<NoGrammarCase> {};

// Pins the failure contract: the composer returns false, logs one warning, and leaves content
// type, body and cause as the caller had them. The preset strings make any partial write visible.
TEST_P(NoActiveGrammarResultTest, WarnsAndLeavesTheResultEmpty) {
  Fixture f;
  RecogResultInput in = f.Input(GetParam().grammars);
  in.input_type = GetParam().input_type;
  in.results.indent = 2;
  orv_test::CfgLogCapture log;
  std::string content_type = "unchanged/type", body = "unchanged body";
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  EXPECT_FALSE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  EXPECT_EQ("unchanged/type", content_type);
  EXPECT_EQ("unchanged body", body);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, cause);
  // Counted before the second composer call below, which may log again. The id in the message is
  // the channel_id from the input, "ch-7", followed by "@lex".
  EXPECT_EQ(1u, log.Count("No Active Grammar <ch-7@lex>"));
  EXPECT_EQ(1u, log.CountAt(APT_PRIO_WARNING));

  // The interpretation alone writes nothing either.
  std::ostringstream s;
  // The grammar has to be settled before anything is streamed; otherwise a caller would be left
  // with an unfinished element in its output.
  EXPECT_FALSE(RecogResultComposer(in).ComposeInterpretation(s, 1, cause));
  EXPECT_EQ("", s.str());
}

// Once input has been detected there is no fallback to the other kind of grammar. That differs
// from the "dtmf_grammar_before_any_input" case above, where a lone DTMF grammar is accepted
// because nothing was detected.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoActiveGrammarResultTest,
    ::testing::Values(NoGrammarCase{"dtmf_input_speech_grammar", kSpeechOnly, MPF_SDI_MODE_DTMF},
                      NoGrammarCase{"speech_input_dtmf_grammar", kDtmfOnly, MPF_SDI_MODE_SPEECH},
                      NoGrammarCase{"no_grammar", kNone, MPF_SDI_MODE_NONE}),
    [](const ::testing::TestParamInfo<NoGrammarCase> &param_info) {
      return std::string(param_info.param.label);
    });

// The audio flag and the URI vary independently, because the outputAudioURI member needs both an
// active file and a non-empty URI.
struct JsonCase {
  const char *label;
  bool audio_active;
  const char *audio_uri;
  std::string expected;
};

void PrintTo(const JsonCase &c, std::ostream *os) {
  *os << c.label;
}

class JsonResultTest : public ::testing::TestWithParam<JsonCase> {};

// Compares the exact text first, then reads it back to check the key order and that both Lex
// events survive the round trip.
TEST_P(JsonResultTest, BareCompactJsonInMemberOrder) {
  const JsonCase &c = GetParam();
  Fixture f;
  RecogResultInput in = f.Input(kNone);  // the JSON format names no grammar, so needs none
  in.results.format = ResultsSettings::FORMAT_JSON;
  in.results.indent = 2;  // no effect on JSON
  // Has no effect on JSON either: the expected body holds no SWI_meaning.
  in.results.tag_format_swi = true;
  in.output_audio_active = c.audio_active;
  in.output_audio_uri = c.audio_uri;

  std::string content_type, body;
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT;
  ASSERT_TRUE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  EXPECT_EQ("application/json", content_type);
  EXPECT_EQ(c.expected, body);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT, cause);

  // ordered_json keeps the members as they appear in the text. Plain nlohmann::json would sort
  // them and put "intentResult" before "transcript", hiding the order this test checks.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << body;
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected_keys = {"transcript", "intentResult", "textResponse"};
  if (c.audio_active && *c.audio_uri) expected_keys.emplace_back("outputAudioURI");
  EXPECT_EQ(expected_keys, keys);
  // The Lex events read back from the result are the events that went in.
  OrvAws::Lex::IntentResultEvent intent;
  ASSERT_TRUE(OrvAws::Lex::FromJson(parsed["intentResult"], intent));
  // The events are compared through their serialized text, so every member that ToJsonText writes
  // takes part.
  EXPECT_EQ(OrvAws::Lex::ToJsonText(f.intent), OrvAws::Lex::ToJsonText(intent));
  OrvAws::Lex::TextResponseEvent text;
  ASSERT_TRUE(OrvAws::Lex::FromJson(parsed["textResponse"], text));
  // Both the presence of messages and their number must hold before front() is used below, hence
  // the ASSERT.
  ASSERT_TRUE(text.messages && text.messages->size() == 1);
  EXPECT_EQ("Paris & Rome, it's <ok>", text.messages->front().content.value_or(""));
}

// The expected text with audio is kJson without its closing brace, then the extra member and a new
// brace, so the URI must come last. In the other three cases the body has to be exactly kJson.
INSTANTIATE_TEST_SUITE_P(
    OutputAudio, JsonResultTest,
    ::testing::Values(JsonCase{"no_audio", false, "", kJson},
                      JsonCase{"audio_active", true, "http://host/utterances/out-1.wav",
                               kJson.substr(0, kJson.size() - 1) +
                                   R"(,"outputAudioURI":"http://host/utterances/out-1.wav"})"},
                      JsonCase{"audio_active_without_uri", true, "", kJson},
                      JsonCase{"uri_of_inactive_file", false, "http://host/utterances/out-1.wav", kJson}),
    [](const ::testing::TestParamInfo<JsonCase> &param_info) { return std::string(param_info.param.label); });

// Relies on the defaults of RecogResultInput and so pins them: NLSML without indentation, no SWI
// element, confidence 1, empty transcript and input. Default-constructed events are written as
// empty objects, and the members stay in the result instead of being dropped.
TEST(RecogResultTest, EmptyLexResultsGiveEmptyMembersAndInput) {
  OrvAws::Lex::IntentResultEvent intent;
  OrvAws::Lex::TextResponseEvent text;
  GrammarRef speech;
  speech.ref_type = GrammarRef::RefType::Builtin;
  speech.type = "speech/";
  speech.name = "transcribe";
  RecogResultInput in;
  in.intent_result = &intent;
  in.text_response = &text;
  in.speech_grammar = &speech;
  std::string content_type, body;
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  ASSERT_TRUE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  EXPECT_EQ(
      "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" confidence=\"1\">"
      "<instance>{&quot;transcript&quot;:&quot;&quot;,&quot;intentResult&quot;:{},&quot;textResponse&quot;:{}"
      "}"
      "</instance><input mode=\"speech\"></input></interpretation></result>",
      body);
}

TEST(RecogResultTest, InvalidUtf8TranscriptStillGivesParsableJson) {
  Fixture f;
  RecogResultInput in = f.Input(kSpeechOnly);
  in.results.format = ResultsSettings::FORMAT_JSON;
  // The byte C3 opens a two-byte UTF-8 sequence whose second byte is missing. By default
  // nlohmann's dump throws on such text, so the composer has to replace the broken part: the
  // client reads "caf" followed by U+FFFD, which is EF BF BD in UTF-8.
  in.transcript = "caf\xC3";  // cut in the middle of a two-byte sequence
  std::string content_type, body;
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  ASSERT_TRUE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << body;
  EXPECT_EQ("caf\xEF\xBF\xBD", parsed["transcript"].get<std::string>());
}

TEST(RecogResultTest, UnknownFormatLeavesOutputsAlone) {
  Fixture f;
  // A usable speech grammar is supplied, so the failure can only come from the format and not from
  // a missing grammar.
  RecogResultInput in = f.Input(kSpeechOnly);
  in.results.format = static_cast<ResultsSettings::Format>(7);
  std::string content_type = "t", body = "b";
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  EXPECT_FALSE(RecogResultComposer(in).ComposeRecogResult(content_type, body, cause));
  EXPECT_EQ("t", content_type);
  EXPECT_EQ("b", body);
}

// When quoted is false the helper appends nothing, not even the plain text, so a caller has to
// write the original text itself in that case.
struct QuoteCase {
  const char *text;
  bool quoted;
  const char *out;  // appended to "pre:"
};

class PbXmlQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(PbXmlQuoteTest, QuotesOnlyWhenNeeded) {
  const QuoteCase &c = GetParam();
  // The prefix shows that the helper appends to the string it is given and never clears it.
  std::string out = "pre:";
  EXPECT_EQ(c.quoted, PbXmlGenerator::QuoteXmlElementText(c.text, out)) << c.text;
  EXPECT_EQ(std::string("pre:") + c.out, out);
}

// Tab and carriage return count as plain text, while a line feed alone is enough to need quoting
// and becomes a space. Existing entities are not recognized, so "&amp;" has its ampersand quoted
// again. Bytes of multi-byte UTF-8 characters pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, PbXmlQuoteTest,
    ::testing::Values(QuoteCase{"", false, ""}, QuoteCase{"plain text", false, ""},
                      QuoteCase{"tab\tand\rreturn", false, ""}, QuoteCase{"a<b>c", true, "a&lt;b&gt;c"},
                      QuoteCase{"&", true, "&amp;"}, QuoteCase{"&amp;", true, "&amp;amp;"},
                      QuoteCase{"\"it's\"", true, "&quot;it&apos;s&quot;"},
                      QuoteCase{"line\nfeed\n", true, "line feed "}, QuoteCase{"\n", true, " "},
                      QuoteCase{"caf\xC3\xA9 & t\xC3\xA9", true, "caf\xC3\xA9 &amp; t\xC3\xA9"}));

TEST(PbXmlIndentTest, WritesCountSpacesAndNothingForZeroOrLess) {
  for (int count : {-3, 0, 1, 7}) {
    std::ostringstream s;
    // The bars mark both ends, so missing or surplus spaces show in the comparison.
    s << '|';
    PbXmlGenerator::InsertIndent(s, count);
    s << '|';
    // Negative counts are mapped to 0 before the conversion, since -3 as a size_t would ask for an
    // enormous string.
    EXPECT_EQ("|" + std::string(count > 0 ? static_cast<size_t>(count) : 0, ' ') + "|", s.str()) << count;
  }
}

}  // namespace
