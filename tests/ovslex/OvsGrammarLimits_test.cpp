// Grammar bodies past the bounds no real grammar reaches are refused with 409 and grammar-load-failure
// before they are parsed, with a WARNING naming the bound; at the bounds they are still read. Driven
// through the host layer as a client would send them (support/ChannelHarness.h).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "OvsGrammar.h"
#include "support/ChannelHarness.h"

namespace {

// |headers| must end with a line break, since Content-Length is appended straight after it. The
// length is taken from the body, so a body with blank lines or several megabytes is still framed
// correctly.
std::string Request(const std::string &method, const std::string &headers, const std::string &body) {
  return "MRCP/2.0 ... " + method + " 5\n" + headers + "Content-Length:" + std::to_string(body.size()) +
         "\n\n" + body;
}

// Status code of an MRCPv2 response ("MRCP/2.0 len id status state"), 0 otherwise.
int Status(const std::string &text) {
  // Cuts off the first line so that words from headers or the body can never be read as the
  // status.
  std::istringstream first(text.substr(0, text.find('\n')));
  std::string version, length, id;
  int status = 0;
  // Takes the fourth word: "MRCP/2.0 83 5 409 COMPLETE" gives 409. If an earlier word is missing,
  // the stream fails and status keeps its 0.
  first >> version >> length >> id >> status;
  return status;
}

int Cause(const std::string &text) {
  size_t at = text.find("Completion-Cause:");
  // 17 is the length of "Completion-Cause:". atoi stops at the first character that is no digit,
  // so "004 grammar-load-failure" gives 4. A missing header gives -1, because 0 is a real cause,
  // success.
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 17);
}

std::string Uris(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i)
    body += "builtin:speech/transcribe?bot-name=B" + std::to_string(i) + "\r\n";
  return body;
}

// |count| is the total number of parameters, bot-name included, so the URI has count - 1
// separators: Parameters(2) ends in "?bot-name=B;p1=v".
std::string Parameters(size_t count) {
  std::string uri = "builtin:speech/transcribe?bot-name=B";
  for (size_t i = 1; i < count; ++i) uri += ";p" + std::to_string(i) + "=v";
  return uri;
}

std::string Srgs(size_t size) {
  std::string doc = "<grammar root=\"r\"><rule id=\"r\"><one-of><item>yes</item></one-of></rule>";
  // 17 covers the comment marks (7) and the closing grammar tag (10). The head is 71 bytes, so
  // Srgs(100) gets 12 fill characters. A |size| too small for the frame gives an empty comment
  // instead of a wrapped subtraction. The right side is built before doc grows, so both doc.size()
  // calls see the head alone.
  doc += "<!--" + std::string(size > doc.size() + 17 ? size - doc.size() - 17 : 0, 'x') + "--></grammar>";
  return doc;
}

struct LimitCase {
  const char *name;
  const char *method;
  const char *content_type;
  std::string body;
  int status;
  const char *log;  // the refusal's line, "" when the body is accepted
};

// gtest finds this through the namespace of LimitCase and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const LimitCase &c, std::ostream *os) {
  *os << c.name;
}

class GrammarLimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GrammarLimitsTest, RefusedPastTheBoundsOnly) {
  const LimitCase &c = GetParam();
  // A new harness for each case keeps the log and the channel's grammars free of leftovers, which
  // the exact counts below depend on.
  orv_test::ChannelHarness h;
  ASSERT_TRUE(h.OpenEngine("<streaming-recognition/>"));
  orv_channel_t *channel = h.OpenChannel();
  ASSERT_NE(nullptr, channel);
  ASSERT_TRUE(
      h.Send(channel, Request(c.method,
                              std::string("Channel-Identifier:x@speechrecog\nContent-Id:g1\nContent-Type:") +
                                  c.content_type + "\n",
                              c.body)));
  std::string answer = h.NextContaining(channel, "MRCP/2.0");
  EXPECT_EQ(c.status, Status(answer)) << answer.substr(0, 200);
  // An empty log text marks an accepted body; then it is enough that the status fits and no
  // refusal was logged.
  if (*c.log) {
    EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE, Cause(answer));
    size_t lines = 0;
    // Adds 1 for each matching line. The total must be exactly 1, so a refusal reported twice
    // fails as well.
    for (const auto &line : h.log.Lines()) lines += line.message.find(c.log) != std::string::npos;
    EXPECT_EQ(1u, lines) << c.log;
    // Starts at 1 so that the expected 0 can only come from the lambda having run.
    size_t grammars = 1;
    ASSERT_TRUE(h.OnWorker([&] { grammars = h.Lex(channel)->GetGrammars().size(); }));
    // A refused body must leave nothing behind: no grammar may be registered under the content id
    // g1.
    EXPECT_EQ(0u, grammars);
  } else {
    EXPECT_FALSE(h.log.Contains("Grammar Refused"));
  }
  h.CloseChannel(channel);
}

// Blank lines do not count as URIs, but lines are numbered from 1 in the message, hence "URI 2"
// for the second line. The parameter bound counts separators: 1001 parameters have 1000 of them
// and pass, 1002 have 1001 and are refused. RECOGNIZE rows show that a grammar sent along with a
// recognition meets the same bounds as one defined beforehand.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GrammarLimitsTest,
    ::testing::Values(LimitCase{"UrisAtTheBound", "DEFINE-GRAMMAR", "text/uri-list",
                                Uris(LEX::kMaxGrammarUris), 200, ""},
                      LimitCase{"OneUriTooMany", "DEFINE-GRAMMAR", "text/uri-list",
                                "\r\n \r\n" + Uris(LEX::kMaxGrammarUris + 1), 409,
                                "Grammar Refused: more than 1000 URIs in the list"},
                      LimitCase{"ParametersAtTheBound", "DEFINE-GRAMMAR", "text/grammar-ref-list",
                                "<" + Parameters(LEX::kMaxGrammarUriParameters + 1) + ">", 200, ""},
                      LimitCase{"OneParameterTooMany", "DEFINE-GRAMMAR", "text/uri-list",
                                "builtin:dtmf/digits\n" + Parameters(LEX::kMaxGrammarUriParameters + 2), 409,
                                "Grammar Refused: more than 1000 parameters in URI 2 of the list"},
                      LimitCase{"RecognizeWithTooManyParameters", "RECOGNIZE", "text/uri-list",
                                Parameters(LEX::kMaxGrammarUriParameters + 2), 409,
                                "Grammar Refused: more than 1000 parameters in URI 1 of the list"},
                      LimitCase{"SrgsAtTheBound", "DEFINE-GRAMMAR", "application/srgs+xml",
                                Srgs(LEX::kMaxGrammarBodyBytes), 200, ""},
                      LimitCase{"SrgsTooLarge", "DEFINE-GRAMMAR", "application/srgs+xml",
                                Srgs(LEX::kMaxGrammarBodyBytes + 1), 409,
                                "Grammar Refused: body of 4194305 bytes, at most 4194304 accepted"},
                      LimitCase{"SpeechContextTooLarge", "RECOGNIZE", "application/xml",
                                "<speech-context id=\"c\"><phrase>yes</phrase>" +
                                    std::string(LEX::kMaxGrammarBodyBytes, ' ') + "</speech-context>",
                                409, "Grammar Refused: body of"}),
    [](const ::testing::TestParamInfo<LimitCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
