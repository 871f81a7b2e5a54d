// Credential providers against real files and local HTTPS/HTTP endpoints: shared files with role chains, web
// identity, container and instance metadata endpoints, the default chain's order, background refresh on a
// fake clock, and no secret in any log line at the most verbose level.
#include "orvaws/OrvAwsCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvaws/OrvAwsCredentialsFile.h"
#include "orvaws/OrvAwsCredentialsProviders.h"
#include "orvaws/OrvAwsLog.h"
#include "orvaws/OrvAwsRegion.h"
#include "support/AwsTestServer.h"
#include "support/Http2TestPki.h"
#include "support/TestUtil.h"

namespace {

using orv_test::AwsTestServer;
using Env = std::map<std::string, std::string>;

// Wall-clock milliseconds since the Unix epoch. The local endpoints add an hour to it for the
// expiry they hand out, and the fake clocks start from it, so expiries and test time share one
// scale.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The credentials tests' files, in a folder of their own.
class TempDir : public orv_test::TempDir {
 public:
  TempDir() : orv_test::TempDir("orvaws-creds") {}
};

// Every statement of the AWS layer, at the most verbose level.
class CaptureLog : public OrvAws::LogSystem {
 public:
  OrvAws::LogLevel GetLogLevel() const override { return OrvAws::LogLevel::Trace; }
  // Formats on the calling thread into a fixed buffer, where vsnprintf cuts text past 4095
  // characters, and takes the lock just to append. Pool threads log while the test reads, so the
  // vector must not be touched without the mutex. The stored line is the tag, a space and the
  // text, so a search can match either part.
  void Log(OrvAws::LogLevel level, const char *tag, const char *format, ...) override {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(tag) + " " + buf});
  }
  // Returns a copy made under the lock, so a caller can walk the lines while other threads keep
  // logging.
  std::vector<std::pair<OrvAws::LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(OrvAws::LogLevel level, const std::string &part) {
    size_t n = 0;
    // The comparison binds tighter than the assignment, so a line adds 1 when both its level
    // matches and it contains the part, and 0 otherwise.
    for (const auto &l : Lines()) n += l.first == level && l.second.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<OrvAws::LogLevel, std::string>> lines_;
};

// Installs a fresh capture for the life of the object and sets the log system to null at the end.
// It does not put back an earlier capture, so two scopes must not overlap. The shared pointer lets
// the test read the lines while the log system also holds the object.
class LogScope {
 public:
  LogScope() : log(std::make_shared<CaptureLog>()) { OrvAws::SetLogSystem(log); }
  ~LogScope() { OrvAws::SetLogSystem(nullptr); }
  std::shared_ptr<CaptureLog> log;
};

TEST(OrvAwsSharedFilesTest, ParseAndMerge) {
  TempDir dir;
  // The text mixes what the parser must cope with: blanks around the equals sign or none, an
  // upper-case key, a value that ends in a blank, both comment signs, and a secret that itself
  // contains equals signs. The [profile notaprofile] section uses the config file's spelling in
  // the credentials file, where that prefix has no meaning.
  std::string creds =
      dir.Write("credentials",
                "# comment\n[default]\naws_access_key_id = AKIDCRED\naws_secret_access_key=credSecret\n"
                "\n[dev]\nAWS_ACCESS_KEY_ID = AKIDDEV \n; another comment\naws_secret_access_key = "
                "dev=secret=with=equals\n[profile notaprofile]\naws_access_key_id = X\n");
  // In the config file a named profile needs the "profile " prefix, so the bare [dev] section must
  // not replace the region ap-south-1 set by [profile dev]. The default section needs no prefix.
  // The sso-session section must not turn into a profile called x.
  std::string config =
      dir.Write("config",
                "[default]\nregion = eu-west-1\naws_access_key_id = AKIDCONFIG\n"
                "[profile dev]\nregion = ap-south-1\ns3 =\n  max_concurrent_requests = 10\n"
                "[dev]\nregion = ignored-without-profile-prefix\n[sso-session x]\nregion=no\n");
  // The lookup comes from a map rather than the process environment, so whatever the machine
  // running the test has set cannot change the result.
  auto files = OrvAws::SharedFiles::Load(OrvAws::MapEnv(
      {{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}, {"HOME", "/nonexistent"}}));
  EXPECT_EQ(files.Get("default", "aws_access_key_id"), "AKIDCRED");  // credentials file wins
  EXPECT_EQ(files.Get("default", "region"), "eu-west-1");
  EXPECT_EQ(files.Get("dev", "aws_access_key_id"), "AKIDDEV");
  // Only the first equals sign separates key from value; the later ones belong to the secret.
  EXPECT_EQ(files.Get("dev", "aws_secret_access_key"), "dev=secret=with=equals");
  EXPECT_EQ(files.Get("dev", "region"), "ap-south-1");
  // An indented line under a key with an empty value is a nested setting, stored as the outer key,
  // a dot and the inner key: "s3 =" followed by "  max_concurrent_requests = 10" gives
  // s3.max_concurrent_requests.
  EXPECT_EQ(files.Get("dev", "s3.max_concurrent_requests"), "10");
  EXPECT_EQ(files.Get("notaprofile", "aws_access_key_id"), "");
  EXPECT_EQ(files.Find("profile notaprofile") != nullptr,
            true);  // in the credentials file the name is literal
  EXPECT_EQ(files.Find("x"), nullptr);

  // With neither path variable set, both paths are built from HOME. The files need not exist: the
  // paths are filled in either way.
  auto home = OrvAws::SharedFiles::Load(OrvAws::MapEnv({{"HOME", "/home/someone"}}));
  EXPECT_EQ(home.credentialsPath, "/home/someone/.aws/credentials");
  EXPECT_EQ(home.configPath, "/home/someone/.aws/config");
}

// A shared file past the bound is not read at all (one WARNING names it and its size); at the bound it is.
TEST(OrvAwsSharedFilesTest, FilesPastTheBoundAreNotRead) {
  TempDir dir;
  const std::string profile = "[default]\naws_access_key_id = AKIDBOUND\naws_secret_access_key = s\n";
  // Pads the profile with one comment line to exactly the wanted size. The "# " and the newline
  // take 3 bytes, hence the minus 3; a size below profile.size() + 3 would wrap the unsigned
  // subtraction. The "small" case sits on that minimum, with no x at all.
  auto padded = [&profile](size_t size) {
    return profile + "# " + std::string(size - profile.size() - 3, 'x') + "\n";
  };
  struct Case {
    const char *name;
    size_t size;
    bool read;
  } cases[] = {
      {"small", profile.size() + 3, true},
      {"at the bound", OrvAws::kMaxSharedFileBytes, true},
      {"one byte more", OrvAws::kMaxSharedFileBytes + 1, false},
      {"ten megabytes", size_t{10} * 1024 * 1024, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *variable : {"AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
      // A new capture for each file, so the expected count of 0 or 1 covers this load alone.
      LogScope scope;
      const std::string path =
          dir.Write(std::string(variable) + "-" + std::to_string(c.size), padded(c.size));
      // Just one of the two variables is set and the other file falls under a HOME that does not
      // exist, so the key can come from the padded file alone. This shows the bound holds for each
      // file separately.
      auto files = OrvAws::SharedFiles::Load(OrvAws::MapEnv({{variable, path}, {"HOME", "/nonexistent"}}));
      EXPECT_EQ(files.Get("default", "aws_access_key_id"), c.read ? "AKIDBOUND" : "") << variable;
      EXPECT_EQ(
          scope.log->Count(OrvAws::LogLevel::Warn, "Shared file [" + path + "] of " + std::to_string(c.size) +
                                                       " bytes not read: larger than 1048576 bytes"),
          c.read ? 0u : 1u)
          << variable;
    }
  }
  // Whatever its kind, a file is read no further than one byte past the bound.
  std::string out;
  uint64_t size = 0;
  // /dev/zero never ends and has no useful size to ask for beforehand, so the limit has to be
  // enforced while reading. With a bound of 1000 the read stops at byte 1001, which is enough to
  // know the file is too large; that count is reported and no partial content is handed out.
  EXPECT_EQ(OrvAws::ReadBoundedFile("/dev/zero", 1000, out, size), OrvAws::BoundedRead::TooLarge);
  EXPECT_EQ(size, 1001u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(OrvAws::ReadBoundedFile(dir.path() + "/absent", 1000, out, size),
            OrvAws::BoundedRead::Unreadable);
}

TEST(OrvAwsCredentialsTest, Iso8601) {
  struct Case {
    const char *text;
    bool ok;
    int64_t ms;
  };
  // The first and third rows are the same instant, 13:00 at +01:00 being 12:00 UTC, so the offset
  // is subtracted. The fraction .250 adds 250 ms. A time with no zone is refused rather than taken
  // as local or UTC, and so is anything left over after the zone.
  const Case cases[] = {
      {"2026-12-18T12:00:00Z", true, 1797595200000},
      {"2026-12-18T12:00:00.250Z", true, 1797595200250},
      {"2026-12-18T13:00:00+01:00", true, 1797595200000},
      {"2026-12-18 12:00:00Z", false, 0},
      {"2026-12-18T12:00:00", false, 0},
      {"2026-13-18T12:00:00Z", false, 0},
      {"2026-12-18T12:00:00Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t ms = 0;
    EXPECT_EQ(OrvAws::ParseIso8601(c.text, ms), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

// Local endpoints for every network provider: STS over TLS, IMDS and the container endpoint over plain HTTP.
class OrvAwsProvidersTest : public ::testing::Test {
 protected:
  // Starts the three servers before any test body runs. The order inside matters: the certificates
  // must exist before the TLS server is built, and the servers must be listening before BaseEnv
  // asks for their URLs.
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    sts_ = std::make_unique<AwsTestServer>(
        [](const AwsTestServer::Request &req) {
          auto form = req.Form();
          if (form["Action"] == "AssumeRoleWithWebIdentity") {
            // Compares with the token without its newline, so a client that sent the token file's
            // bytes unchanged would get this 400 as well.
            if (form["WebIdentityToken"] != kWebToken) {
              return AwsTestServer::StsError(400, "InvalidIdentityToken", "bad token");
            }
            return AwsTestServer::StsCredentials("AssumeRoleWithWebIdentity", "ASIAWEBID", "webIdSecret",
                                                 "webIdSession", NowMs() + 3600000);
          }
          // Each AssumeRole gives keys named after the role, so a chain shows which role was assumed last.
          std::string role = form["RoleArn"].substr(form["RoleArn"].rfind('/') + 1);
          return AwsTestServer::StsCredentials("AssumeRole", "ASIA" + role, role + "Secret", role + "Session",
                                               NowMs() + 3600000);
        },
        pki_.server_cert, pki_.server_key);
    ASSERT_TRUE(sts_->Start());
    imds_ = std::make_unique<AwsTestServer>(AwsTestServer::Imds(
        kImdsToken, "lex-role", "ASIAIMDS", "imdsSecret", "imdsSession", NowMs() + 3600000));
    ASSERT_TRUE(imds_->Start());
    container_ = std::make_unique<AwsTestServer>(
        AwsTestServer::Container("/v2/credentials/task", kContainerToken, "ASIACONTAINER", "containerSecret",
                                 "containerSession", NowMs() + 3600000));
    ASSERT_TRUE(container_->Start());
    config_.region = "us-west-2";
    // Makes the client accept the STS server, whose certificate comes from the test's own
    // authority.
    config_.caFile = pki_.ca_file;
    // The trailing newline is deliberate, as token files often end in one; it has to be trimmed
    // before the token is sent.
    token_file_ = dir_.Write("web-token", std::string(kWebToken) + "\n");
  }

  // The environment the provider tests build on: STS and instance metadata point at the local
  // servers and HOME at a folder the fixture never fills, so no shared files are found by default.
  // The container endpoint is left out, because naming it changes which provider the default chain
  // picks; tests that need it add it.
  Env BaseEnv() const {
    return {{"HOME", dir_.path() + "/home"},
            {"AWS_ENDPOINT_URL_STS", sts_->Url()},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_->Url()}};
  }

  static constexpr const char *kWebToken = "web.identity.token-7f3a";
  static constexpr const char *kImdsToken = "imds-session-token-91c2";
  static constexpr const char *kContainerToken = "container-auth-token-55d1";

  orv_test::Http2TestPki pki_;
  TempDir dir_;
  // Built in SetUp, since they need the certificates and handlers. Declared after pki_ and dir_,
  // they are destroyed before them.
  std::unique_ptr<AwsTestServer> sts_, imds_, container_;
  OrvAws::ClientConfiguration config_;
  std::string token_file_;
};

TEST_F(OrvAwsProvidersTest, ProfileRoleChains) {
  // The profiles cover the shapes a chain can take: keys at the end (base), one and two roles, a
  // role that is its own source, a two-profile loop, a source that does not exist, no source at
  // all, keys from the environment, and a web identity token. The keys of base and self are in the
  // credentials file, so these chains also need the two files merged.
  std::string config =
      dir_.Write("config",
                 "[profile base]\nregion = us-west-2\n"
                 "[profile one]\nrole_arn = arn:aws:iam::1:role/One\nsource_profile = base\n"
                 "external_id = ext-one\nrole_session_name = sess-one\n"
                 "[profile two]\nrole_arn = arn:aws:iam::1:role/Two\nsource_profile = one\n"
                 "duration_seconds = 1200\n"
                 "[profile self]\nrole_arn = arn:aws:iam::1:role/Self\nsource_profile = self\n"
                 "[profile loopa]\nrole_arn = arn:aws:iam::1:role/A\nsource_profile = loopb\n"
                 "[profile loopb]\nrole_arn = arn:aws:iam::1:role/B\nsource_profile = loopa\n"
                 "[profile dangling]\nrole_arn = arn:aws:iam::1:role/D\nsource_profile = missing\n"
                 "[profile nosource]\nrole_arn = arn:aws:iam::1:role/N\n"
                 "[profile envsource]\nrole_arn = arn:aws:iam::1:role/Env\ncredential_source = "
                 "Environment\n"
                 "[profile webprofile]\nrole_arn = arn:aws:iam::1:role/Web\nweb_identity_token_file = " +
                     token_file_ + "\n");
  std::string creds = dir_.Write("credentials",
                                 "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = baseSecret\n"
                                 "[self]\naws_access_key_id = AKIDSELF\naws_secret_access_key = selfSecret\n"
                                 "[emptysecret]\naws_access_key_id = AKIDEMPTY\naws_secret_access_key =\n");
  Env env = BaseEnv();
  env["AWS_CONFIG_FILE"] = config;
  env["AWS_SHARED_CREDENTIALS_FILE"] = creds;
  // Meant for envsource alone. With these keys present, the other rows also show that a profile
  // does not quietly fall back to the environment: base must still give AKIDBASE.
  env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  env["AWS_SECRET_ACCESS_KEY"] = "envSecret";

  struct Case {
    const char *profile;
    bool ok;
    std::string accessKeyId;
    // AssumeRole calls the chain makes, in order: role name and the key id that signed it.
    std::vector<std::pair<std::string, std::string>> calls;
    std::string error;
  };
  // Trace of "two": its source is one, whose source is base. AKIDBASE signs AssumeRole for One,
  // which returns ASIAOne; that key signs AssumeRole for Two, which returns ASIATwo. "self" is not
  // a loop, because the profile has keys of its own to sign with; "loopa" has none anywhere and
  // comes back to itself.
  const Case cases[] = {
      {"base", true, "AKIDBASE", {}, ""},
      {"one", true, "ASIAOne", {{"One", "AKIDBASE"}}, ""},
      {"two", true, "ASIATwo", {{"One", "AKIDBASE"}, {"Two", "ASIAOne"}}, ""},
      {"self", true, "ASIASelf", {{"Self", "AKIDSELF"}}, ""},
      {"envsource", true, "ASIAEnv", {{"Env", "AKIDENV"}}, ""},
      {"webprofile", true, "ASIAWEBID", {}, ""},
      {"loopa", false, "", {}, "is its own source"},
      {"dangling", false, "", {}, "[missing] not found"},
      {"nosource", false, "", {}, "no source_profile"},
      {"emptysecret", false, "", {}, "neither keys, role_arn nor credential_process"},
      {"absent", false, "", {}, "[absent] not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.profile);
    sts_->ClearRequests();
    OrvAws::ProfileCredentialsResolver resolver(c.profile, config_, OrvAws::MapEnv(env));
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(resolver.Resolve(out, error), c.ok) << error;
    EXPECT_EQ(out.accessKeyId, c.accessKeyId);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    auto requests = sts_->Requests();
    // Web identity makes no AssumeRole call and its request has no signing key to compare, so it
    // is checked here and skips the chain comparison below.
    if (std::string(c.profile) == "webprofile") {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].Form()["Action"], "AssumeRoleWithWebIdentity");
      continue;
    }
    // For the failing rows the expected list is empty, so this also proves that a broken chain is
    // found before anything is sent to STS. It is an ASSERT because the loop indexes both lists.
    ASSERT_EQ(requests.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      auto form = requests[i].Form();
      EXPECT_EQ(form["RoleArn"], "arn:aws:iam::1:role/" + c.calls[i].first);
      // In a Signature Version 4 header the key id is followed by a slash and the credential
      // scope. Including the slash makes the match exact, so a longer id with the same beginning
      // would not pass.
      EXPECT_NE(requests[i].Header("authorization").find("Credential=" + c.calls[i].second + "/"),
                std::string::npos);
    }
  }
  // Parameters of the profile reach the request.
  sts_->ClearRequests();
  OrvAws::ProfileCredentialsResolver two("two", config_, OrvAws::MapEnv(env));
  OrvAws::AWSCredentials out;
  std::string error;
  ASSERT_TRUE(two.Resolve(out, error)) << error;
  auto requests = sts_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Form()["ExternalId"], "ext-one");
  EXPECT_EQ(requests[0].Form()["RoleSessionName"], "sess-one");
  EXPECT_EQ(requests[1].Form()["DurationSeconds"], "1200");
  // A duration given to the resolver (the STS profile provider's) overrides the profile's.
  sts_->ClearRequests();
  // Index 1 is the call for Two, the role the caller asked for; its profile says 1200 and the
  // argument 1800 must win.
  OrvAws::ProfileCredentialsResolver timed("two", config_, OrvAws::MapEnv(env), 1800);
  ASSERT_TRUE(timed.Resolve(out, error)) << error;
  EXPECT_EQ(sts_->Requests().at(1).Form()["DurationSeconds"], "1800");
}

TEST_F(OrvAwsProvidersTest, WebIdentityFromEnvironment) {
  struct Case {
    const char *name;
    Env extra;
    // Whether the variables name a token file and a role, which is a separate matter from success:
    // with a token file that does not exist the resolver still counts as configured, and it is
    // Resolve that fails.
    bool configured;
    bool ok;
  };
  const Case cases[] = {
      {"token file and role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file_},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/W"},
        {"AWS_ROLE_SESSION_NAME", "pod-7"}},
       true,
       true},
      {"role without token file", {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/W"}}, false, false},
      {"missing token file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.path() + "/none"}, {"AWS_ROLE_ARN", "r"}},
       true,
       false},
      {"refused token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.Write("other-token", "forged")},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/W"}},
       true,
       false},
      // Cut to any length, the token would be sent as if it were the whole.
      {"token file larger than any token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE",
         dir_.Write("huge-token", std::string(kWebToken) + std::string(70000, ' '))},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/W"}},
       true,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sts_->ClearRequests();
    Env env = BaseEnv();
    // insert keeps a value that is already there, so a case can add variables but not replace
    // those of BaseEnv. DefaultChainOrder assigns instead, and there the case wins.
    env.insert(c.extra.begin(), c.extra.end());
    OrvAws::WebIdentityCredentialsResolver resolver(config_, OrvAws::MapEnv(env));
    EXPECT_EQ(resolver.Configured(), c.configured);
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(resolver.Resolve(out, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out.accessKeyId, "ASIAWEBID");
      EXPECT_EQ(out.sessionToken, "webIdSession");
      auto form = sts_->Requests().at(0).Form();
      EXPECT_EQ(form["RoleSessionName"], "pod-7");
      EXPECT_EQ(form["WebIdentityToken"], kWebToken);  // trimmed of the newline
      // The token itself proves the caller's identity, so this STS call goes out without a
      // signature.
      EXPECT_FALSE(sts_->Requests().at(0).HasHeader("authorization"));
    }
  }
}

TEST_F(OrvAwsProvidersTest, ContainerEndpoint) {
  // A second container endpoint, over TLS and with its own key id, so the https row can show which
  // server answered.
  AwsTestServer tls(AwsTestServer::Container("/creds", kContainerToken, "ASIATLS", "tlsSecret", "tlsSession",
                                             NowMs() + 3600000),
                    pki_.server_cert, pki_.server_key);
  ASSERT_TRUE(tls.Start());
  std::string loopback = "http://127.0.0.1:" + std::to_string(container_->port()) + "/v2/credentials/task";
  struct Case {
    const char *name;
    Env env;
    // Takes the place of the fixed link-local address that a relative URI is appended to; empty
    // means the usual address. Without it the relative row could not reach the local server.
    std::string relativeBase;
    bool ok;
    std::string accessKeyId;
    std::string error;
  };
  // The rule in these rows: plain http is accepted for loopback, by address or by name, and https
  // for any host. The token file is preferred to the token variable, which holds a wrong value in
  // that row so that using it would end in a 403. A line break in the token would start a new
  // header line, so it has to stop the request before it is sent.
  const Case cases[] = {
      {"full loopback URI with token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}},
       "",
       true,
       "ASIACONTAINER",
       ""},
      {"localhost resolves to loopback",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
         "http://localhost:" + std::to_string(container_->port()) + "/v2/credentials/task"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}},
       "",
       true,
       "ASIACONTAINER",
       ""},
      {"token from file wins",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
         dir_.Write("ctoken", std::string(kContainerToken) + "\n")}},
       "",
       true,
       "ASIACONTAINER",
       ""},
      {"wrong token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "x"}},
       "",
       false,
       "",
       "HTTP 403"},
      {"relative URI",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}},
       "http://127.0.0.1:" + std::to_string(container_->port()),
       true,
       "ASIACONTAINER",
       ""},
      {"https to any host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", tls.Url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}},
       "",
       true,
       "ASIATLS",
       ""},
      {"plain http off the machine is refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds"}},
       "",
       false,
       "",
       "refused"},
      {"not a URI",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/creds"}},
       "",
       false,
       "",
       "refused"},
      {"token with a line break",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1"}},
       "",
       false,
       "",
       "line break"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    container_->ClearRequests();
    OrvAws::ContainerCredentialsResolver resolver(
        config_, OrvAws::MapEnv(c.env), c.relativeBase.empty() ? "http://169.254.170.2" : c.relativeBase);
    // Holds for the refused URIs too: a variable that is set but unusable must end in an error
    // from Resolve, not pass for "no container here".
    EXPECT_TRUE(resolver.Configured());
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(resolver.Resolve(out, error), c.ok) << error;
    EXPECT_EQ(out.accessKeyId, c.accessKeyId);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The expected error text also selects the extra checks: these two kinds are decided locally,
    // so the container server must have seen nothing.
    if (c.error == "refused" || c.error == "line break") {
      EXPECT_TRUE(container_->Requests().empty());
    }
    // A refusal (4xx) is final: only a server error is worth asking again.
    if (c.error == "HTTP 403") {
      EXPECT_EQ(container_->Requests().size(), 1u);
    }
  }
}

TEST_F(OrvAwsProvidersTest, InstanceMetadataNeedsItsToken) {
  OrvAws::InstanceMetadataCredentialsResolver resolver(config_, OrvAws::MapEnv(BaseEnv()));
  OrvAws::AWSCredentials out;
  std::string error;
  ASSERT_TRUE(resolver.Resolve(out, error)) << error;
  EXPECT_EQ(out.accessKeyId, "ASIAIMDS");
  EXPECT_EQ(out.sessionToken, "imdsSession");
  EXPECT_GT(out.expirationMs, NowMs());
  // A second fetch reuses the session token.
  ASSERT_TRUE(resolver.Resolve(out, error)) << error;
  auto requests = imds_->Requests();
  // One PUT for the session token, then two GETs for each of the two fetches: the role's name,
  // then the credentials under that name. Six requests would mean the token was fetched again.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("x-aws-ec2-metadata-token"), kImdsToken);
  }
  EXPECT_EQ(requests[2].target, "/latest/meta-data/iam/security-credentials/lex-role");

  // A session token the service no longer takes is replaced once.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // The handler accepts the token "rotated-N", N being the number of tokens issued so far. The
  // resolver still holds the first server's token, so its GET is refused; the PUT then raises N to
  // 1 and returns rotated-1, which the repeated GETs carry. The counter is shared because the
  // handler runs on the server's side while the test goes on.
  imds_->SetHandler([accepted](const AwsTestServer::Request &req) {
    std::string token = "rotated-" + std::to_string(accepted->load());
    if (req.target == "/latest/api/token") {
      ++*accepted;
      return AwsTestServer::Response{200, {}, "rotated-" + std::to_string(accepted->load())};
    }
    return AwsTestServer::Imds(token, "lex-role", "ASIAROTATED", "s", "t", NowMs() + 3600000)(req);
  });
  ASSERT_TRUE(resolver.Resolve(out, error)) << error;
  EXPECT_EQ(out.accessKeyId, "ASIAROTATED");

  // Disabled: nothing is sent.
  imds_->ClearRequests();
  Env env = BaseEnv();
  // Upper case on purpose: the switch is compared without regard to case.
  env["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  OrvAws::InstanceMetadataCredentialsResolver disabled(config_, OrvAws::MapEnv(env));
  EXPECT_FALSE(disabled.Resolve(out, error));
  EXPECT_TRUE(imds_->Requests().empty());

  // IMDSv1 (no token service) is not used.
  imds_->SetHandler([](const AwsTestServer::Request &req) {
    if (req.target == "/latest/api/token") return AwsTestServer::Response{403, {}, ""};
    return AwsTestServer::Response{200, {}, "lex-role"};
  });
  OrvAws::InstanceMetadataCredentialsResolver v1(config_, OrvAws::MapEnv(BaseEnv()));
  EXPECT_FALSE(v1.Resolve(out, error));
  EXPECT_NE(error.find("token"), std::string::npos) << error;
}

TEST_F(OrvAwsProvidersTest, DefaultChainOrder) {
  std::string creds =
      dir_.Write("chain-credentials",
                 "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = fileSecret\n"
                 "[other]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = otherSecret\n");
  std::string loopback = "http://127.0.0.1:" + std::to_string(container_->port()) + "/v2/credentials/task";
  const Env envKeys = {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "envSecret"}};
  const Env file = {{"AWS_SHARED_CREDENTIALS_FILE", creds}};
  const Env web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file_}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/W"}};
  const Env container = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}};
  const Env noImds = {{"AWS_EC2_METADATA_DISABLED", "true"}};
  // Merges the parts into one environment. The parts used together share no variable; if they did,
  // insert would keep the earlier part's value.
  auto join = [](std::initializer_list<Env> parts) {
    Env all;
    for (const auto &p : parts) all.insert(p.begin(), p.end());
    return all;
  };
  struct Case {
    const char *name;
    Env env;
    std::string accessKeyId;  // empty: none
    std::string source;
  };
  // Down the table each step leaves out the source that won before, so the next in line must
  // answer. In the "container replaces metadata" row the container refuses the token while the
  // metadata server is up and would give ASIAIMDS: a configured container that fails must end the
  // chain, not hand over other credentials.
  const Case cases[] = {
      {"environment first", join({envKeys, file, web, container}), "AKIDENV", "EnvironmentCredentials"},
      {"then the shared files", join({file, web, container}), "AKIDFILE", "ProfileConfigFileCredentials"},
      {"AWS_PROFILE picks the profile", join({file, {{"AWS_PROFILE", "other"}}}), "AKIDOTHER",
       "ProfileConfigFileCredentials"},
      {"then web identity", join({web, container}), "ASIAWEBID", "STSAssumeRoleWebIdentityCredentials"},
      {"then the container", join({container}), "ASIACONTAINER", "ContainerCredentials"},
      {"container replaces metadata",
       join({{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", loopback},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}}),
       "", ""},
      {"instance metadata last", Env{}, "ASIAIMDS", "InstanceProfileCredentials"},
      {"a secret key alone is not credentials", join({{{"AWS_SECRET_ACCESS_KEY", "lonely"}}, noImds}), "",
       ""},
      {"nothing", noImds, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    imds_->ClearRequests();
    Env env = BaseEnv();
    for (const auto &kv : c.env) env[kv.first] = kv.second;
    auto chain = OrvAws::MakeDefaultChainResolver(config_, OrvAws::MapEnv(env));
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(chain->Resolve(out, error), !c.accessKeyId.empty()) << error;
    EXPECT_EQ(out.accessKeyId, c.accessKeyId);
    // An empty source marks the rows where nothing is found; LastSource is not checked there.
    if (!c.source.empty()) {
      EXPECT_EQ(chain->LastSource(), c.source);
    }
    if (std::string(c.name) == "container replaces metadata") {
      EXPECT_TRUE(imds_->Requests().empty());
    }
  }
}

// The resolver is real (STS over TLS); the clock is fake so expiry and refresh are reached without waiting.
TEST_F(OrvAwsProvidersTest, CachedCredentialsRefreshAheadAndSurviveFailedRefresh) {
  LogScope capture;
  auto fakeNow = std::make_shared<std::atomic<int64_t>>(NowMs());
  OrvAws::Clock clock = [fakeNow] { return fakeNow->load(); };
  auto serial = std::make_shared<std::atomic<int>>(0);
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // With 15 minutes of life and a refresh 5 minutes ahead, the refresh window opens 10 minutes
  // after a fetch. Half the lifetime, 7.5 minutes, is therefore still outside it.
  const int64_t lifetime = 15 * 60 * 1000;
  // Captures copies of the shared pointers, as the handler runs on the server's side. The expiry
  // follows the fake clock, otherwise moving that clock would not bring it closer. The serial
  // counts successful answers only, so the key ids show which answer is in the cache.
  sts_->SetHandler([=](const AwsTestServer::Request &) {
    if (failing->load()) return AwsTestServer::StsError(403, "AccessDenied", "role trust changed");
    int n = ++*serial;
    return AwsTestServer::StsCredentials("AssumeRole", "ASIAGEN" + std::to_string(n),
                                         "secret" + std::to_string(n), "token" + std::to_string(n),
                                         fakeNow->load() + lifetime);
  });
  auto executor = std::make_shared<OrvAws::PooledThreadExecutor>(2);
  auto source =
      std::make_shared<OrvAws::SimpleAWSCredentialsProvider>(OrvAws::AWSCredentials("AKIDSRC", "srcSecret"));
  auto stsClient = std::make_shared<OrvAws::StsClient>(config_, source, OrvAws::MapEnv(BaseEnv()));
  OrvAws::AssumeRoleRequest request;
  request.roleArn = "arn:aws:iam::1:role/R";
  OrvAws::RefreshOptions options;
  options.refreshAheadMs = 5 * 60 * 1000;
  options.retryAfterMs = 10 * 1000;
  auto provider = std::make_shared<OrvAws::CachingCredentialsProvider>(
      std::make_shared<OrvAws::AssumeRoleResolver>(stsClient, request), executor, options, clock);

  auto reported = std::make_shared<std::atomic<int>>(0);
  // Runs when a streak of failures begins, not for each failed fetch, so the count goes along with
  // the number of warnings. It is atomic because the fetches run on the pool.
  provider->SetFailureCallback([reported](const std::string &name, const std::string &error) {
    EXPECT_EQ(name, "STSAssumeRoleCredentials");
    EXPECT_NE(error.find("AccessDenied"), std::string::npos);
    ++*reported;
  });
  EXPECT_TRUE(provider->GetAWSCredentials().IsEmpty());  // not started: nothing, and no fetch
  EXPECT_EQ(provider->FetchCount(), 0u);
  provider->Start();
  ASSERT_TRUE(provider->WaitForCredentials(5000));
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN1");
  const int64_t firstExpiry = provider->GetAWSCredentials().expirationMs;

  // Well before the refresh window: reads are served from the cache.
  *fakeNow += lifetime / 2;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN1");
  EXPECT_EQ(provider->FetchCount(), 1u);
  EXPECT_EQ(sts_->Requests().size(), 1u);

  // In the window: the read still gets the current keys at once, and a refresh runs in the background.
  fakeNow->store(firstExpiry - options.refreshAheadMs + 1);
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN1");
  // Wait for the fetch before reading again: the read above returns without waiting for it. The
  // count includes failed fetches, so the same wait serves the failure steps below.
  ASSERT_TRUE(provider->WaitForFetchCount(2, 5000));
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN2");
  EXPECT_EQ(provider->GetAWSCredentials().secretKey, "secret2");
  const int64_t secondExpiry = provider->GetAWSCredentials().expirationMs;

  // Refreshes start failing: the old keys stay until they expire, one WARNING for the streak.
  failing->store(true);
  fakeNow->store(secondExpiry - options.refreshAheadMs + 1);
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN2");
  ASSERT_TRUE(provider->WaitForFetchCount(3, 5000));
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN2");
  // No new attempt before the retry pause is over.
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN2");
  // The clock has not moved since the failed fetch, so the two reads in between must not have
  // started another. Once 10 seconds are added, the next read does.
  EXPECT_EQ(provider->FetchCount(), 3u);
  *fakeNow += options.retryAfterMs;
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN2");
  ASSERT_TRUE(provider->WaitForFetchCount(4, 5000));
  EXPECT_EQ(capture.log->Count(OrvAws::LogLevel::Warn, "failed to fetch credentials"), 1u);
  EXPECT_EQ(capture.log->Count(OrvAws::LogLevel::Warn, "AccessDenied"), 1u);
  EXPECT_EQ(reported->load(), 1);

  // Past expiry the keys are gone rather than used expired.
  fakeNow->store(secondExpiry);
  EXPECT_TRUE(provider->GetAWSCredentials().IsEmpty());

  ASSERT_TRUE(provider->WaitForFetchCount(5, 5000));  // that read asked for another try, which failed too
  EXPECT_EQ(capture.log->Count(OrvAws::LogLevel::Warn, "failed to fetch credentials"), 1u);

  // Recovery ends the streak; a later failure warns again.
  failing->store(false);
  *fakeNow += options.retryAfterMs;
  // Still empty, since the read does not wait, but it starts the sixth fetch, which succeeds.
  EXPECT_TRUE(provider->GetAWSCredentials().IsEmpty());
  ASSERT_TRUE(provider->WaitForFetchCount(6, 5000));
  // The third key set although it is the sixth fetch: the three failed ones did not raise the
  // serial.
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN3");
  EXPECT_EQ(capture.log->Count(OrvAws::LogLevel::Info, "credentials fetched again"), 1u);
  failing->store(true);
  fakeNow->store(provider->GetAWSCredentials().expirationMs - options.refreshAheadMs + 1);
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAGEN3");
  ASSERT_TRUE(provider->WaitForFetchCount(7, 5000));
  EXPECT_EQ(capture.log->Count(OrvAws::LogLevel::Warn, "failed to fetch credentials"), 2u);
  EXPECT_EQ(reported->load(), 2);
  executor->Shutdown();
}

TEST_F(OrvAwsProvidersTest, DroppedProviderCancelsPendingFetches) {
  auto executor = std::make_shared<OrvAws::PooledThreadExecutor>(1);
  std::weak_ptr<OrvAws::CachingCredentialsProvider> weak;
  {
    // Instance metadata credentials expire, so a timed refresh is left pending on the executor.
    OrvAws::ClientConfiguration config = config_;
    config.executor = executor;
    // Uses the executor from the config, so the test can tell when its single thread is idle.
    auto provider = OrvAws::MakeDefaultCredentialsProviderChain(config, OrvAws::MapEnv(BaseEnv()));
    ASSERT_TRUE(provider->WaitForCredentials(5000));
    EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "ASIAIMDS");
    // The single pool thread runs tasks in order: once this one runs, the fetch task has let go of the
    // provider.
    std::promise<void> idle;
    ASSERT_TRUE(executor->Submit([&idle] { idle.set_value(); }));
    idle.get_future().wait();
    // Taken before the block ends and drops the test's own strong reference. If the pending timer
    // held one too, the provider would live on until the refresh was due.
    weak = provider;
  }
  EXPECT_TRUE(weak.expired());  // the pending refresh holds no strong reference
  executor->Shutdown();
  // After Shutdown the executor refuses new work and says so by returning false.
  EXPECT_FALSE(executor->Submit([] {}));
}

TEST_F(OrvAwsProvidersTest, NoSecretInAnyLogLineOrError) {
  LogScope capture;
  // The XYZ123 endings make these values unlike anything a log line would contain by chance, so a
  // match really is the secret.
  std::string creds = dir_.Write("secret-credentials",
                                 "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = "
                                 "fileSecretXYZ123\naws_session_token = fileTokenXYZ123\n");
  std::string config = dir_.Write(
      "secret-config", "[profile chain]\nrole_arn = arn:aws:iam::1:role/Chain\nsource_profile = default\n");
  std::string loopback = "http://127.0.0.1:" + std::to_string(container_->port()) + "/v2/credentials/task";
  Env env = BaseEnv();
  env["AWS_SHARED_CREDENTIALS_FILE"] = creds;
  env["AWS_CONFIG_FILE"] = config;
  env["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file_;
  env["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/W";
  env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = loopback;
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = kContainerToken;
  env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  env["AWS_SECRET_ACCESS_KEY"] = "envSecretXYZ123";
  env["AWS_SESSION_TOKEN"] = "envTokenXYZ123";
  auto lookup = OrvAws::MapEnv(env);

  std::vector<std::string> errors;
  // The positions matter: entries 0 and 6 are replaced by index after the first round, so a
  // resolver added here must go after them or those indexes must change.
  std::vector<std::shared_ptr<OrvAws::CredentialsResolver>> resolvers = {
      std::make_shared<OrvAws::EnvironmentCredentialsResolver>(lookup),
      std::make_shared<OrvAws::ProfileCredentialsResolver>("default", config_, lookup),
      std::make_shared<OrvAws::ProfileCredentialsResolver>("chain", config_, lookup),
      std::make_shared<OrvAws::WebIdentityCredentialsResolver>(config_, lookup),
      std::make_shared<OrvAws::ContainerCredentialsResolver>(config_, lookup),
      std::make_shared<OrvAws::InstanceMetadataCredentialsResolver>(config_, lookup),
      OrvAws::MakeDefaultChainResolver(config_, lookup),
  };
  auto executor = std::make_shared<OrvAws::PooledThreadExecutor>(1);
  for (int round = 0; round < 2; ++round) {
    for (auto &r : resolvers) {
      auto provider = std::make_shared<OrvAws::CachingCredentialsProvider>(r, executor);
      provider->Start();
      bool got = provider->WaitForCredentials(5000);
      // In the first round each source works; in the second each must fail, or its failure
      // messages would go unchecked.
      EXPECT_EQ(got, round == 0) << r->Name();
      OrvAws::AWSCredentials out;
      std::string error;
      // The provider hands out credentials but no error text, so the resolver is also called
      // directly to collect the message a caller would see.
      r->Resolve(out, error);
      errors.push_back(error);
    }
    // Second round: every endpoint refuses, so the failure paths log too.
    auto refuse = [](const AwsTestServer::Request &) {
      return AwsTestServer::StsError(403, "AccessDenied", "denied");
    };
    sts_->SetHandler(refuse);
    imds_->SetHandler(refuse);
    container_->SetHandler(refuse);
    // The secret and the session token stay set while the key id goes, so the resolver meets
    // secrets it cannot use, a likely moment for a message to quote its input. The environment
    // resolver and the default chain are the two that read these variables and are rebuilt with
    // the new lookup.
    env.erase("AWS_ACCESS_KEY_ID");
    lookup = OrvAws::MapEnv(env);
    // The same trick for the file: a secret without its key id. Both profile resolvers now fail,
    // as chain takes its source keys from default.
    dir_.Write("secret-credentials", "[default]\naws_secret_access_key = fileSecretXYZ123\n");
    resolvers[0] = std::make_shared<OrvAws::EnvironmentCredentialsResolver>(lookup);
    resolvers[6] = OrvAws::MakeDefaultChainResolver(config_, lookup);
  }
  executor->Shutdown();
  // ChainSecret and ChainSession are what the STS handler makes up for the role named Chain; the
  // rest come from the files, the environment and the local endpoints.
  const std::vector<std::string> secrets = {
      "fileSecretXYZ123", "fileTokenXYZ123", "envSecretXYZ123", "envTokenXYZ123", "ChainSecret",
      "ChainSession",     "webIdSecret",     "webIdSession",    kWebToken,        "containerSecret",
      "containerSession", kContainerToken,   "imdsSecret",      "imdsSession",    kImdsToken};
  auto lines = capture.log->Lines();
  // Guards against an empty pass: with nothing captured, the searches below would succeed without
  // checking anything.
  EXPECT_GT(lines.size(), 10u);
  for (const auto &line : lines) {
    for (const auto &s : secrets)
      EXPECT_EQ(line.second.find(s), std::string::npos) << s << " in: " << line.second;
  }
  for (const auto &e : errors) {
    for (const auto &s : secrets) EXPECT_EQ(e.find(s), std::string::npos) << s << " in: " << e;
  }
}

}  // namespace

// ---- the region from instance metadata, when nothing else names one ----

TEST(OrvAwsRegionTest, InstanceRegionFromMetadataWhenNothingElseNamesOne) {
  // The process switch (set for the whole test run) keeps the metadata service out of other tests; this one
  // asks a local one.
  const char *saved = std::getenv("AWS_EC2_METADATA_DISABLED");
  // Copied at once, because the pointer from getenv may no longer be valid after the environment
  // is changed.
  const std::string saved_value = saved ? saved : "";
  unsetenv("AWS_EC2_METADATA_DISABLED");
  AwsTestServer imds([](const AwsTestServer::Request &req) -> AwsTestServer::Response {
    if (req.target == "/latest/api/token" && req.method == "PUT")
      return AwsTestServer::Response{200, {}, "region-token"};
    // Answers only when the token issued by the PUT above is sent back, so the lookup has to go
    // through the token step. The body ends in a newline that must not become part of the region
    // name.
    if (req.target == "/latest/meta-data/placement/region" &&
        req.Header("x-aws-ec2-metadata-token") == "region-token") {
      return AwsTestServer::Response{200, {}, "eu-west-3\n"};
    }
    return AwsTestServer::Response{404, {}, ""};
  });
  ASSERT_TRUE(imds.Start());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(imds.port());
  const std::string home = "/nonexistent-home-for-region-test";
  Env env = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint}, {"HOME", home}};
  EXPECT_EQ(OrvAws::ResolveRegion("", OrvAws::MapEnv(env)), "eu-west-3");
  // Named anywhere else, that name wins and the service is not asked.
  Env named = env;
  named["AWS_REGION"] = "ap-south-1";
  EXPECT_EQ(OrvAws::ResolveRegion("", OrvAws::MapEnv(named)), "ap-south-1");
  Env disabled = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint + "/other"},
                  {"AWS_EC2_METADATA_DISABLED", "true"},
                  {"HOME", home}};
  // With the service switched off and no region named, the answer is the built-in default, not an
  // empty string.
  EXPECT_EQ(OrvAws::ResolveRegion("", OrvAws::MapEnv(disabled)), "us-east-1");
  if (saved) setenv("AWS_EC2_METADATA_DISABLED", saved_value.c_str(), 1);
}

// Static keys in the shared credentials file, rotated in place: the cached provider reads the file again
// after its recheck period (fake clock), so the new keys take effect without a restart; before that, the
// cache serves.
TEST(OrvAwsStaticKeysTest, RotatedSharedFileKeysAreReadAgain) {
  TempDir dir;
  const std::string creds =
      dir.Write("credentials", "[default]\naws_access_key_id = AKIDOLD\naws_secret_access_key = oldSecret\n");
  // The config file exists but is empty and HOME leads nowhere, so the keys can come from the
  // credentials file alone.
  Env env = {{"AWS_SHARED_CREDENTIALS_FILE", creds},
             {"AWS_CONFIG_FILE", dir.Write("config", "")},
             {"HOME", "/nonexistent-home"}};
  auto fakeNow = std::make_shared<std::atomic<int64_t>>(NowMs());
  OrvAws::Clock clock = [fakeNow] { return fakeNow->load(); };
  OrvAws::RefreshOptions options;
  // Keys from a file carry no expiry, so the refresh window never opens for them; this period is
  // what makes the provider look at the file again.
  options.recheckStaticMs = 60 * 1000;
  auto executor = std::make_shared<OrvAws::PooledThreadExecutor>(1);
  OrvAws::ClientConfiguration config;
  auto provider = std::make_shared<OrvAws::CachingCredentialsProvider>(
      std::make_shared<OrvAws::ProfileCredentialsResolver>("default", config, OrvAws::MapEnv(env)), executor,
      options, clock);
  provider->Start();
  ASSERT_TRUE(provider->WaitForCredentials(5000));
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "AKIDOLD");

  // Overwrites the same path. From here the cache and the file differ, so the key id a read
  // returns tells which one served it.
  dir.Write("credentials", "[default]\naws_access_key_id = AKIDNEW\naws_secret_access_key = newSecret\n");
  *fakeNow += 30 * 1000;  // within the period: the cache serves
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "AKIDOLD");
  EXPECT_EQ(provider->FetchCount(), 1u);
  *fakeNow += 31 * 1000;  // past it: the read asks for the file again, and the next reads get the new keys
  // The result is not used: this read is made to start the second fetch, 61 seconds after the
  // first and so past the 60-second period.
  provider->GetAWSCredentials();
  // Waits up to 2 seconds of real time, 200 rounds of 10 ms, for the background fetch; the fake
  // clock stands still meanwhile. If the fetch never came, the checks below would fail on the old
  // keys.
  for (int i = 0; i < 200 && provider->FetchCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(provider->GetAWSCredentials().accessKeyId, "AKIDNEW");
  EXPECT_EQ(provider->GetAWSCredentials().secretKey, "newSecret");
}
