#include "orvaws/OrvAwsSigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "OrvAwsTestFiles.h"
#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsLexStream.h"
#include "support/TestUtil.h"

using namespace OrvAws;
using orv_test::ReadText;
using orv_test::SharedPath;

namespace {

const char *const kSuiteAccessKey = "AKIDEXAMPLE";
const char *const kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const int64_t kSuiteTimeMs = 1440938160000LL;  // 2015-08-30T12:36:00Z

// Parses a raw request of the suites: request line, headers (a line starting with blanks continues
// the previous value), blank line, body.
HttpRequest ParseRawRequest(const std::string &text) {
  HttpRequest r;
  std::vector<std::string> lines;
  size_t pos = 0;
  size_t bodyStart = std::string::npos;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.empty() && !lines.empty()) {
      bodyStart = nl == std::string::npos ? text.size() : nl + 1;
      break;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  const std::string &first = lines.at(0);
  size_t sp = first.find(' ');
  size_t proto = first.rfind(" HTTP/");
  r.method = first.substr(0, sp);
  std::string target = first.substr(sp + 1, proto - sp - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      r.headers.back().second += " " + l;
      continue;
    }
    size_t colon = l.find(':');
    r.headers.emplace_back(l.substr(0, colon), l.substr(colon + 1));
  }
  if (bodyStart != std::string::npos && bodyStart < text.size()) r.body = text.substr(bodyStart);
  if (const std::string *host = r.GetHeader("host")) r.host = *host;
  r.scheme = "https";
  return r;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---- classic suite: <case>/<case>.{req,creq,sts,authz} anywhere under the folder ----

const char kClassicSuite[] = "testdata/sigv4/aws4_testsuite";
const char kCrtSuite[] = "testdata/sigv4/aws-signing-test-suite/v4";

// Listed while the tests are registered: an absent folder gives the placeholder case alone.
std::vector<std::string> ClassicCases() {
  std::vector<std::string> out;
  const std::string root = SharedPath(kClassicSuite);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".req") {
      out.push_back(std::filesystem::relative(it->path().parent_path(), root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return orv_test::CasesOrPlaceholder(out);
}

class ClassicSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(ClassicSuite, MatchesEveryStage) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kClassicSuite);
  const std::string dir = SharedPath("testdata/sigv4/aws4_testsuite/" + GetParam());
  const std::string name = std::filesystem::path(GetParam()).filename().string();
  HttpRequest req = ParseRawRequest(ReadText(dir + "/" + name + ".req"));

  Sigv4Signer signer(nullptr, "us-east-1", "service");
  SigningCredentials creds{kSuiteAccessKey, kSuiteSecret, ""};
  Sigv4Trace trace;
  ASSERT_TRUE(signer.SignRequest(req, PayloadMode::SignBody, creds, kSuiteTimeMs, &trace));
  ASSERT_NE(req.GetHeader("authorization"), nullptr);

  // The signature of the signed request is checked in every case. In one case of this copy
  // (get-vanilla-with-session-token) the other files disagree with it and with each other (the
  // token in .creq is made from the signature), so the stages are compared only when the case's
  // own files agree.
  HttpRequest signedReq = ParseRawRequest(ReadText(dir + "/" + name + ".sreq"));
  ASSERT_NE(signedReq.GetHeader("authorization"), nullptr);
  std::string expectedAuthz = *signedReq.GetHeader("authorization");
  expectedAuthz.erase(0, expectedAuthz.find_first_not_of(' '));
  EXPECT_EQ(SignatureFromAuthorization(*req.GetHeader("authorization")),
            SignatureFromAuthorization(expectedAuthz));
  const std::string authz = Trimmed(ReadText(dir + "/" + name + ".authz"));
  if (authz != expectedAuthz) {
    GTEST_SKIP() << "case files disagree with its signed request; stages not compared";
  }
  EXPECT_EQ(trace.canonicalRequest, ReadText(dir + "/" + name + ".creq"));
  EXPECT_EQ(trace.stringToSign, ReadText(dir + "/" + name + ".sts"));
  EXPECT_EQ(*req.GetHeader("authorization"), authz);
}

INSTANTIATE_TEST_SUITE_P(Aws4Testsuite, ClassicSuite, ::testing::ValuesIn(ClassicCases()),
                         [](const auto &param_info) { return orv_test::TestName(param_info.param); });

// ---- aws-c-auth suite: <case>/{context.json,request.txt,header-*.txt} ----

class CrtSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(CrtSuite, HeaderSigningMatchesEveryStage) {
  ORV_SKIP_WITHOUT_SHARED_DATA(kCrtSuite);
  const std::string dir = SharedPath("testdata/sigv4/aws-signing-test-suite/v4/" + GetParam());
  auto ctx = nlohmann::json::parse(ReadText(dir + "/context.json"));
  HttpRequest req = ParseRawRequest(ReadText(dir + "/request.txt"));

  Sigv4Options opts;
  opts.normalizePath = ctx.at("normalize").get<bool>();
  opts.addContentSha256Header = ctx.at("sign_body").get<bool>();
  opts.signSessionToken = !ctx.value("omit_session_token", false);
  SigningCredentials creds;
  creds.accessKeyId = ctx["credentials"]["access_key_id"];
  creds.secretAccessKey = ctx["credentials"]["secret_access_key"];
  creds.sessionToken = ctx["credentials"].value("token", "");
  ASSERT_EQ(ctx.at("timestamp").get<std::string>(), "2015-08-30T12:36:00Z");

  Sigv4Signer signer(nullptr, ctx.at("region"), ctx.at("service"), opts);
  Sigv4Trace trace;
  ASSERT_TRUE(signer.SignRequest(req, PayloadMode::SignBody, creds, kSuiteTimeMs, &trace));
  EXPECT_EQ(trace.canonicalRequest, ReadText(dir + "/header-canonical-request.txt"));
  EXPECT_EQ(trace.stringToSign, ReadText(dir + "/header-string-to-sign.txt"));
  EXPECT_EQ(trace.signature, Trimmed(ReadText(dir + "/header-signature.txt")));
  EXPECT_EQ(SignatureFromAuthorization(*req.GetHeader("Authorization")), trace.signature);
  // The token travels whether or not it was signed.
  if (!creds.sessionToken.empty()) {
    ASSERT_NE(req.GetHeader("x-amz-security-token"), nullptr);
    EXPECT_EQ(*req.GetHeader("x-amz-security-token"), creds.sessionToken);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AwsSigningTestSuiteV4, CrtSuite,
    ::testing::ValuesIn(orv_test::CasesOrPlaceholder(orv_test::ListDir(SharedPath(kCrtSuite), true))),
    [](const auto &param_info) { return orv_test::TestName(param_info.param); });

// ---- encoding rules the suites do not reach ----

TEST(Sigv4Encoding, UriEncodeAndCanonicalParts) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  } cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b+c*d@e:f", false, "a%20b%2Bc%2Ad%40e%3Af"},
      {"/x/y z/", true, "/x/y%20z/"},
      {"/x/y", false, "%2Fx%2Fy"},
      {"%41", false, "%2541"},
      {"\xe1\x88\xb4", false, "%E1%88%B4"},
  };
  for (const auto &c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;

  // Sorting is by encoded key then value; repeated keys keep both values.
  EXPECT_EQ(CanonicalQuery("b=2&a=3&a=1&c"), "a=1&a=3&b=2&c=");
  EXPECT_EQ(CanonicalQuery("x=%zz&y=a+b"), "x=%25zz&y=a%2Bb");
  EXPECT_EQ(CanonicalQuery(""), "");

  // Wire paths that are already encoded are encoded once more, as services expect.
  Sigv4Options opts;
  EXPECT_EQ(CanonicalUri("/sessions/a%40b/conversation", opts), "/sessions/a%2540b/conversation");
  EXPECT_EQ(CanonicalUri("", opts), "/");
  opts.encodePath = false;
  opts.normalizePath = false;
  EXPECT_EQ(CanonicalUri("/a//b/%41", opts), "/a//b/%41");
  EXPECT_EQ(NormalizePath("/a/b/../../../c/./"), "/c/");
  EXPECT_EQ(NormalizePath("/a/."), "/a/");
}

TEST(Sigv4Encoding, AmzDateAndSignatureExtraction) {
  EXPECT_EQ(AmzDate(kSuiteTimeMs), "20150830T123600Z");
  EXPECT_EQ(AmzDate(kSuiteTimeMs + 999), "20150830T123600Z");
  EXPECT_EQ(AmzDate(951782400000LL), "20000229T000000Z");
  EXPECT_EQ(
      SignatureFromAuthorization("AWS4-HMAC-SHA256 Credential=a/b, SignedHeaders=host, Signature=abc123"),
      "abc123");
  EXPECT_EQ(SignatureFromAuthorization("Basic xyz"), "");
}

TEST(Sigv4Signer, StreamingRequestSignsTheLiteralAsHeaderAndPayload) {
  HttpRequest req;
  req.host = "runtime-v2-lex.us-east-1.amazonaws.com";
  req.path = "/bots/B/botAliases/A/botLocales/en_US/sessions/S/conversation";
  req.SetHeader("Content-Type", "application/vnd.amazon.eventstream");
  Sigv4Signer signer(nullptr, "us-east-1", "lex");
  Sigv4Trace trace;
  ASSERT_TRUE(
      signer.SignRequest(req, PayloadMode::StreamingEvents, {"AK", "SK", "TOKEN"}, kSuiteTimeMs, &trace));
  EXPECT_EQ(*req.GetHeader("x-amz-content-sha256"), "STREAMING-AWS4-HMAC-SHA256-EVENTS");
  EXPECT_NE(trace.canonicalRequest.find("\nx-amz-content-sha256:STREAMING-AWS4-HMAC-SHA256-EVENTS\n"),
            std::string::npos);
  EXPECT_EQ(trace.canonicalRequest.substr(trace.canonicalRequest.rfind('\n') + 1),
            "STREAMING-AWS4-HMAC-SHA256-EVENTS");
  EXPECT_NE(trace.canonicalRequest.find("x-amz-security-token:TOKEN\n"), std::string::npos);
  EXPECT_EQ(*req.GetHeader("host"), req.host);

  // Signing again (a retry) replaces the earlier signature instead of signing it.
  std::string first = *req.GetHeader("authorization");
  ASSERT_TRUE(
      signer.SignRequest(req, PayloadMode::StreamingEvents, {"AK", "SK", "TOKEN"}, kSuiteTimeMs, &trace));
  EXPECT_EQ(*req.GetHeader("authorization"), first);
  size_t authCount = 0;
  for (const auto &h : req.headers) authCount += h.first == "Authorization";
  EXPECT_EQ(authCount, 1u);
}

TEST(HttpRequest, SetUriTakesAbsoluteHttpUrisOnly) {
  struct Case {
    const char *uri;
    bool ok;
    const char *scheme, *host, *path, *query;
  } cases[] = {
      {"https://runtime-v2-lex.us-east-1.amazonaws.com", true, "https",
       "runtime-v2-lex.us-east-1.amazonaws.com", "", ""},
      {"HTTP://127.0.0.1:8443/base/x?a=1&b#frag", true, "http", "127.0.0.1:8443", "/base/x", "a=1&b"},
      {"https://[::1]:9000?q", true, "https", "[::1]:9000", "", "q"},
      {"runtime-v2-lex.us-east-1.amazonaws.com", false, "", "", "", ""},
      {"ftp://host/x", false, "", "", "", ""},
      {"https:///path", false, "", "", "", ""},
      {"https://user@host/", false, "", "", "", ""},
  };
  for (const auto &c : cases) {
    HttpRequest r;
    r.path = "/untouched";
    EXPECT_EQ(r.SetUri(c.uri), c.ok) << c.uri;
    if (!c.ok) {
      EXPECT_EQ(r.path, "/untouched") << c.uri;
      continue;
    }
    EXPECT_EQ(r.scheme, c.scheme) << c.uri;
    EXPECT_EQ(r.host, c.host) << c.uri;
    EXPECT_EQ(r.path, c.path) << c.uri;
    EXPECT_EQ(r.query, c.query) << c.uri;
  }
}

TEST(Sigv4Signer, FailsWithoutCredentials) {
  HttpRequest req;
  req.host = "h";
  Sigv4Signer none(nullptr, "r", "s");
  EXPECT_FALSE(none.SignRequest(req, PayloadMode::SignBody));
  Sigv4Signer empty(
      [](SigningCredentials &c) {
        c = SigningCredentials{"AK", "", ""};
        return true;
      },
      "r", "s");
  EXPECT_FALSE(empty.SignRequest(req, PayloadMode::SignBody));
  Sigv4Signer refusing([](SigningCredentials &) { return false; }, "r", "s");
  EXPECT_FALSE(refusing.SignRequest(req, PayloadMode::SignBody));
  EXPECT_EQ(req.GetHeader("authorization"), nullptr);
}

TEST(SigningKeyCache, DerivesOncePerScopeAndSecret) {
  SigningKeyCache cache;
  Sha256Digest expected;
  ASSERT_TRUE(DeriveSigningKey("secret", "20150830", "us-east-1", "lex", expected));
  HmacSha256 reference;
  ASSERT_TRUE(reference.SetKey(expected.data(), expected.size()));
  Sha256Digest a, b;

  struct Step {
    const char *secret, *date, *region, *service;
    uint64_t derivations;
  } steps[] = {
      {"secret", "20150830", "us-east-1", "lex", 1}, {"secret", "20150830", "us-east-1", "lex", 1},
      {"secret", "20150831", "us-east-1", "lex", 2}, {"secret", "20150831", "us-west-2", "lex", 3},
      {"secret", "20150831", "us-west-2", "sts", 4}, {"other", "20150831", "us-west-2", "sts", 5},
      {"secret", "20150830", "us-east-1", "lex", 6},
  };
  for (const auto &s : steps) {
    HmacSha256 *mac = cache.Get(s.secret, s.date, s.region, s.service);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(cache.Derivations(), s.derivations) << s.secret << " " << s.date << " " << s.region;
  }
  // The cached key is the derived one.
  ASSERT_TRUE(cache.Get("secret", "20150830", "us-east-1", "lex")->Mac(std::string("x"), a));
  ASSERT_TRUE(reference.Mac(std::string("x"), b));
  EXPECT_EQ(a, b);
}

// ---- botocore, installed from Debian, as an independent signer ----

std::string RunPython(const std::string &script, const std::string &input) {
  std::string inPath = std::string(ORV_BINARY_DIR) + "/orvaws_oracle_in.json";
  {
    std::ofstream f(inPath);
    f << input;
  }
  std::string cmd = "/usr/bin/python3 '" + script + "' < '" + inPath + "'";
  orv_test::CommandResult result = orv_test::RunCommand(cmd);
  return result.ok() ? result.output : std::string();
}

TEST(Sigv4Oracle, BotocoreSignsTheSameStartConversationRequest) {
  const std::string script = std::string(ORV_SOURCE_DIR) + "/tests/orvaws/oracle/botocore_sign.py";
  struct Case {
    std::string session;
    std::string token;
    std::string region;
  } cases[] = {
      {"plain-session-1", "", "us-east-1"},
      {"6b1f3a@speechrecog", "FwoGZXIvYXdzEXAMPLETOKEN//+==", "eu-west-2"},
      {"a:b.c_d~e f", "", "ap-southeast-2"},
  };
  for (const auto &c : cases) {
    Lex::StartConversationRequest start;
    start.botId = "BOT12345";
    start.botAliasId = "TSTALIASID";
    start.localeId = "en_US";
    start.sessionId = c.session;
    start.conversationMode = "AUDIO";
    HttpRequest req;
    ASSERT_TRUE(start.BuildHttpRequest("https://runtime-v2-lex." + c.region + ".amazonaws.com", req));
    EventStreamSigner signer(nullptr, c.region, "lex");
    const int64_t now = 1766052000000LL;  // 2025-12-18T10:00:00Z
    ASSERT_TRUE(signer.SignRequest(req, {"AKIDEXAMPLE", kSuiteSecret, c.token}, now));

    nlohmann::json in = {{"method", "POST"},
                         {"url", req.FullUri()},
                         {"headers",
                          {{"Content-Type", "application/vnd.amazon.eventstream"},
                           {"X-Amz-Lex-Conversation-Mode", "AUDIO"},
                           {"X-Amz-Content-SHA256", "STREAMING-AWS4-HMAC-SHA256-EVENTS"}}},
                         {"region", c.region},
                         {"service", "lex"},
                         {"access_key", "AKIDEXAMPLE"},
                         {"secret_key", kSuiteSecret},
                         {"token", c.token},
                         {"epoch", now / 1000}};
    std::string out = RunPython(script, in.dump());
    ASSERT_FALSE(out.empty()) << "botocore oracle failed for " << c.session;
    auto got = nlohmann::json::parse(out);
    EXPECT_EQ(*req.GetHeader("Authorization"), got.at("Authorization").get<std::string>()) << c.session;
    EXPECT_EQ(*req.GetHeader("X-Amz-Date"), got.at("X-Amz-Date").get<std::string>());
    if (!c.token.empty()) {
      EXPECT_EQ(*req.GetHeader("X-Amz-Security-Token"), got.at("X-Amz-Security-Token").get<std::string>());
    }
  }
}

}  // namespace
