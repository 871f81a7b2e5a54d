// Outside text made safe to log: what servers and proxies echo back (signatures, Authorization values,
// tokens, keys) is masked, a statement stays one line and bounded, and URIs lose their user-info.
#include "orvaws/OrvAwsRedact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *const kSignature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
const char *const kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(OrvAwsRedactTest, SecretsInServerTextAreMasked) {
  struct Case {
    const char *name;
    std::string text;
    std::string secret;  // must be gone
    std::string kept;    // must stay (shows the text was not thrown away whole)
  };
  const std::string auth = std::string(
                               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, "
                               "SignedHeaders=host;x-amz-date, Signature=") +
                           kSignature;
  const Case cases[] = {
      {"echoed Authorization header", "Request was: Authorization: " + auth + "\nHost: sts",
       "Credential=AKID", "Request was"},
      {"signature alone", std::string("bad Signature=") + kSignature + " for request", kSignature,
       "for request"},
      {"proxy Basic credentials", "Proxy-Authorization: Basic dXNlcjpwcm94eVBhc3M=\r\nVia: 1.1 proxy",
       "dXNlcjpwcm94eVBhc3M=", "Via: 1.1 proxy"},
      {"header name in any case",
       "proxy-authorization:Basic dXNlcjpwcm94eVBhc3M=", "dXNlcjpwcm94eVBhc3M=", "proxy-authorization"},
      {"query signature", std::string("GET /?X-Amz-Signature=") + kSignature + "&X-Amz-Date=20240101T000000Z",
       kSignature, "X-Amz-Date=20240101T000000Z"},
      {"security token parameter",
       "X-Amz-Security-Token=IQoJb3JpZ2luX2VjEJr//////////wEaCXVz&Action=AssumeRole", "IQoJb3JpZ2lu",
       "Action=AssumeRole"},
      {"XML element", "<SecretAccessKey>abc/def+ghi</SecretAccessKey><AccessKeyId>ASIA1</AccessKeyId>",
       "abc/def+ghi", "ASIA1"},
      {"JSON member", "{\"Token\": \"tok-123_abc\", \"Code\": \"Success\"}", "tok-123_abc", "Success"},
      {"a bare secret key", std::string("key ") + kSecretKey + " was refused", kSecretKey, "was refused"},
      {"proxy URI with credentials", "connect to http://bob:proxyPass@proxy.local:3128 failed", "proxyPass",
       "proxy.local:3128"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = OrvAws::RedactForLog(c.text);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << out;
  }
  // Prose about tokens and ordinary identifiers are left alone.
  const std::string plain =
      "The security token included in the request is invalid. RequestId c6104cbe-af31-11e0-8154-cbc7ccf896c7 "
      "arn:aws:iam::123456789012:role/test";
  EXPECT_EQ(OrvAws::RedactForLog(plain), plain);
}

// A session token as STS writes them: long, Base64 with many '/'.
std::string SessionToken() {
  std::string token = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ";
  for (int i = 0; token.size() < 400; ++i) token += "Xy9/K" + std::to_string(i * 7919) + "+aB/";
  return token.substr(0, 400);
}

// Whether any 8 characters in a row of |secret| are still in |text| (what masking in pieces would leave).
bool KeepsAPieceOf(const std::string &text, const std::string &secret) {
  for (size_t i = 0; i + 8 <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, 8);
    if (piece.find('/') == std::string::npos && text.find(piece) != std::string::npos) return true;
  }
  return false;
}

std::string JsonEscapedSlashes(const std::string &text, const char *slash) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string(slash) : std::string(1, c);
  return out;
}

TEST(OrvAwsRedactTest, ATokenIsMaskedWholeAlsoWhereJsonEscapesWriteIt) {
  const std::string token = SessionToken();
  for (const char *slash : {"/", "\\/", "\\u002F", "\\u002f"}) {
    SCOPED_TRACE(slash);
    const std::string body = "{\"message\":\"The security token " + JsonEscapedSlashes(token, slash) +
                             " is invalid\",\"__type\":\"UnrecognizedClientException\"}";
    const std::string out = OrvAws::RedactForLog(body, 2048);
    EXPECT_FALSE(KeepsAPieceOf(out, token)) << out;
    EXPECT_NE(out.find("UnrecognizedClientException"), std::string::npos) << out;
    EXPECT_EQ(
        OrvAws::MaskKnownSecrets(body, {token}),
        "{\"message\":\"The security token *** is invalid\",\"__type\":\"UnrecognizedClientException\"}");
  }
}

TEST(OrvAwsRedactTest, KnownSecretsAreMaskedAndNothingElse) {
  struct Case {
    const char *name;
    std::string text, out;
  } cases[] = {
      {"plain, twice", "a=abcd/efgh+ij b=abcd/efgh+ij", "a=*** b=***"},
      {"escaped slash", "\"abcd\\/efgh+ij\"", "\"***\""},
      {"unicode escapes", "abcd\\u002Fefgh\\u002bij", "***"},
      {"an escape that is not of it", "abcd\\nefgh+ij", "abcd\\nefgh+ij"},
      {"a prefix only", "abcd/efgh+i", "abcd/efgh+i"},
      {"at the end, cut", "x abcd/efgh", "x abcd/efgh"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(OrvAws::MaskKnownSecrets(c.text, {"abcd/efgh+ij", "short"}), c.out) << c.name;
  // Too short to tell from ordinary words.
  EXPECT_EQ(OrvAws::MaskKnownSecrets("a short text", {"short"}), "a short text");
}

TEST(OrvAwsRedactTest, HeaderValuesShowNoCredentialAndNoControlByte) {
  const std::string auth = std::string(
                               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/lex/aws4_request, "
                               "SignedHeaders=host;x-amz-date, Signature=") +
                           kSignature;
  struct Case {
    const char *name;
    std::string value;
    std::string out;
  } cases[] = {
      {"authorization", auth, "***"},
      {"Authorization", auth, "***"},
      {"proxy-authorization", "Basic dXNlcjpwYXNz", "***"},
      {"X-Amz-Security-Token", SessionToken(), "***"},
      {"cookie", "session=abc", "***"},
      {"set-cookie", "id=a3fWa; Max-Age=2592000", "***"},
      {":chunk-signature", kSignature, "***"},
      {"x-amzn-requestid", "c6104cbe-af31-11e0-8154-cbc7ccf896c7", "c6104cbe-af31-11e0-8154-cbc7ccf896c7"},
      {"x-echo", std::string("seen Signature=") + kSignature, "seen Signature=***"},
      {":path", std::string("/bots/B/?X-Amz-Signature=") + kSignature + "&X-Amz-Date=1",
       "/bots/B/?X-Amz-Signature=***&X-Amz-Date=1"},
      // However much it looks like a key, the path itself is shown.
      {":path",
       "/bots/ORDERBOT01/botAliases/TSTALIASID/botLocales/en_US/sessions/3c48f6224e0701/conversation",
       "/bots/ORDERBOT01/botAliases/TSTALIASID/botLocales/en_US/sessions/3c48f6224e0701/conversation"},
      {"x-note",
       "red\x1b[31m\x01"
       "bell\x7f\ttab",
       "red\\x1b[31m\\x01bell\\x7f\\x09tab"},
  };
  for (const auto &c : cases) EXPECT_EQ(OrvAws::HeaderValueForLog(c.name, c.value), c.out) << c.name;
  EXPECT_EQ(OrvAws::EscapeControlBytes(std::string("a\0b", 3)), "a\\x00b");
}

TEST(OrvAwsRedactTest, LengthIsBounded) {
  std::string huge = "start " + std::string(100000, 'x') + " end";
  std::string out = OrvAws::RedactForLog(huge);
  EXPECT_LE(out.size(), OrvAws::kMaxLoggedServerText + 16);
  EXPECT_EQ(out.rfind("start ", 0), 0u);
  EXPECT_NE(out.find("[cut]"), std::string::npos);
  // A cut never splits a UTF-8 sequence.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  out = OrvAws::RedactForLog(accents, 101);
  std::string body = out.substr(0, out.find("..."));
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_EQ(OrvAws::RedactForLog("short", 100), "short");
}

TEST(OrvAwsRedactTest, UserInfoOfEveryUriIsMasked) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"user:password@proxy.local", "***@proxy.local"},
      {"http://user:password@proxy.local:3128", "http://***@proxy.local:3128"},
      {"https://u:p@a.example/path?x=1@2 and http://v:q@b.example",
       "https://***@a.example/path?x=1@2 and http://***@b.example"},
      {"proxy.local", "proxy.local"},
      {"https://lex.local:8443/base", "https://lex.local:8443/base"},
      {"user@host", "***@host"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(OrvAws::MaskUriUserInfo(c.in), c.out) << c.in;
}

}  // namespace
