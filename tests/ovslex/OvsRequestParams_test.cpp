// Request parameters applied to a request record without a channel: which setting each name reaches,
// how values are read (and what a value that does not read leaves), what is left for the channel, and
// Vendor-Specific-Parameters read off the header the host codec parsed.
#include "OvsRequestParams.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvaneserver/mrcp_codec.h"
#include "orvaneserver/mrcp_message.h"
#include "support/CfgLogCapture.h"

namespace {

using LEX::RequestParamResult;
using Action = LEX::RequestParamResult::Action;
using Record = LEX::RdrManager::RecognitionDetails;

struct ParamCase {
  const char *name;
  const char *value;
  Action action;
  uint64_t timeout;
  std::string (*field)(const Record &);  // the setting the parameter reaches, as text
  const char *expected;                  // its text afterwards
};

std::string Flag(bool value) {
  return value ? "true" : "false";
}

class RequestParamTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(RequestParamTest, Applies) {
  const ParamCase &c = GetParam();
  Record record;
  const Record before = record;
  RequestParamResult result = LEX::ApplyRequestParameter(c.name, c.value, record);
  EXPECT_EQ(c.action, result.action) << c.name;
  EXPECT_EQ(c.timeout, result.timeout) << c.name;
  if (c.field) {
    EXPECT_EQ(c.expected, c.field(record)) << c.name << "=" << c.value;
  }
  // The credentials file is only named here; whether it may be read is the channel's check.
  EXPECT_FALSE(record.credentials_file_refused);
  if (c.action == Action::Unknown) {
    EXPECT_EQ(before.settings.lex_params, record.settings.lex_params);
    EXPECT_EQ(before.settings.bot_name, record.settings.bot_name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Valid, RequestParamTest,
    ::testing::Values(
        ParamCase{"bot-name", "OrderBot", Action::None, 0,
                  [](const Record &r) { return r.settings.bot_name; }, "OrderBot"},
        ParamCase{"alias", "", Action::None, 0, [](const Record &r) { return r.settings.alias; }, ""},
        ParamCase{"configuration", "a=b;c", Action::None, 0,
                  [](const Record &r) { return r.settings.configuration; }, "a=b;c"},
        ParamCase{"session-id", "s-1", Action::None, 0, [](const Record &r) { return r.session_id; }, "s-1"},
        ParamCase{"session-attributes", "{\"k\":1}", Action::None, 0,
                  [](const Record &r) { return r.session_attributes; }, "{\"k\":1}"},
        ParamCase{"logging-tag", "t", Action::None, 0, [](const Record &r) { return r.logging_tag; }, "t"},
        ParamCase{"start-of-input", "service-originated", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.settings.start_of_input); }, "0"},
        ParamCase{"single-utterance", "false", Action::None, 0,
                  [](const Record &r) { return Flag(r.settings.single_utterance); }, "false"},
        ParamCase{"inter-result-timeout", "1500", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.settings.inter_result_timeout); }, "1500"},
        ParamCase{"aws-arn-role", "arn:aws:iam::1:role/r", Action::None, 0,
                  [](const Record &r) {
                    return std::to_string(r.profile.provider_type) + " " + r.profile.role_arn;
                  },
                  "2 arn:aws:iam::1:role/r"},
        ParamCase{"aws-profile", "p", Action::None, 0, [](const Record &r) { return r.profile.profile_name; },
                  "p"},
        ParamCase{"aws-profile-lifetime", "15", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.profile.credentials_duration); }, "15"},
        ParamCase{"secondary-region", "eu-west-1", Action::None, 0,
                  [](const Record &r) { return r.profile.secondary_region; }, "eu-west-1"},
        ParamCase{"format", "json", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.results_settings.format); }, "1"},
        ParamCase{"tag-format", "swi-semantics/xml", Action::None, 0,
                  [](const Record &r) { return Flag(r.results_settings.tag_format_swi); }, "true"},
        // Lex request attributes: "x-amz-lex" names keep their name (dots as colons), "lex." loses the
        // prefix.
        ParamCase{
            "x-amz-lex.audio.start-timeout-ms", "4000", Action::None, 0,
            [](const Record &r) { return r.settings.lex_params.at("x-amz-lex:audio:start-timeout-ms"); },
            "4000"},
        ParamCase{"lex.customer", "gold", Action::None, 0,
                  [](const Record &r) { return r.settings.lex_params.at("customer"); }, "gold"},
        // What the record alone cannot do goes back to the caller.
        ParamCase{"speech-start-timeout", "2500", Action::SpeechStartTimeout, 2500, nullptr, ""},
        ParamCase{"aws-credentials-file", "creds/a.json", Action::CredentialsFile, 0,
                  [](const Record &r) { return r.profile.credentials_file; }, "creds/a.json"}));

INSTANTIATE_TEST_SUITE_P(
    Limits, RequestParamTest,
    ::testing::Values(
        // Numbers are their leading decimals; nothing numeric reads as 0.
        ParamCase{"inter-result-timeout", "250ms", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.settings.inter_result_timeout); }, "250"},
        ParamCase{"result-timeout", "soon", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.settings.result_timeout); }, "0"},
        ParamCase{"speech-start-timeout", "x", Action::SpeechStartTimeout, 0, nullptr, ""},
        // Names are exact: no case folding, no prefix matching of known names.
        ParamCase{"Bot-Name", "B", Action::Unknown, 0, [](const Record &r) { return r.settings.bot_name; },
                  ""},
        ParamCase{"bot-name-x", "B", Action::Unknown, 0, [](const Record &r) { return r.settings.bot_name; },
                  ""},
        ParamCase{"aws-credentials-duration", "9999999999999", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.profile.credentials_duration); },
                  "9999999999999"}));

INSTANTIATE_TEST_SUITE_P(
    Errors, RequestParamTest,
    ::testing::Values(
        // A value a setting does not take leaves the setting as it was.
        ParamCase{"single-utterance", "yes", Action::None, 0,
                  [](const Record &r) { return Flag(r.settings.single_utterance); }, "true"},
        ParamCase{"start-of-input", "sometimes", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.settings.start_of_input); }, "1"},
        ParamCase{"format", "xml", Action::None, 0,
                  [](const Record &r) { return std::to_string(r.results_settings.format); }, "0"},
        ParamCase{"", "v", Action::Unknown, 0, nullptr, ""},
        ParamCase{"colour", "blue", Action::Unknown, 0, nullptr, ""}));

// ---- Vendor-Specific-Parameters ----

class VendorSpecificTest : public ::testing::Test {
 protected:
  VendorSpecificTest() {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
  }
  ~VendorSpecificTest() override {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // The header's pairs as the host codec parses them.
  const apr_array_header_t *Parse(const std::string &value) {
    std::string text =
        "MRCP/2.0 ... RECOGNIZE 1\r\nChannel-Identifier: 1@speechrecog\r\n"
        "Vendor-Specific-Parameters: " +
        value + "\r\nContent-Length: 0\r\n\r\n";
    apr_size_t size = 0;
    char *filled = mrcp_message_length_fill(text.data(), text.size(), pool_, &size);
    mrcp_message_t *message = nullptr;
    mrcp_codec_error_t error;
    if (!filled || !mrcp_message_parse(filled, size, pool_, &message, nullptr, &error)) return nullptr;
    const mrcp_generic_header_t *generic = mrcp_generic_header_get(message);
    return generic ? generic->vendor_specific_params : nullptr;
  }

  orv_test::CfgLogCapture log_;
  apr_pool_t *pool_ = nullptr;
};

struct VendorCase {
  const char *value;
  std::vector<std::pair<std::string, std::string>> pairs;
};

TEST_F(VendorSpecificTest, PairsInOrderWithoutOnePairOfQuotes) {
  const VendorCase cases[] = {
      {"bot-name=B;alias=A", {{"bot-name", "B"}, {"alias", "A"}}},
      {"message=\"hello; there\"", {{"message", "hello; there"}}},
      {"a=\"\"", {{"a", ""}}},
      {"a=\"\"x\"\"", {{"a", "\"x\""}}},
      // A name alone has no value and is skipped; "name=" is an empty value.
      {"flag;a=;b = 1 ", {{"a", ""}, {"b", "1"}}},
      {"a=b;a=c", {{"a", "b"}, {"a", "c"}}},
  };
  for (const VendorCase &c : cases) {
    const apr_array_header_t *params = Parse(c.value);
    ASSERT_NE(nullptr, params) << c.value;
    // Read twice: the header's own text is not changed by reading it.
    EXPECT_EQ(c.pairs, LEX::ReadVendorSpecificParameters(params)) << c.value;
    EXPECT_EQ(c.pairs, LEX::ReadVendorSpecificParameters(params)) << c.value;
  }
  EXPECT_TRUE(LEX::ReadVendorSpecificParameters(nullptr).empty());
}

TEST(RemoveQuotesTest, OnePairOnly) {
  const std::pair<const char *, const char *> cases[] = {
      {"\"a\"", "a"}, {"\"\"", ""},           {"\"", "\""}, {"a\"", "a\""},
      {"\"a", "\"a"}, {"\"\"a\"\"", "\"a\""}, {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, LEX::RemoveQuotes(c.first)) << c.first;
}

}  // namespace
