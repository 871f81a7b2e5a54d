#include "orvhttp2client/OrvHttp2ClientRequest.h"

#include <gtest/gtest.h>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Client;
using OrvHttp2Client::Http2Request;
using OrvHttp2Client::Http2Response;

TEST(Http2ResponseTest, IsSucessReadsTheStatusAsADecimalInteger) {
  struct Case {
    const char *status;  // nullptr: no ":status" field
    bool success;
  } cases[] = {
      {"200", true},         {" 200", true},
      {"200 OK", true},      {"0200", true},
      {"204", false},        {"404", false},
      {"", false},           {nullptr, false},
      {"20", false},         {"2000", false},
      {"abc", false},        {"x200", false},
      {"4294967496", false}, {"18446744073709551816", false},
  };
  for (const auto &c : cases) {
    Http2Response response;
    response.AddHeader("content-type", "text/plain");
    if (c.status) response.AddHeader(":status", c.status);
    EXPECT_EQ(response.IsSucess(), c.success) << (c.status ? c.status : "(none)");
  }
}

TEST(Http2ResponseTest, ARepeatedNameKeepsItsFirstValue) {
  Http2Response response;
  response.AddHeader(":status", "200");
  response.AddHeader(":status", "500");
  EXPECT_TRUE(response.IsSucess());
  response.Clear();
  EXPECT_TRUE(response.GetHeaders().empty());
}

TEST(Http2RequestTest, RedactProxyUriMasksOnlyThePassword) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://user:****@proxy:3128"},
      {"http://user:se:cr@et@proxy:3128/x", "http://user:****@proxy:3128/x"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"user:secret@proxy", "user:****@proxy"},
  };
  for (const auto &c : cases) EXPECT_EQ(OrvHttp2Client::RedactProxyUri(c.in), c.out) << c.in;
}

// Submit's checks, on a client that is never started: a valid request is only queued.
TEST(Http2RequestTest, SubmitValidatesTheUrisAndComputesTheKey) {
  Http2LogCapture log;
  struct Case {
    const char *uri;
    const char *proxy;
    const char *key;      // expected key; nullptr when Submit must fail
    const char *message;  // the failure's log line (a part of it)
  } cases[] = {
      {"https://example.com/path", "", "https://example.com:443", nullptr},
      {"https://example.com:443/path", "", "https://example.com:443", nullptr},
      {"HTTPS://Example.com/path", "", "HTTPS://Example.com:443", nullptr},
      {"http://example.com", "", "http://example.com:80", nullptr},
      {"https://example.com:8443/a?b=c", "http://proxy:3128", "https://example.com:8443", nullptr},
      {"example.com/path", "", nullptr, "Malformed URI scheme [example.com/path] provided for <n>"},
      {"ftp://example.com/file", "", nullptr,
       "Unknown URI scheme [ftp] for [ftp://example.com/file] <n>: must be either http or https"},
      {"https:///nohost", "", nullptr, "Failed to get host for [https:///nohost] <n>"},
      {"http://exa mple.com/", "", nullptr, "Malformed HTTP URI [http://exa mple.com/] provided for <n>"},
      {"https://example.com/", "http://user:hunter2@pro xy:3128", nullptr,
       "Malformed HTTP Proxy URI [http://user:****@pro xy:3128] provided for <n>"},
  };
  for (const auto &c : cases) {
    Http2Client client("H2C-U", log.source(), false);
    Http2TestHandler handler;
    Http2Request request("n", &handler, &client);
    request.SetUri(c.uri);
    request.SetProxyUri(c.proxy);
    bool ok = request.Submit();
    if (c.key) {
      EXPECT_TRUE(ok) << c.uri;
      EXPECT_EQ(request.GetKey(), c.key) << c.uri;
      EXPECT_NE(request.GetParsedUri(), nullptr);
      EXPECT_EQ(request.GetParsedProxyUri() != nullptr, *c.proxy != '\0') << c.uri;
    } else {
      EXPECT_FALSE(ok) << c.uri;
      EXPECT_EQ(request.GetParsedUri(), nullptr) << c.uri;
      EXPECT_EQ(request.GetParsedProxyUri(), nullptr) << c.uri;
      EXPECT_TRUE(log.Contains(std::string("[WARNING] [H2C-TEST] ") + c.message)) << c.message;
    }
  }
  EXPECT_FALSE(log.Contains("hunter2"));
}

class Http2RequestFlowTest : public Http2Fixture {};

// A failed Submit posts nothing: no handler call ever comes for it, while the next request is served.
TEST_F(Http2RequestFlowTest, AFailedSubmitLeavesNoEventBehind) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *bad = NewRequest("mailto:someone");
  EXPECT_FALSE(bad->Submit());
  Http2Request *good = NewRequest(Url("https", server->port(), "/hold"));
  ASSERT_TRUE(good->Submit());
  ASSERT_TRUE(handler_.WaitFor(good, Http2TestHandler::RESPONSE));
  good->Complete(0);
  ASSERT_TRUE(handler_.WaitFor(good, Http2TestHandler::COMPLETE));
  StopClient();
  EXPECT_TRUE(handler_.CallsOf(bad).empty());
}

}  // namespace
}  // namespace orv_test
