// STS over HTTPS: the query request as sent, answers and error documents, retries, TLS verification, and the
// emulator checking the signature with its own SigV4 implementation.
#include "orvaws/OrvAwsSts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "orvaws/OrvAwsClockSkew.h"
#include "orvaws/OrvAwsRedact.h"
#include "support/AwsTestServer.h"
#include "support/Http2TestPki.h"

namespace {

using orv_test::AwsTestServer;

const char *const kAccessKey = "AKIDSTSTESTSOURCE01";
const char *const kSecret = "stsSourceSecret/With+Chars=";
const char *const kToken = "sourceSessionToken==";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(OrvAwsStsParseTest, AnswersAndErrors) {
  const int64_t exp = 1798000000000;  // whole seconds
  struct Case {
    const char *name;
    std::string xml;
    long status;
    bool ok;
    std::string code;
  };
  const Case cases[] = {
      {"AssumeRole", AwsTestServer::StsCredentials("AssumeRole", "ASIA1", "s1", "t1", exp).body, 200, true,
       ""},
      {"AssumeRoleWithWebIdentity",
       AwsTestServer::StsCredentials("AssumeRoleWithWebIdentity", "ASIA1", "s1", "t1", exp).body, 200, true,
       ""},
      {"error document", AwsTestServer::StsError(403, "AccessDenied", "not allowed").body, 403, false,
       "AccessDenied"},
      {"throttling", AwsTestServer::StsError(400, "Throttling", "Rate exceeded").body, 400, false,
       "Throttling"},
      {"not XML", "<html>oops", 502, false, "HttpError"},
      {"not XML with 200", "{\"json\":1}", 200, false, "MalformedResponse"},
      {"200 without credentials",
       "<AssumeRoleResponse><AssumeRoleResult></AssumeRoleResult></AssumeRoleResponse>", 200, false,
       "MalformedResponse"},
      {"no expiration",
       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S"
       "</SecretAccessKey><SessionToken>T</SessionToken></Credentials></AssumeRoleResult></"
       "AssumeRoleResponse>",
       200, false, "MalformedResponse"},
      {"no session token",
       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S"
       "</SecretAccessKey><Expiration>2026-12-18T12:00:00Z</Expiration></Credentials></AssumeRoleResult>"
       "</AssumeRoleResponse>",
       200, false, "MalformedResponse"},
      {"entity expansion is not followed",
       "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><AssumeRoleResponse><AssumeRoleResult>"
       "<Credentials><AccessKeyId>&x;</AccessKeyId></Credentials></AssumeRoleResult></AssumeRoleResponse>",
       200, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvAws::StsResult r;
    EXPECT_EQ(OrvAws::ParseStsResponse(c.xml, c.status, r), c.ok) << r.ErrorText();
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.credentials.accessKeyId, "ASIA1");
      EXPECT_EQ(r.credentials.secretKey, "s1");
      EXPECT_EQ(r.credentials.sessionToken, "t1");
      EXPECT_EQ(r.credentials.expirationMs, exp);
      EXPECT_EQ(r.assumedRoleArn, "arn:aws:iam::123456789012:role/test/session");
    } else {
      EXPECT_TRUE(r.credentials.IsEmpty());
      if (!c.code.empty()) {
        EXPECT_EQ(r.errorCode, c.code);
      }
      if (c.code == "AccessDenied") {
        EXPECT_EQ(r.errorMessage, "not allowed");
      }
    }
  }
}

class OrvAwsStsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    server_ = std::make_unique<AwsTestServer>(nullptr, pki_.server_cert, pki_.server_key);
    ASSERT_TRUE(server_->Start());
    config_.region = "eu-west-1";
    config_.caFile = pki_.ca_file;
    env_ = OrvAws::MapEnv({{"AWS_ENDPOINT_URL_STS", server_->Url()}});
  }
  std::shared_ptr<OrvAws::AWSCredentialsProvider> Source(bool withToken) {
    return std::make_shared<OrvAws::SimpleAWSCredentialsProvider>(
        OrvAws::AWSCredentials(kAccessKey, kSecret, withToken ? kToken : ""));
  }

  orv_test::Http2TestPki pki_;
  std::unique_ptr<AwsTestServer> server_;
  OrvAws::ClientConfiguration config_;
  OrvAws::EnvLookup env_;
};

TEST_F(OrvAwsStsTest, AssumeRoleSendsSignedQueryRequest) {
  const int64_t exp = (NowMs() / 1000 + 900) * 1000;
  server_->SetHandler([&](const AwsTestServer::Request &) {
    return AwsTestServer::StsCredentials("AssumeRole", "ASIANEW", "newSecret", "newToken", exp);
  });
  OrvAws::StsClient sts(config_, Source(true), env_);
  EXPECT_EQ(sts.Endpoint(), server_->Url());
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/lex&more";
  request.roleSessionName = "sess";
  request.externalId = "ext-1";
  request.durationSeconds = 900;
  OrvAws::StsResult result;
  ASSERT_TRUE(sts.AssumeRole(request, result)) << result.ErrorText();
  EXPECT_EQ(result.credentials.accessKeyId, "ASIANEW");
  EXPECT_EQ(result.credentials.expirationMs, exp);
  EXPECT_EQ(result.attempts, 1);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto &req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/");
  EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  auto form = req.Form();
  EXPECT_EQ(form["Action"], "AssumeRole");
  EXPECT_EQ(form["Version"], "2011-06-15");
  EXPECT_EQ(form["RoleArn"], request.roleArn);  // '&' survived the encoding
  EXPECT_EQ(form["RoleSessionName"], "sess");
  EXPECT_EQ(form["ExternalId"], "ext-1");
  EXPECT_EQ(form["DurationSeconds"], "900");
  std::string auth = req.Header("authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDSTSTESTSOURCE01/", 0), 0u) << auth;
  EXPECT_NE(auth.find("/eu-west-1/sts/aws4_request"), std::string::npos) << auth;
  EXPECT_EQ(req.Header("x-amz-security-token"), kToken);
  EXPECT_FALSE(req.Header("x-amz-date").empty());
}

TEST_F(OrvAwsStsTest, MadeUpSessionNameWhenNoneGiven) {
  server_->SetHandler([&](const AwsTestServer::Request &) {
    return AwsTestServer::StsCredentials("AssumeRole", "ASIANEW", "s", "t", NowMs() + 3600000);
  });
  OrvAws::StsClient sts(config_, Source(false), env_);
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  ASSERT_TRUE(sts.AssumeRole(request, result)) << result.ErrorText();
  auto form = server_->Requests().at(0).Form();
  // The service wants 2 to 64 characters here.
  EXPECT_GE(form["RoleSessionName"].size(), 2u);
  EXPECT_LE(form["RoleSessionName"].size(), 64u);
  EXPECT_EQ(form.count("DurationSeconds"), 0u);
  EXPECT_EQ(form.count("ExternalId"), 0u);
  EXPECT_FALSE(server_->Requests().at(0).HasHeader("x-amz-security-token"));
}

TEST_F(OrvAwsStsTest, RetriesOnlyWhatMayPass) {
  struct Case {
    const char *name;
    std::vector<AwsTestServer::Response> answers;  // last one repeats
    bool ok;
    int attempts;
    std::string code;
  };
  const int64_t exp = NowMs() + 3600000;
  auto good = AwsTestServer::StsCredentials("AssumeRole", "ASIAOK", "s", "t", exp);
  // Some STS front ends answer with the <Error> element alone, not wrapped in <ErrorResponse>.
  auto bare = AwsTestServer::StsError(400, "Throttling", "Rate exceeded");
  bare.body = "<Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>";
  const Case cases[] = {
      {"throttled once", {AwsTestServer::StsError(400, "Throttling", "Rate exceeded"), good}, true, 2, ""},
      {"throttled once, bare Error root", {bare, good}, true, 2, ""},
      {"always throttled, bare Error root", {bare}, false, OrvAws::kStsMaxAttempts, "Throttling"},
      {"5xx twice",
       {AwsTestServer::StsError(503, "ServiceUnavailable", "busy"),
        AwsTestServer::StsError(500, "InternalFailure", "x"), good},
       true,
       3,
       ""},
      {"always throttled",
       {AwsTestServer::StsError(400, "Throttling", "Rate exceeded")},
       false,
       OrvAws::kStsMaxAttempts,
       "Throttling"},
      {"access denied is final",
       {AwsTestServer::StsError(403, "AccessDenied", "no"), good},
       false,
       1,
       "AccessDenied"},
      {"expired token is final",
       {AwsTestServer::StsError(400, "ExpiredToken", "expired"), good},
       false,
       1,
       "ExpiredToken"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<std::vector<AwsTestServer::Response>>(c.answers);
    auto calls = std::make_shared<size_t>(0);
    server_->ClearRequests();
    server_->SetHandler([answers, calls](const AwsTestServer::Request &) {
      size_t i = std::min((*calls)++, answers->size() - 1);
      return (*answers)[i];
    });
    OrvAws::StsClient sts(config_, Source(false), env_);
    OrvAws::AssumeRoleRequest request;
    request.roleArn = "arn:aws:iam::123456789012:role/r";
    OrvAws::StsResult result;
    EXPECT_EQ(sts.AssumeRole(request, result), c.ok) << result.ErrorText();
    EXPECT_EQ(result.attempts, c.attempts);
    EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(c.attempts));
    if (!c.ok) {
      EXPECT_EQ(result.errorCode, c.code);
    }
    if (c.ok) {
      EXPECT_EQ(result.credentials.accessKeyId, "ASIAOK");
    }
  }
}

TEST_F(OrvAwsStsTest, WebIdentityIsUnsignedAndCarriesTheToken) {
  server_->SetHandler([&](const AwsTestServer::Request &) {
    return AwsTestServer::StsCredentials("AssumeRoleWithWebIdentity", "ASIAWEB", "webSecret", "webToken",
                                         NowMs() + 3600000);
  });
  OrvAws::StsClient sts(config_, nullptr, env_);
  OrvAws::AssumeRoleWithWebIdentityRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/web";
  request.roleSessionName = "pod-1";
  request.webIdentityToken = "eyJhbGciOiJSUzI1NiJ9.payload.sig";
  OrvAws::StsResult result;
  ASSERT_TRUE(sts.AssumeRoleWithWebIdentity(request, result)) << result.ErrorText();
  EXPECT_EQ(result.credentials.accessKeyId, "ASIAWEB");
  const auto req = server_->Requests().at(0);
  EXPECT_FALSE(req.HasHeader("authorization"));
  auto form = req.Form();
  EXPECT_EQ(form["Action"], "AssumeRoleWithWebIdentity");
  EXPECT_EQ(form["WebIdentityToken"], request.webIdentityToken);
  EXPECT_EQ(form["RoleSessionName"], "pod-1");
}

TEST_F(OrvAwsStsTest, RefusedWebIdentityTokenIsNotQuotedBack) {
  const std::string token = "eyJraWQiOiJrMSJ9.secret-claims.sig";
  server_->SetHandler([&](const AwsTestServer::Request &req) {
    return AwsTestServer::StsError(400, "ValidationError",
                                   "1 validation error detected: Value '" + req.Form()["WebIdentityToken"] +
                                       "' at 'webIdentityToken' failed to satisfy constraint");
  });
  OrvAws::StsClient sts(config_, nullptr, env_);
  OrvAws::AssumeRoleWithWebIdentityRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/web";
  request.webIdentityToken = token;
  OrvAws::StsResult result;
  EXPECT_FALSE(sts.AssumeRoleWithWebIdentity(request, result));
  EXPECT_EQ(result.errorCode, "ValidationError");
  EXPECT_EQ(result.ErrorText().find(token), std::string::npos) << result.ErrorText();
  EXPECT_NE(result.ErrorText().find("Value '***' at 'webIdentityToken'"), std::string::npos)
      << result.ErrorText();
}

// The configuration's endpoint override is the Lex endpoint: AssumeRole, signed with long-term keys, never
// goes there, only to the STS endpoint of the environment or of the region.
TEST_F(OrvAwsStsTest, EndpointOverrideOfTheConfigurationIsNotUsed) {
  AwsTestServer lex(
      [](const AwsTestServer::Request &) { return AwsTestServer::StsError(500, "Lex", "lex"); });
  ASSERT_TRUE(lex.Start());
  server_->SetHandler([&](const AwsTestServer::Request &) {
    return AwsTestServer::StsCredentials("AssumeRole", "ASIASTS", "s", "t", NowMs() + 3600000);
  });
  OrvAws::ClientConfiguration config = config_;
  config.endpointOverride = lex.Url();
  OrvAws::StsClient sts(config, Source(false), env_);
  EXPECT_EQ(sts.Endpoint(), server_->Url());
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  ASSERT_TRUE(sts.AssumeRole(request, result)) << result.ErrorText();
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(lex.Requests().empty());
  // Without an STS endpoint in the environment: the regional one.
  OrvAws::StsClient regional(config, Source(false), OrvAws::MapEnv({}));
  EXPECT_EQ(regional.Endpoint(), "https://sts.eu-west-1.amazonaws.com");
}

// A service that echoes the request (as some proxies and test doubles do) gets neither the signature nor the
// proxy's credentials into the error text, and what it sends is cut.
TEST_F(OrvAwsStsTest, ReflectedRequestIsMaskedInTheErrorText) {
  server_->SetHandler([&](const AwsTestServer::Request &req) {
    std::string echo = "Authorization: " + req.Header("authorization") +
                       "\nProxy-Authorization: Basic Ym9iOnByb3h5UGFzc3dvcmQ=\nX-Amz-Security-Token: " +
                       req.Header("x-amz-security-token") + "\n" + std::string(20000, 'z');
    return AwsTestServer::StsError(403, "SignatureDoesNotMatch", echo);
  });
  OrvAws::StsClient sts(config_, Source(true), env_);
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  EXPECT_FALSE(sts.AssumeRole(request, result));
  ASSERT_EQ(server_->Requests().size(), 1u);
  std::string signature = OrvAws::SignatureFromAuthorization(server_->Requests()[0].Header("authorization"));
  ASSERT_FALSE(signature.empty());
  const std::string text = result.ErrorText();
  EXPECT_EQ(result.errorCode, "SignatureDoesNotMatch");
  for (const std::string &secret :
       {signature, std::string("Ym9iOnByb3h5UGFzc3dvcmQ="), std::string(kToken)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_LE(text.size(), OrvAws::kMaxLoggedServerText + 64);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(OrvAwsStsTest, OversizedAnswerIsRefused) {
  server_->SetHandler([&](const AwsTestServer::Request &) {
    AwsTestServer::Response r =
        AwsTestServer::StsCredentials("AssumeRole", "ASIABIG", "s", "t", NowMs() + 3600000);
    r.body.insert(r.body.find("<ResponseMetadata>"), "<Pad>" + std::string(2 * 1024 * 1024, 'p') + "</Pad>");
    return r;
  });
  OrvAws::StsClient sts(config_, Source(false), env_);
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  EXPECT_FALSE(sts.AssumeRole(request, result));
  EXPECT_EQ(result.errorCode, "Transport");
  EXPECT_NE(result.errorMessage.find("answer larger than"), std::string::npos) << result.errorMessage;
  EXPECT_TRUE(result.credentials.IsEmpty());
}

// A host clock an hour behind: the service refuses the signature and says its time in the Date header; the
// client signs again with the corrected time at once, and keeps the correction for later requests.
TEST_F(OrvAwsStsTest, ClockSkewIsCorrectedFromTheDateHeader) {
  struct SkewReset {
    ~SkewReset() { OrvAws::SetClockSkewMs(0); }
  } reset;
  const int64_t serverAhead = 3600 * 1000;
  server_->SetHandler([&](const AwsTestServer::Request &req) {
    const int64_t serverNow = NowMs() + serverAhead;
    struct tm tm = {};
    std::string amzDate = req.Header("x-amz-date");
    strptime(amzDate.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    const int64_t signedAt = static_cast<int64_t>(timegm(&tm)) * 1000;
    if (std::llabs(signedAt - serverNow) > 5 * 60 * 1000) {
      AwsTestServer::Response r =
          AwsTestServer::StsError(403, "SignatureDoesNotMatch",
                                  "Signature expired: " + amzDate + " is now earlier than the server time");
      time_t secs = static_cast<time_t>(serverNow / 1000);
      char date[64];
      strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&secs, &tm));
      r.headers.emplace_back("Date", date);
      return r;
    }
    return AwsTestServer::StsCredentials("AssumeRole", "ASIASKEW", "s", "t", serverNow + 3600000);
  });
  OrvAws::StsClient sts(config_, Source(false), env_);
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  ASSERT_TRUE(sts.AssumeRole(request, result)) << result.ErrorText();
  EXPECT_EQ(result.attempts, 2);
  EXPECT_EQ(result.credentials.accessKeyId, "ASIASKEW");
  EXPECT_NEAR(static_cast<double>(OrvAws::ClockSkewMs()), static_cast<double>(serverAhead), 5000.0);
  // The next request is signed right the first time.
  server_->ClearRequests();
  ASSERT_TRUE(sts.AssumeRole(request, result)) << result.ErrorText();
  EXPECT_EQ(result.attempts, 1);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(OrvAwsStsTest, PeerIsVerified) {
  struct Case {
    const char *name;
    std::string cert, key;
    std::string ca;
  };
  const Case cases[] = {
      {"certificate of an untrusted CA", pki_.untrusted_cert, pki_.untrusted_key, pki_.ca_file},
      {"certificate for another name", pki_.wrong_host_cert, pki_.wrong_host_key, pki_.ca_file},
      {"test CA not given", pki_.server_cert, pki_.server_key, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AwsTestServer server(
        [](const AwsTestServer::Request &) {
          return AwsTestServer::StsCredentials("AssumeRole", "ASIABAD", "s", "t", NowMs() + 3600000);
        },
        c.cert, c.key);
    ASSERT_TRUE(server.Start());
    OrvAws::ClientConfiguration config = config_;
    config.caFile = c.ca;
    OrvAws::StsClient sts(config, Source(false), OrvAws::MapEnv({{"AWS_ENDPOINT_URL_STS", server.Url()}}));
    OrvAws::AssumeRoleRequest request;
    request.roleArn = "arn:aws:iam::123456789012:role/r";
    OrvAws::StsResult result;
    EXPECT_FALSE(sts.AssumeRole(request, result));
    EXPECT_EQ(result.errorCode, "Transport");
    EXPECT_TRUE(result.credentials.IsEmpty());
    EXPECT_TRUE(server.Requests().empty());  // nothing was sent to the unverified peer
  }
}

TEST_F(OrvAwsStsTest, UnreachableEndpointFailsWithinTheTimeouts) {
  server_->Stop();
  OrvAws::StsClient sts(config_, Source(false), env_);
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/r";
  OrvAws::StsResult result;
  EXPECT_FALSE(sts.AssumeRole(request, result));
  EXPECT_EQ(result.errorCode, "Transport");
  EXPECT_EQ(result.attempts, OrvAws::kStsMaxAttempts);
}

// ---- against the Lex emulator, whose STS checks the signature with the JavaScript SDK's signer ----

class Emulator {
 public:
  bool Start() {
    char dir[] = "/tmp/orvaws-sts-emu-XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string bin = std::string(ORV_SOURCE_DIR) + "/tools/lex-emulator/bin/lex-emulator";
      std::string bots = std::string(ORV_SOURCE_DIR) + "/tools/lex-emulator/bots";
      execlp("node", "node", bin.c_str(), "--listen", "127.0.0.1:0", "--state", dir_.c_str(), "--bots",
             bots.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[8192];
    bool got = f && fgets(line, sizeof(line), f);
    if (f) fclose(f);
    if (!got) return false;
    info_ = nlohmann::json::parse(line, nullptr, false);
    return info_.is_object();
  }
  ~Emulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const nlohmann::json &info() const { return info_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  nlohmann::json info_;
};

TEST(OrvAwsStsEmulatorTest, AssumeRoleSignatureAcceptedAndBadSecretRefused) {
  Emulator emu;
  ASSERT_TRUE(emu.Start()) << "lex emulator did not start (node and tools/lex-emulator packages installed?)";
  const auto &info = emu.info();
  OrvAws::ClientConfiguration config;
  config.region = info.value("region", "us-east-1");
  config.caFile = info["caCert"].get<std::string>();
  auto env = OrvAws::MapEnv({{"AWS_ENDPOINT_URL_STS", info["endpoint"].get<std::string>()}});
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::123456789012:role/lex-caller";
  request.roleSessionName = "orvaws-test";
  request.durationSeconds = 900;

  struct Case {
    const char *name;
    std::string secret;
    bool ok;
    std::string code;
  };
  const Case cases[] = {
      {"right secret", info["credentials"]["secretAccessKey"].get<std::string>(), true, ""},
      {"wrong secret", "not-the-secret", false, "SignatureDoesNotMatch"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<OrvAws::SimpleAWSCredentialsProvider>(
        OrvAws::AWSCredentials(info["credentials"]["accessKeyId"].get<std::string>(), c.secret));
    OrvAws::StsClient sts(config, source, env);
    OrvAws::StsResult result;
    EXPECT_EQ(sts.AssumeRole(request, result), c.ok) << result.ErrorText();
    if (c.ok) {
      EXPECT_EQ(result.credentials.accessKeyId.rfind("ASIA", 0), 0u);
      EXPECT_FALSE(result.credentials.sessionToken.empty());
      EXPECT_GT(result.credentials.expirationMs, NowMs() + 800 * 1000);
      EXPECT_LE(result.credentials.expirationMs, NowMs() + 901 * 1000);
    } else {
      EXPECT_EQ(result.errorCode, c.code);
      EXPECT_EQ(result.attempts, 1);
    }
  }

  // Web identity: the announced token passes, another is refused.
  OrvAws::StsClient web(config, nullptr, env);
  OrvAws::AssumeRoleWithWebIdentityRequest wreq;
  wreq.roleArn = request.roleArn;
  wreq.roleSessionName = "pod";
  wreq.webIdentityToken = info["webIdentityToken"].get<std::string>();
  OrvAws::StsResult result;
  EXPECT_TRUE(web.AssumeRoleWithWebIdentity(wreq, result)) << result.ErrorText();
  wreq.webIdentityToken = "forged";
  EXPECT_FALSE(web.AssumeRoleWithWebIdentity(wreq, result));
  EXPECT_EQ(result.errorCode, "InvalidIdentityToken");
}

}  // namespace
