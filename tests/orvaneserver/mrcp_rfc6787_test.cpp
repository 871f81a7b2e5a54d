// Every MRCPv2 message printed in RFC 6787 through the codec: parsed, rendered with the same content,
// and rendered again to the same bytes. The RFC's own slips (listed in the examples' SOURCE.md) are
// expected to fail, each for its reason; corrected, they too go through.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostTestUtil.h"
#include "orvaneserver/mrcp_codec.h"
#include "support/Rfc6787Examples.h"

using orv_test::AprPool;
using orv_test::Str;

namespace {

struct Erratum {
  mrcp_codec_status_e status;  // MRCP_CODEC_OK: it parses, but not all of the text
  const char *says;            // part of the error text
  const char *reason;
};

// What the codec makes of the printed text where that text is not a valid recognizer message.
const std::map<std::string, Erratum> &Errata() {
  static const std::map<std::string, Erratum> errata = {
      {"5.1-interpret-1.txt",
       {MRCP_CODEC_OK, "", "printed message-length 877 and Content-Length 661 are one byte short"}},
      {"5.1-interpret-1-response.txt",
       {MRCP_CODEC_ERROR_MESSAGE_LENGTH, "message-length 82",
        "printed message-length 82 is the LF-only size"}},
      {"5.1-interpretation-complete-1.txt",
       {MRCP_CODEC_ERROR_START_LINE, "event line with a status code [200]",
        "stray status code in the event line (and both printed lengths wrong)"}},
      {"9.20-interpretation-complete-1.txt",
       {MRCP_CODEC_ERROR_START_LINE, "event line with a status code [200]",
        "stray status code in the event line"}},
      {"9.10-stop-1.txt",
       {MRCP_CODEC_ERROR_START_LINE, "request line with [200] after the request-id",
        "stray status code at the end of the request line"}},
      {"6.1.1-set-params-1.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "synthesizer channel: a recognizer-only codec"}},
      {"6.1.1-set-params-1-response.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "synthesizer channel: a recognizer-only codec"}},
      {"6.1.2-get-params-1.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "synthesizer channel: a recognizer-only codec"}},
      {"6.1.2-get-params-1-response.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "synthesizer channel: a recognizer-only codec"}},
      {"11.14-start-input-timers-1.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "verifier channel: a recognizer-only codec"}},
      {"11.14-start-input-timers-1-response.txt",
       {MRCP_CODEC_ERROR_CHANNEL_ID, "not a recognizer channel",
        "verifier channel: a recognizer-only codec"}},
  };
  return errata;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A message read without the codec: start-line words, header fields (folded lines joined with one space)
// and the body.
struct Reading {
  std::vector<std::string> start;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Reading Read(const std::string &text) {
  Reading r;
  size_t blank = text.find("\r\n\r\n");
  r.body = blank == std::string::npos ? "" : text.substr(blank + 4);
  std::istringstream lines(text.substr(0, blank));
  std::string line;
  std::getline(lines, line);
  std::istringstream words(line);
  for (std::string w; words >> w;) r.start.push_back(w);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      r.fields.back().second += " " + Trim(line);
      continue;
    }
    size_t colon = line.find(':');
    r.fields.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return r;
}

// Vendor-Specific-Parameters is a list: its pieces count, not the blanks between them.
std::string Content(const std::string &name, const std::string &value) {
  if (Lower(name) != "vendor-specific-parameters") return value;
  std::string out;
  std::istringstream pieces(value);
  for (std::string piece; std::getline(pieces, piece, ';');) out += "[" + Trim(piece) + "]";
  return out;
}

// Parses, renders with the same content field by field, and renders the re-parsed text to the same bytes.
void ExpectRoundTrip(const std::string &text, apr_pool_t *pool) {
  mrcp_message_t *first = nullptr;
  apr_size_t consumed = 0;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_parse(text.data(), text.size(), pool, &first, &consumed, &error))
      << mrcp_codec_status_name(error.status) << ": " << error.text;
  EXPECT_EQ(consumed, text.size());
  apt_str_t rendered;
  ASSERT_TRUE(mrcp_message_render(first, pool, &rendered, &error)) << error.text;
  const std::string once = Str(rendered);
  EXPECT_EQ(first->start_line.length, once.size());

  Reading sent = Read(text);
  Reading back = Read(once);
  ASSERT_EQ(sent.start.size(), back.start.size()) << once;
  for (size_t i = 0; i < sent.start.size(); ++i) {
    if (i == 1) continue;  // the message-length: "Name: value" is one byte longer than "Name:value"
    EXPECT_EQ(sent.start[i], back.start[i]) << "start-line word " << i;
  }
  ASSERT_EQ(sent.fields.size(), back.fields.size()) << once;
  for (size_t i = 0; i < sent.fields.size(); ++i) {
    EXPECT_EQ(sent.fields[i].first, back.fields[i].first) << "field " << i;  // as the RFC spells it
    EXPECT_EQ(Content(sent.fields[i].first, sent.fields[i].second),
              Content(back.fields[i].first, back.fields[i].second))
        << sent.fields[i].first;
  }
  EXPECT_EQ(sent.body, back.body);

  mrcp_message_t *second = nullptr;
  ASSERT_TRUE(mrcp_message_parse(once.data(), once.size(), pool, &second, &consumed, &error)) << error.text;
  EXPECT_EQ(consumed, once.size());
  ASSERT_TRUE(mrcp_message_render(second, pool, &rendered, &error)) << error.text;
  EXPECT_EQ(Str(rendered), once);
}

class Rfc6787Codec : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
    text_ = orv_test::Rfc6787Read(GetParam());
    ASSERT_FALSE(text_.empty()) << GetParam();
  }
  AprPool pool_;
  std::string text_;
};

TEST_P(Rfc6787Codec, AsPrinted) {
  const std::string wire = orv_test::Rfc6787Fill(text_);
  auto erratum = Errata().find(GetParam());
  if (erratum == Errata().end()) {
    ExpectRoundTrip(wire, pool_.get());
    return;
  }
  const Erratum &e = erratum->second;
  SCOPED_TRACE(e.reason);
  mrcp_message_t *message = nullptr;
  apr_size_t consumed = 0;
  mrcp_codec_error_t error;
  bool parsed = mrcp_message_parse(wire.data(), wire.size(), pool_.get(), &message, &consumed, &error);
  if (e.status == MRCP_CODEC_OK) {
    ASSERT_TRUE(parsed) << error.text;
    EXPECT_LT(consumed, wire.size());
    return;
  }
  ASSERT_FALSE(parsed);
  EXPECT_EQ(e.status, error.status) << mrcp_codec_status_name(error.status) << ": " << error.text;
  EXPECT_NE(std::string(error.text).find(e.says), std::string::npos) << error.text;
}

TEST_P(Rfc6787Codec, Corrected) {
  ExpectRoundTrip(orv_test::Rfc6787Corrected(text_), pool_.get());
}

INSTANTIATE_TEST_SUITE_P(Examples, Rfc6787Codec, ::testing::ValuesIn(orv_test::Rfc6787Files()),
                         [](const ::testing::TestParamInfo<std::string> &param_info) {
                           std::string name = param_info.param;
                           if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
                             name.resize(name.size() - 4);
                           }
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The errata table names files that are there: a renamed example must not turn an expected failure into
// a silent pass.
TEST(Rfc6787Codec, EveryErratumNamesAnExample) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  const std::vector<std::string> files = orv_test::Rfc6787Files();
  for (const auto &entry : Errata()) {
    EXPECT_NE(std::find(files.begin(), files.end(), entry.first), files.end()) << entry.first;
  }
}

// The GET-PARAMS example asks for vendor parameters by name: they must not come back as "name=".
TEST(Rfc6787Codec, GetParamsAsksForVendorParametersByName) {
  ORV_SKIP_WITHOUT_SHARED_DATA(orv_test::kRfc6787Dir);
  AprPool pool;
  const std::string wire = orv_test::Rfc6787Corrected(orv_test::Rfc6787Read("6.1.2-get-params-1.txt"));
  mrcp_message_t *message = nullptr;
  mrcp_codec_error_t error;
  ASSERT_TRUE(mrcp_message_parse(wire.data(), wire.size(), pool.get(), &message, nullptr, &error))
      << error.text;
  apt_str_t rendered;
  ASSERT_TRUE(mrcp_message_render(message, pool.get(), &rendered, &error));
  EXPECT_NE(Str(rendered).find("\r\nVendor-Specific-Parameters: com.example.param1;com.example.param2\r\n"),
            std::string::npos)
      << Str(rendered);
}

}  // namespace
