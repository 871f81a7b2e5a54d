// Request text as users write it, made exact, and requests built from options; both checked by
// the host's own parser.
#include "host_mrcp.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <string>

#include "orvaneserver/mrcp_codec.h"

namespace {

using ovslex_host::MrcpRequestPrepare;

// Each test gets a fresh fixture, so its pool and last error are its own. A message returned by
// Parse lives in pool_ and is valid until TearDown.
class HostMrcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
  }
  // The pool goes first: apr_terminate tears down the APR state that the pool depends on.
  void TearDown() override {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  // Parses the text as the host does when it is sent; NULL with the fault in error_.
  mrcp_message_t *Parse(const std::string &text) {
    apr_size_t size = 0;
    // The filled text can differ in length from the input, so the parser below is given the size
    // set here and not text.size().
    char *filled = mrcp_message_length_fill(text.data(), text.size(), pool_, &size);
    mrcp_message_t *message = nullptr;
    if (!mrcp_message_parse(filled, size, pool_, &message, nullptr, &error_)) return nullptr;
    return message;
  }
  apr_pool_t *pool_ = nullptr;
  // Kept in the fixture so that an assertion can still print the parser's reason after Parse has
  // returned NULL.
  mrcp_codec_error_t error_{};
};

TEST_F(HostMrcpTest, HandWrittenRequestsBecomeExact) {
  // These are 62 bytes, so a Content-Length of 62 fits and 61 cuts off the last character.
  const std::string body = "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=TSTALIASID";
  struct Case {
    const char *name;
    std::string text;
    std::string start_line;  // as prepared
    std::string body;
  };
  // In an MRCPv2 start line the prepared text holds "..." where the message-length goes, whether
  // the user wrote a number, wrote the dots or left the field out; the number is put in when Parse
  // fills it. An MRCPv1 start line has no length field and stays as written.
  const Case cases[] = {
      {"exact already",
       "MRCP/2.0 140 RECOGNIZE 1\r\nContent-Type: text/uri-list\r\nContent-Length: 62\r\n\r\n" + body,
       "MRCP/2.0 ... RECOGNIZE 1", body},
      {"bare LF, final newline", "MRCP/2.0 ... RECOGNIZE 1\nContent-Type: text/uri-list\n\n" + body + "\n",
       "MRCP/2.0 ... RECOGNIZE 1", body},
      {"content length one short",
       "MRCP/2.0 ... RECOGNIZE 1\nContent-Length: 61\nContent-Type: text/uri-list\n\n" + body,
       "MRCP/2.0 ... RECOGNIZE 1", body},
      {"message-length left out", "MRCP/2.0 RECOGNIZE 2\nContent-Type: text/uri-list\n\n" + body,
       "MRCP/2.0 ... RECOGNIZE 2", body},
      {"message-length wrong",
       "MRCP/2.0 99 RECOGNIZE 3\ncontent-length: 1000\nContent-Type: text/uri-list\n\n" + body,
       "MRCP/2.0 ... RECOGNIZE 3", body},
      {"no body, stale length", "MRCP/2.0 ... STOP 4\r\nContent-Length: 10\r\n\r\n", "MRCP/2.0 ... STOP 4",
       ""},
      {"no empty line at all", "MRCP/2.0 ... START-INPUT-TIMERS 5\n", "MRCP/2.0 ... START-INPUT-TIMERS 5",
       ""},
      {"MRCPv1", "RECOGNIZE 6 MRCP/1.0\nContent-Type: text/uri-list\nContent-Length: 3\n\n" + body + "\n\n",
       "RECOGNIZE 6 MRCP/1.0", body},
      {"blank lines before", "\n\nMRCP/2.0 ... RECOGNIZE 7\nContent-Type: text/uri-list\n\n" + body,
       "MRCP/2.0 ... RECOGNIZE 7", body},
  };
  for (const Case &c : cases) {
    std::string out, error;
    ASSERT_TRUE(MrcpRequestPrepare(c.text, &out, &error)) << c.name << ": " << error;
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.start_line) << c.name;
    // If the start line kept a bare LF, the first '\n' would come before the first CRLF and the
    // two positions would differ.
    EXPECT_EQ(out.find('\n'), out.find("\r\n") + 1) << c.name << ": every line ends in CRLF";
    mrcp_message_t *m = Parse(out);
    ASSERT_NE(m, nullptr) << c.name << ": " << error_.text << "\n" << out;
    // A message without a body may have a null buffer, which std::string must not be given.
    // Comparing the whole body also shows that a newline typed after it was dropped and that a
    // wrong Content-Length was corrected.
    EXPECT_EQ(std::string(m->body.buf ? m->body.buf : "", m->body.length), c.body) << c.name;
    EXPECT_EQ(m->start_line.message_type, MRCP_MESSAGE_TYPE_REQUEST) << c.name;
  }
}

TEST_F(HostMrcpTest, TextWithoutStartLineIsRefused) {
  std::string out, error;
  for (const char *text : {"", "\n\n", "  \r\n\r\n  "}) {
    EXPECT_FALSE(MrcpRequestPrepare(text, &out, &error)) << text;
    EXPECT_EQ(error, "no MRCP start line");
  }
  // Here the line is recognized as a start line but ends after the length, so the fault named is a
  // different one.
  EXPECT_FALSE(MrcpRequestPrepare("MRCP/2.0 140\n", &out, &error));
  EXPECT_NE(error.find("no method"), std::string::npos) << error;
}

TEST_F(HostMrcpTest, BuiltRequestsParseInEitherVersion) {
  for (mrcp_version_e version : {MRCP_VERSION_1, MRCP_VERSION_2}) {
    ovslex_host::MrcpRequestSpec spec;
    spec.version = version;
    spec.method = RECOGNIZER_START_INPUT_TIMERS;
    spec.id = 12;
    std::string text, error;
    ASSERT_TRUE(ovslex_host::MrcpRequestRender(spec, &text, &error)) << error;
    mrcp_message_t *m = Parse(text);
    ASSERT_NE(m, nullptr) << error_.text << "\n" << text;
    EXPECT_EQ(m->start_line.method_id, static_cast<mrcp_method_id>(RECOGNIZER_START_INPUT_TIMERS));
    EXPECT_EQ(m->start_line.request_id, 12u);

    // The same spec is filled further and rendered again, so version and id carry over from the
    // first request.
    spec.method = RECOGNIZER_RECOGNIZE;
    spec.headers = {{"No-Input-Timeout", "5000"}, {"Vendor-Specific-Parameters", "a=1;b=2"}};
    spec.content_type = "text/uri-list";
    spec.body = ovslex_host::MrcpBotGrammarUri("ORDERBOT01", "TSTALIASID", "en-US");
    ASSERT_TRUE(ovslex_host::MrcpRequestRender(spec, &text, &error)) << error;
    m = Parse(text);
    ASSERT_NE(m, nullptr) << error_.text << "\n" << text;
    EXPECT_EQ(std::string(m->body.buf, m->body.length),
              "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=TSTALIASID;language=en-US");
    // Asserted before the value is read, so 5000 is compared when the parser really took the line
    // as a recognizer header.
    ASSERT_TRUE(mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT));
    EXPECT_EQ(mrcp_resource_header_get(m)->no_input_timeout, 5000u);
  }
}

TEST_F(HostMrcpTest, OptionHelpers) {
  std::pair<std::string, std::string> h;
  EXPECT_TRUE(ovslex_host::MrcpHeaderOptionSplit("No-Input-Timeout: 5000", &h));
  EXPECT_EQ(h, std::make_pair(std::string("No-Input-Timeout"), std::string("5000")));
  // The split is at the first colon; the one inside "http:" stays in the value, as do the
  // parameters after the semicolon.
  EXPECT_TRUE(ovslex_host::MrcpHeaderOptionSplit("Waveform-URI:<http://x/a.wav>;size=1", &h));
  EXPECT_EQ(h.second, "<http://x/a.wav>;size=1");
  // Refused in turn: no colon, nothing before the colon, and a blank inside the name.
  EXPECT_FALSE(ovslex_host::MrcpHeaderOptionSplit("NoColon", &h));
  EXPECT_FALSE(ovslex_host::MrcpHeaderOptionSplit(": value", &h));
  EXPECT_FALSE(ovslex_host::MrcpHeaderOptionSplit("Two Words: x", &h));
  EXPECT_EQ(ovslex_host::MrcpGrammarContentType("a.grxml"), "application/srgs+xml");
  // The file extension is matched without regard to case.
  EXPECT_EQ(ovslex_host::MrcpGrammarContentType("A.SRGS"), "application/srgs+xml");
  EXPECT_EQ(ovslex_host::MrcpGrammarContentType("yes-no.xml"), "application/xml");
  EXPECT_EQ(ovslex_host::MrcpGrammarContentType("bots.txt"), "text/uri-list");
  EXPECT_EQ(ovslex_host::MrcpBotGrammarUri("B", "", ""), "builtin:speech/transcribe?bot-name=B");
}

}  // namespace
