#include "OvsLexSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "OvsLexMonitoring.h"
#include "OvsLexUtil.h"
#include "support/CfgLogCapture.h"
#include "support/CfgXml.h"

namespace {

using LEX::ProfileDescriptor;
using LEX::ResultsSettings;
using LEX::StreamingRecogSettings;

std::vector<std::string> Warnings(const orv_test::CfgLogCapture &capture) {
  std::vector<std::string> out;
  for (const auto &line : capture.Lines()) {
    if (line.priority == APT_PRIO_WARNING) out.push_back(line.message);
  }
  return out;
}

TEST(OvsLexSettings, DefaultsAreTheDocumentedOnes) {
  const StreamingRecogSettings s;
  EXPECT_TRUE(s.single_utterance);
  EXPECT_FALSE(s.interim_results);
  EXPECT_EQ(s.max_alternatives, 1);
  EXPECT_FALSE(s.alternatives_below_threshold);
  EXPECT_EQ(s.inter_result_timeout, 0);
  EXPECT_EQ(s.idle_timeout, 100);
  EXPECT_EQ(s.language, "en-US");
  EXPECT_EQ(s.start_of_input, StreamingRecogSettings::START_OF_INPUT_INTERNAL);
  EXPECT_EQ(s.transcription_grammar, "transcribe");
  EXPECT_EQ(s.grammar_param_separator, ';');
  EXPECT_TRUE(s.accept_srgs && s.skip_unsupported_grammars && s.skip_empty_results);
  EXPECT_FALSE(s.generate_output_audio);
  EXPECT_TRUE(s.send_disconnect && s.send_playback_complete);
  EXPECT_FALSE(s.debug_logging);
  EXPECT_EQ(s.platform_tag, "Orvane");
  EXPECT_TRUE(s.bot_name.empty() && s.alias.empty() && s.method.empty() && s.lex_params.empty());

  const ProfileDescriptor p;
  EXPECT_EQ(p.provider_type, ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
  EXPECT_EQ(p.profile_name, "default");
  EXPECT_EQ(p.credentials_duration, 60);
  EXPECT_EQ(p.thread_pool_size, 1);
  EXPECT_EQ(p.proxy_port, 0);
  EXPECT_EQ(p.proxy_scheme, "http");
  EXPECT_TRUE(p.credentials_file.empty() && p.region.empty() && p.proxy_host.empty());

  const ResultsSettings r;
  EXPECT_EQ(r.format, ResultsSettings::FORMAT_STANDARD);
  EXPECT_EQ(r.indent, 0);
  EXPECT_TRUE(r.replace_dots && r.replace_dashes && r.replace_new_lines);
  EXPECT_FALSE(r.skip_empty_elements);
  EXPECT_EQ(r.confidence_format, ResultsSettings::CONFIDENCE_FORMAT_AUTO);
  EXPECT_FALSE(r.tag_format_swi || r.tag_format_json);
}

struct StreamingCase {
  const char *label;
  std::string attributes;  // inserted into <streaming-recognition ...>
  std::function<void(const StreamingRecogSettings &, const ProfileDescriptor &)> check;
  std::vector<std::string> warnings;  // exactly these, in order
};

void PrintTo(const StreamingCase &c, std::ostream *os) {
  *os << c.label;
}

class StreamingRecogLoad : public ::testing::TestWithParam<StreamingCase> {};

TEST_P(StreamingRecogLoad, ProducesSettings) {
  const StreamingCase &c = GetParam();
  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse("<streaming-recognition " + c.attributes + "/>");
  ASSERT_NE(elem, nullptr) << c.attributes;
  orv_test::CfgLogCapture capture;
  StreamingRecogSettings settings;
  ProfileDescriptor profile;
  settings.Load(elem, profile);
  c.check(settings, profile);
  EXPECT_EQ(Warnings(capture), c.warnings);
}

const StreamingCase kStreamingCases[] = {
    {"NamesIgnoreCase",
     R"(Language="fr-FR" SINGLE-UTTERANCE="false" Bot-Name="OrderBot")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.language, "fr-FR");
       EXPECT_FALSE(s.single_utterance);
       EXPECT_EQ(s.bot_name, "OrderBot");
     },
     {}},
    {"StringValuesVerbatim",
     R"(alias=" Live " platform-tag="" transcription-grammar="Dictate")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.alias, " Live ");
       EXPECT_EQ(s.platform_tag, "");
       EXPECT_EQ(s.transcription_grammar, "Dictate");
     },
     {}},
    {"BooleansExactlyTrueOrFalse",
     R"(single-utterance="FALSE" interim-results="True" accept-srgs="1" send-disconnect="false")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_TRUE(s.single_utterance);
       EXPECT_FALSE(s.interim_results);
       EXPECT_TRUE(s.accept_srgs);
       EXPECT_FALSE(s.send_disconnect);
     },
     {"Unexpected Value <FALSE> for Boolean Attribute <single-utterance>",
      "Unexpected Value <True> for Boolean Attribute <interim-results>",
      "Unexpected Value <1> for Boolean Attribute <accept-srgs>"}},
    {"LaterAttributeWins",
     R"(language="de-DE" LANGUAGE="it-IT")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) { EXPECT_EQ(s.language, "it-IT"); },
     {}},
    {"IntegersFromLeadingDigits",
     R"(max-alternatives="3x" idle-timeout="none" inter-result-timeout="1500")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.max_alternatives, 3);
       EXPECT_EQ(s.idle_timeout, 0);
       EXPECT_EQ(s.inter_result_timeout, 1500);
     },
     {}},
    {"SignsAndSpacesReadAsZero",
     R"(max-alternatives="-3" idle-timeout=" 40" inter-result-timeout="+1500" proxy-port="-1")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &p) {
       EXPECT_EQ(s.max_alternatives, 0);
       EXPECT_EQ(s.idle_timeout, 0);
       EXPECT_EQ(s.inter_result_timeout, 0);
       EXPECT_EQ(p.proxy_port, 0);
     },
     {}},
    {"ThreadPoolZeroGivesOne",
     R"(thread-pool-size="0")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 1); },
     {}},
    {"ThreadPoolElevenGivesOne",
     R"(thread-pool-size="11")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 1); },
     {}},
    {"ThreadPoolTextGivesOne",
     R"(thread-pool-size="many")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 1); },
     {}},
    {"ThreadPoolNegativeGivesOne",
     R"(thread-pool-size="-4")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 1); },
     {}},
    {"ThreadPoolTenStays",
     R"(thread-pool-size="10")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 10); },
     {}},
    {"ThreadPoolInRange",
     R"(thread-pool-size="4")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) { EXPECT_EQ(p.thread_pool_size, 4); },
     {}},
    {"SeparatorFirstCharacter",
     R"(grammar-param-separator="|;")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.grammar_param_separator, '|');
     },
     {}},
    {"EmptySeparatorRejected",
     R"(grammar-param-separator="")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.grammar_param_separator, ';');
     },
     {"Unexpected Value <> for Attribute <grammar-param-separator>"}},
    {"StartOfInputIgnoresCase",
     R"(start-of-input="Service-Originated")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.start_of_input, StreamingRecogSettings::START_OF_INPUT_SERVICE_ORIGINATED);
     },
     {}},
    {"StartOfInputBadValue",
     R"(start-of-input="external")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.start_of_input, StreamingRecogSettings::START_OF_INPUT_INTERNAL);
     },
     {"Unexpected Value <external> for Attribute <start-of-input>"}},
    {"ProfileFieldsGoToDescriptor",
     R"(region="eu-west-2" proxy-host="proxy.local" proxy-port="3128" proxy-username="bob" proxy-scheme="https" )"
     R"(endpoint-override="https://127.0.0.1:8443")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &p) {
       EXPECT_EQ(p.region, "eu-west-2");
       EXPECT_EQ(p.endpoint_override, "https://127.0.0.1:8443");
       EXPECT_EQ(p.proxy_host, "proxy.local");
       EXPECT_EQ(p.proxy_port, 3128);
       EXPECT_EQ(p.proxy_username, "bob");
       EXPECT_EQ(p.proxy_scheme, "https");
       EXPECT_TRUE(s.lex_params.empty());
     },
     {}},
    {"ProxyPortTruncatedTo16Bits",
     R"(proxy-port="70000")",
     [](const StreamingRecogSettings &, const ProfileDescriptor &p) {
       EXPECT_EQ(p.proxy_port, 70000 - 65536);
     },
     {}},
    {"LexParamDotsBecomeColons",
     R"(x-amz-lex.audio.start-timeout-ms="4000")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.lex_params, (LEX::LexParams{{"x-amz-lex:audio:start-timeout-ms", "4000"}}));
     },
     {}},
    {"LexParamPrefixOnly",
     R"(x-amz-lexicon="en")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.lex_params, (LEX::LexParams{{"x-amz-lexicon", "en"}}));
     },
     {}},
    {"LexCustomParamsLosePrefix",
     R"(lex.customerId="42" lex.="empty-key")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.lex_params, (LEX::LexParams{{"customerId", "42"}, {"", "empty-key"}}));
     },
     {}},
    {"LexPrefixesAreCaseSensitive",
     R"(X-Amz-Lex.a="1" Lex.b="2" unknown="3")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) { EXPECT_TRUE(s.lex_params.empty()); },
     {"Unknown Streaming Recognition Attribute <X-Amz-Lex.a>",
      "Unknown Streaming Recognition Attribute <Lex.b>",
      "Unknown Streaming Recognition Attribute <unknown>"}},
    {"AllTheRest",
     R"(method="PutSession" intent-name="Order" slot-name="Size" dialog-action="ElicitSlot" message="Hi" configuration="c" timezone="UTC" output-audio-format="pcm" input-audio-format="audio/lpcm" alternatives-below-threshold="true" skip-unsupported-grammars="false" skip-empty-results="false" generate-output-audio="true" send-playback-complete="false" debug-logging="true")",
     [](const StreamingRecogSettings &s, const ProfileDescriptor &) {
       EXPECT_EQ(s.method, "PutSession");
       EXPECT_EQ(s.intent_name, "Order");
       EXPECT_EQ(s.slot_name, "Size");
       EXPECT_EQ(s.dialog_action, "ElicitSlot");
       EXPECT_EQ(s.message, "Hi");
       EXPECT_EQ(s.configuration, "c");
       EXPECT_EQ(s.timezone, "UTC");
       EXPECT_EQ(s.output_audio_format, "pcm");
       EXPECT_EQ(s.input_audio_format, "audio/lpcm");
       EXPECT_TRUE(s.alternatives_below_threshold);
       EXPECT_FALSE(s.skip_unsupported_grammars);
       EXPECT_FALSE(s.skip_empty_results);
       EXPECT_TRUE(s.generate_output_audio);
       EXPECT_FALSE(s.send_playback_complete);
       EXPECT_TRUE(s.debug_logging);
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, StreamingRecogLoad, ::testing::ValuesIn(kStreamingCases),
                         [](const ::testing::TestParamInfo<StreamingCase> &param_info) {
                           return param_info.param.label;
                         });

TEST(OvsLexSettings, EveryAttributeIsLoggedInDocumentOrder) {
  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse(R"(<streaming-recognition alias="a" bot-name="b" nonsense="c"/>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  StreamingRecogSettings settings;
  ProfileDescriptor profile;
  settings.Load(elem, profile);
  std::vector<std::string> debug;
  for (const auto &line : capture.Lines()) {
    EXPECT_EQ(line.source, "LEX-PLUGIN");
    if (line.priority == APT_PRIO_DEBUG) debug.push_back(line.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"Load Streaming Recognition Attribute: alias = a",
                                             "Load Streaming Recognition Attribute: bot-name = b",
                                             "Load Streaming Recognition Attribute: nonsense = c"}));
}

TEST(OvsLexSettings, SecretsNeverReachTheLog) {
  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse(
      R"(<streaming-recognition Proxy-Password="hunter2" lex.clientSecret="s3cr3t" proxy-username="bob"/>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  StreamingRecogSettings settings;
  ProfileDescriptor profile;
  settings.Load(elem, profile);
  EXPECT_EQ(profile.proxy_password, "hunter2");
  EXPECT_EQ(settings.lex_params.at("clientSecret"), "s3cr3t");
  EXPECT_FALSE(capture.Contains("hunter2"));
  EXPECT_FALSE(capture.Contains("s3cr3t"));
  EXPECT_EQ(capture.Count("Load Streaming Recognition Attribute: Proxy-Password = ********"), 1u);
  EXPECT_EQ(capture.Count("Load Streaming Recognition Attribute: proxy-username = bob"), 1u);
}

TEST(OvsLexSettings, LeadingDigitsOnly) {
  struct Case {
    const char *text;
    int64_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"007", 7},
      {"12abc", 12},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"\t5", 0},
      {"", 0},
      {"x1", 0},
      {nullptr, 0},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LEX::ParseLeadingDecimal(c.text), c.value) << (c.text ? c.text : "NULL");
  }
}

// A proxy written with its credentials is logged without them at DEBUG (as loaded) and whatever attribute
// holds a URI.
TEST(OvsLexSettings, UserInfoOfLoggedUrisIsMasked) {
  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse(
      R"(<streaming-recognition proxy-host="bob:hunter2@proxy.local" endpoint-override="https://u:pw9@lex.local:8443" lex.callback="http://k:v@cb.local/x"/>)");
  ASSERT_NE(elem, nullptr);
  orv_test::CfgLogCapture capture;
  StreamingRecogSettings settings;
  ProfileDescriptor profile;
  settings.Load(elem, profile);
  EXPECT_EQ(profile.proxy_host, "bob:hunter2@proxy.local");  // the value itself is kept
  EXPECT_FALSE(capture.Contains("hunter2"));
  EXPECT_FALSE(capture.Contains("pw9"));
  EXPECT_FALSE(capture.Contains("k:v@"));
  EXPECT_EQ(capture.Count("Load Streaming Recognition Attribute: proxy-host = ***@proxy.local"), 1u);
  EXPECT_EQ(
      capture.Count("Load Streaming Recognition Attribute: endpoint-override = https://***@lex.local:8443"),
      1u);
}

// Log marks name the source file relative to the repository, whatever folder the build ran in.
TEST(OvsLexSettings, LogMarksNameRepositoryPaths) {
  orv_test::CfgLogCapture capture;
  static std::vector<std::string> files;
  files.clear();
  apt_log_ext_handler_set([](const char *file, int, const char *, apt_log_priority_e, const char *,
                             void *) { files.push_back(file); },
                          nullptr);
  ProfileDescriptor profile;
  EXPECT_FALSE(profile.ParseCredentialsProviderType("nonsense"));
  apt_log_ext_handler_set(nullptr, nullptr);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "plugins/ovslex/src/OvsLexSettings.cpp");
}

TEST(OvsLexSettings, RepeatedElementLoadsOverEarlierSettings) {
  orv_test::CfgXml xml;
  const apr_xml_elem *root =
      xml.Parse(R"(<ovslex><streaming-recognition language="fr-FR" bot-name="A" x-amz-lex.k="1"/>)"
                R"(<streaming-recognition bot-name="B" lex.j="2" x-amz-lex.k="3"/></ovslex>)");
  ASSERT_NE(root, nullptr);
  StreamingRecogSettings settings;
  ProfileDescriptor profile;
  for (const apr_xml_elem *e = root->first_child; e; e = e->next) settings.Load(e, profile);
  EXPECT_EQ(settings.language, "fr-FR");
  EXPECT_EQ(settings.bot_name, "B");
  EXPECT_EQ(settings.lex_params, (LEX::LexParams{{"x-amz-lex:k", "3"}, {"j", "2"}}));
}

TEST(OvsLexSettings, LexParamNameRules) {
  struct Case {
    const char *name;
    bool lex;
    bool custom;
  };
  const Case cases[] = {
      {"x-amz-lex", true, false},    {"x-amz-lexX", true, false}, {"x-amz-le", false, false},
      {"X-amz-lex.a", false, false}, {"lex.", false, true},       {"lex", false, false},
      {"lexa", false, false},        {"LEX.a", false, false},     {"", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StreamingRecogSettings::IsValidLexParam(c.name), c.lex) << c.name;
    EXPECT_EQ(StreamingRecogSettings::IsValidLexCustomParam(c.name), c.custom) << c.name;
  }
  EXPECT_FALSE(StreamingRecogSettings::IsValidLexParam(nullptr));
  EXPECT_FALSE(StreamingRecogSettings::IsValidLexCustomParam(nullptr));

  // The setters refuse what the validators refuse, so a caller that forgets the test stores nothing.
  StreamingRecogSettings s;
  EXPECT_FALSE(s.SetLexParam("lex.a", "1"));
  EXPECT_FALSE(s.SetLexCustomParam("x-amz-lex.a", "1"));
  EXPECT_TRUE(s.SetLexParam("x-amz-lex.session.a.b", "v"));
  EXPECT_TRUE(s.SetLexCustomParam("lex.with.dots", "w"));
  EXPECT_EQ(s.lex_params, (LEX::LexParams{{"x-amz-lex:session:a:b", "v"}, {"with.dots", "w"}}));
}

TEST(OvsLexSettings, CredentialsProviderType) {
  struct Case {
    const char *text;
    bool accepted;
    ProfileDescriptor::CredentialsProviderType expected;  // starting from sts
  };
  const Case cases[] = {
      {"custom", true, ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM},
      {"default", true, ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT},
      {"sts", true, ProfileDescriptor::CREDENTIALS_PROVIDER_STS},
      {"STS", false, ProfileDescriptor::CREDENTIALS_PROVIDER_STS},
      {"Default", false, ProfileDescriptor::CREDENTIALS_PROVIDER_STS},
      {"", false, ProfileDescriptor::CREDENTIALS_PROVIDER_STS},
  };
  for (const Case &c : cases) {
    orv_test::CfgLogCapture capture;
    ProfileDescriptor p;
    p.provider_type = ProfileDescriptor::CREDENTIALS_PROVIDER_STS;
    EXPECT_EQ(p.ParseCredentialsProviderType(c.text), c.accepted) << c.text;
    EXPECT_EQ(p.provider_type, c.expected) << c.text;
    EXPECT_EQ(capture.Count(std::string("Unexpected Credentials Provider [") + c.text + "]"),
              c.accepted ? 0u : 1u);
  }
}

struct ResultsCase {
  const char *label;
  std::string attributes;  // inserted into <results ...>
  std::function<void(const ResultsSettings &)> check;
  std::vector<std::string> warnings;
};

void PrintTo(const ResultsCase &c, std::ostream *os) {
  *os << c.label;
}

class ResultsLoad : public ::testing::TestWithParam<ResultsCase> {};

TEST_P(ResultsLoad, ProducesSettings) {
  const ResultsCase &c = GetParam();
  orv_test::CfgXml xml;
  const apr_xml_elem *elem = xml.Parse("<results " + c.attributes + "/>");
  ASSERT_NE(elem, nullptr) << c.attributes;
  orv_test::CfgLogCapture capture;
  ResultsSettings settings;
  settings.Load(elem);
  c.check(settings);
  EXPECT_EQ(Warnings(capture), c.warnings);
}

const ResultsCase kResultsCases[] = {
    {"SwiJson",
     R"(tag-format="swi-semantics/json")",
     [](const ResultsSettings &r) { EXPECT_TRUE(r.tag_format_swi && r.tag_format_json); },
     {}},
    {"SwiXml",
     R"(tag-format="swi-semantics/xml")",
     [](const ResultsSettings &r) {
       EXPECT_TRUE(r.tag_format_swi);
       EXPECT_FALSE(r.tag_format_json);
     },
     {}},
    {"PlainJson",
     R"(tag-format="semantics/json")",
     [](const ResultsSettings &r) {
       EXPECT_FALSE(r.tag_format_swi);
       EXPECT_TRUE(r.tag_format_json);
     },
     {}},
    {"TagFormatCaseSensitive",
     R"(tag-format="SWI-semantics/json")",
     [](const ResultsSettings &r) { EXPECT_FALSE(r.tag_format_swi || r.tag_format_json); },
     {"Unexpected Value <SWI-semantics/json> for Attribute <tag-format>"}},
    {"BackToPlainXml",
     R"(tag-format="swi-semantics/json" Tag-Format="semantics/xml")",
     [](const ResultsSettings &r) { EXPECT_FALSE(r.tag_format_swi || r.tag_format_json); },
     {}},
    {"FormatJson",
     R"(FORMAT="json" indent="4")",
     [](const ResultsSettings &r) {
       EXPECT_EQ(r.format, ResultsSettings::FORMAT_JSON);
       EXPECT_EQ(r.indent, 4);
     },
     {}},
    {"FormatCaseSensitive",
     R"(format="JSON")",
     [](const ResultsSettings &r) { EXPECT_EQ(r.format, ResultsSettings::FORMAT_STANDARD); },
     {"Unexpected Value <JSON> for Format Attribute <format>"}},
    {"ConfidenceFormats",
     R"(confidence-format="mrcpv2")",
     [](const ResultsSettings &r) {
       EXPECT_EQ(r.confidence_format, ResultsSettings::CONFIDENCE_FORMAT_MRCPV2);
     },
     {}},
    {"ConfidenceFormatCaseSensitive",
     R"(confidence-format="MRCPv1")",
     [](const ResultsSettings &r) {
       EXPECT_EQ(r.confidence_format, ResultsSettings::CONFIDENCE_FORMAT_AUTO);
     },
     {"Unexpected Value <MRCPv1> for Attribute <confidence-format>"}},
    {"Booleans",
     R"(replace-dots="false" Replace-Dashes="false" replace-new-lines="no" skip-empty-elemnets="true")",
     [](const ResultsSettings &r) {
       EXPECT_FALSE(r.replace_dots);
       EXPECT_FALSE(r.replace_dashes);
       EXPECT_TRUE(r.replace_new_lines);
       EXPECT_TRUE(r.skip_empty_elements);
     },
     {"Unexpected Value <no> for Boolean Attribute <replace-new-lines>"}},
    {"OnlyTheHistoricSpelling",
     R"(skip-empty-elements="true")",
     [](const ResultsSettings &r) { EXPECT_FALSE(r.skip_empty_elements); },
     {"Unknown Results Attribute <skip-empty-elements>"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ResultsLoad, ::testing::ValuesIn(kResultsCases),
                         [](const ::testing::TestParamInfo<ResultsCase> &param_info) {
                           return param_info.param.label;
                         });

TEST(OvsLexSettings, ResultParsersLeaveFieldOnRejection) {
  // Request parameters reuse these parsers without logging; a rejected text must not disturb the field.
  ResultsSettings r;
  ASSERT_TRUE(r.ParseFormat("json"));
  EXPECT_FALSE(r.ParseFormat("standard "));
  EXPECT_FALSE(r.ParseFormat(nullptr));
  EXPECT_EQ(r.format, ResultsSettings::FORMAT_JSON);
  ASSERT_TRUE(r.ParseTagFormat("swi-semantics/xml"));
  EXPECT_FALSE(r.ParseTagFormat("swi-semantics"));
  EXPECT_TRUE(r.tag_format_swi);
  EXPECT_FALSE(r.tag_format_json);
  ASSERT_TRUE(r.ParseConfidenceFormat("mrcpv1"));
  EXPECT_FALSE(r.ParseConfidenceFormat("mrcpv3"));
  EXPECT_EQ(r.confidence_format, ResultsSettings::CONFIDENCE_FORMAT_MRCPV1);
}

// The shipped sample states every default; loading it must change nothing and warn about nothing.
auto StreamingFields(const StreamingRecogSettings &s) {
  return std::tie(s.single_utterance, s.interim_results, s.max_alternatives, s.alternatives_below_threshold,
                  s.inter_result_timeout, s.idle_timeout, s.language, s.method, s.intent_name, s.slot_name,
                  s.dialog_action, s.message, s.configuration, s.start_of_input, s.transcription_grammar,
                  s.grammar_param_separator, s.accept_srgs, s.skip_unsupported_grammars, s.skip_empty_results,
                  s.generate_output_audio, s.send_disconnect, s.send_playback_complete, s.bot_name, s.alias,
                  s.timezone, s.output_audio_format, s.input_audio_format, s.debug_logging, s.platform_tag,
                  s.lex_params);
}
auto ProfileFields(const ProfileDescriptor &p) {
  return std::tie(p.provider_type, p.credentials_file, p.profile_name, p.credentials_duration, p.role_arn,
                  p.region, p.thread_pool_size, p.proxy_host, p.proxy_port, p.proxy_username,
                  p.proxy_password, p.proxy_scheme);
}
auto ResultsFields(const ResultsSettings &r) {
  return std::tie(r.format, r.indent, r.replace_dots, r.replace_dashes, r.replace_new_lines,
                  r.skip_empty_elements, r.confidence_format, r.tag_format_swi, r.tag_format_json);
}

TEST(OvsLexSettings, SampleConfigurationLoadsCleanlyWithDefaults) {
  orv_test::CfgXml xml;
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/conf/ovslex.xml", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const apr_xml_elem *root = xml.Parse(text.str());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "ovslex");

  orv_test::CfgLogCapture capture;
  StreamingRecogSettings streaming;
  ProfileDescriptor profile;
  ResultsSettings results;
  LEX::MonitoringSettings monitoring;
  std::vector<std::string> children;
  for (const apr_xml_elem *e = root->first_child; e; e = e->next) {
    children.push_back(e->name);
    if (std::strcmp(e->name, "streaming-recognition") == 0) streaming.Load(e, profile);
    if (std::strcmp(e->name, "results") == 0) results.Load(e);
    if (std::strcmp(e->name, "monitoring-agent") == 0) monitoring.Load(e);
  }
  EXPECT_EQ(children, (std::vector<std::string>{"credentials-profiles", "streaming-recognition", "results",
                                                "speech-contexts", "utterance-manager", "rdr-manager",
                                                "speech-dtmf-input-detector", "monitoring-agent"}));
  EXPECT_EQ(Warnings(capture), std::vector<std::string>{});
  EXPECT_TRUE(StreamingFields(streaming) == StreamingFields(StreamingRecogSettings()));
  EXPECT_TRUE(ProfileFields(profile) == ProfileFields(ProfileDescriptor()));
  EXPECT_TRUE(ResultsFields(results) == ResultsFields(ResultsSettings()));
  // Every output is off, so no status file is touched and no refresh timer is made.
  EXPECT_FALSE(monitoring.usage_change_handler.IsEnabled());
  EXPECT_FALSE(monitoring.NeedsRefreshTimer());
  EXPECT_EQ(monitoring.refresh_period, 60000);
}

}  // namespace
