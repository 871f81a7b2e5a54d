// AWS profiles and Lex clients: which descriptors share a client, the custom credentials file, endpoint URIs,
// proxy settings, STS profiles against a local HTTPS STS, destruction order, and secrets kept out of the log.
#include "OvsLexProfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvaws/OrvAwsLog.h"
#include "support/AwsTestServer.h"
#include "support/CfgLogCapture.h"
#include "support/Http2TestPki.h"
#include "support/TestUtil.h"

namespace {

using LEX::ProfileDescriptor;
using orv_test::AwsTestServer;

// Wall-clock time, since the STS replies built in SetUpTestSuite carry an absolute expiry. A
// steady clock has no fixed epoch and could not supply one.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char *const kEnvSecret = "envSecretForDefaultChain77";
const char *const kBaseSecret = "baseProfileSecret88";
const char *const kCustomSecret = "customFileSecret99";
const char *const kProxyPassword = "proxyPassword66";

// The process environment is what the default chain and the STS providers read, so the suite sets it once,
// before any client (and any pool thread) exists, and puts it back at the end.
class OvsLexProfileTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the PKI's certificate and key, the environment needs the
  // started server's URL and the paths of the files in the temporary directory, and the old values
  // must be saved before each change.
  static void SetUpTestSuite() {
    pki_ = new orv_test::Http2TestPki();
    ASSERT_TRUE(pki_->ok());
    sts_ = new AwsTestServer(
        [](const AwsTestServer::Request &req) {
          auto form = req.Form();
          // With no slash in the ARN, rfind gives npos and npos + 1 wraps to 0, so the whole value
          // is taken as the role name and substr does not throw.
          std::string role = form["RoleArn"].substr(form["RoleArn"].rfind('/') + 1);
          if (role == "Denied") return AwsTestServer::StsError(403, "AccessDenied", "not trusted");
          // 3600000 ms puts the expiry one hour after the reply, so the credentials stay valid for
          // the length of a test.
          return AwsTestServer::StsCredentials("AssumeRole", "ASIA" + role, role + "StsSecret",
                                               role + "StsToken", NowMs() + 3600000);
        },
        pki_->server_cert, pki_->server_key);
    ASSERT_TRUE(sts_->Start());
    tmp_ = new orv_test::TempDir("ovslex-profile");
    ASSERT_TRUE(tmp_->ok());
    dir_ = new std::string(tmp_->path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before a client reads it.
    std::ofstream(*dir_ + "/credentials")
        << "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = " << kBaseSecret << "\n";
    // lexprofile has no keys of its own: source_profile sends the provider to [base], which is why
    // requests for ProfileRole are expected to be signed with AKIDBASE and not with the
    // environment's key.
    std::ofstream(*dir_ + "/config") << "[profile lexprofile]\nrole_arn = arn:aws:iam::1:role/ProfileRole\n"
                                        "source_profile = base\n";
    // These settings keep the suite on this machine: instance metadata is off, STS resolves to the
    // local server and is trusted through the test CA, and HOME points away from the user's own
    // ~/.aws files.
    const std::map<std::string, std::string> set = {
        {"AWS_ACCESS_KEY_ID", "AKIDENV"},       {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
        {"AWS_EC2_METADATA_DISABLED", "true"},  {"AWS_SHARED_CREDENTIALS_FILE", *dir_ + "/credentials"},
        {"AWS_CONFIG_FILE", *dir_ + "/config"}, {"AWS_ENDPOINT_URL_STS", sts_->Url()},
        {"AWS_CA_BUNDLE", pki_->ca_file},       {"HOME", *dir_},
    };
    // Values inherited from the developer's shell would change the results. An AWS_PROFILE would
    // select another profile, for instance, and a Lex endpoint URL would replace the region's
    // host.
    const char *unset[] = {"AWS_SESSION_TOKEN",
                           "AWS_PROFILE",
                           "AWS_REGION",
                           "AWS_DEFAULT_REGION",
                           "AWS_ENDPOINT_URL",
                           "AWS_ENDPOINT_URL_LEX_RUNTIME_V2",
                           "AWS_WEB_IDENTITY_TOKEN_FILE",
                           "AWS_ROLE_ARN",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                           "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                           "AWS_USE_FIPS_ENDPOINT",
                           "AWS_USE_DUALSTACK_ENDPOINT"};
    saved_ = new std::map<std::string, std::pair<bool, std::string>>();
    // Must run before the variable is changed. The value is copied into a string because the
    // pointer from getenv may not survive a later setenv, and the flag tells a variable that was
    // set but empty from one that was not set.
    auto save = [](const std::string &name) {
      const char *v = getenv(name.c_str());
      (*saved_)[name] = {v != nullptr, v ? v : ""};
    };
    for (const auto &kv : set) {
      save(kv.first);
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    for (const char *name : unset) {
      save(name);
      unsetenv(name);
    }
  }
  // Restores the environment from the saved flags and values, then stops the STS server before
  // freeing it. The PKI the server was built with goes last.
  static void TearDownTestSuite() {
    for (const auto &kv : *saved_) {
      if (kv.second.first) {
        setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
      } else {
        unsetenv(kv.first.c_str());
      }
    }
    delete saved_;
    sts_->Stop();
    delete sts_;
    delete dir_;
    delete tmp_;
    delete pki_;
  }

  // The name is relative to the suite's directory, and an existing file is replaced, which
  // CustomCredentialsFile uses to repair a bad file in place. Binary mode writes the bytes as
  // given, so a size worked out in a test is the size on disk.
  std::string WriteFile(const std::string &name, const std::string &text) {
    std::string path = *dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Nothing is escaped, so a key or secret with a quote or a backslash would give broken JSON.
  static std::string CustomJson(const std::string &key, const std::string &secret) {
    return "{\"aws_access_key_id\": \"" + key + "\", \"aws_secret_access_key\": \"" + secret + "\"}";
  }
  // Fills in the type and the region and leaves the rest at the descriptor's defaults. The
  // expected log lines depend on those defaults: thread pool [1], duration [60] and proxy scheme
  // [http].
  static ProfileDescriptor Descriptor(ProfileDescriptor::CredentialsProviderType type) {
    ProfileDescriptor d;
    d.provider_type = type;
    d.region = "eu-west-1";
    return d;
  }

  // Plain pointers, because the two suite hooks decide when these objects are made and freed;
  // static objects would be built before main and destroyed after it.
  static orv_test::Http2TestPki *pki_;
  static AwsTestServer *sts_;
  static orv_test::TempDir *tmp_;
  static std::string *dir_;
  // Variable name to a pair: whether it was set before the suite, and its value then.
  static std::map<std::string, std::pair<bool, std::string>> *saved_;
};

orv_test::Http2TestPki *OvsLexProfileTest::pki_ = nullptr;
AwsTestServer *OvsLexProfileTest::sts_ = nullptr;
orv_test::TempDir *OvsLexProfileTest::tmp_ = nullptr;
std::string *OvsLexProfileTest::dir_ = nullptr;
std::map<std::string, std::pair<bool, std::string>> *OvsLexProfileTest::saved_ = nullptr;

// A client signs for one region and sends to one endpoint: the same credentials in another region, or to
// another endpoint, get a client of their own, and each asks for what it was made for.
TEST_F(OvsLexProfileTest, RegionAndEndpointBelongToTheKey) {
  // Both custom cases use this one file, so the region is all that can separate their clients.
  const std::string file = WriteFile("custom-regions.json", CustomJson("AKIDCUSTOM1", kCustomSecret));
  struct Case {
    const char *name;
    ProfileDescriptor::CredentialsProviderType type;
    const char *region;
    const char *endpoint;
    int sameAs;  // an earlier case whose client is reused, or -1
  };
  const auto DEF = ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT;
  const auto CUS = ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM;
  // sameAs is an index into this table. Case 4 has no region, takes eu-west-1 from AWS_REGION and
  // so must find the client of case 0; "custom, eu-west-1" shares that region but not the provider
  // type, and gets a client of its own.
  const Case cases[] = {
      {"default, eu-west-1", DEF, "eu-west-1", "", -1},
      {"default, eu-west-2", DEF, "eu-west-2", "", -1},
      {"default, eu-west-1 again", DEF, "eu-west-1", "", 0},
      {"default, eu-west-1, another endpoint", DEF, "eu-west-1", "https://localhost:1", -1},
      {"default, no region (the environment's, eu-west-1)", DEF, "", "", 0},
      {"custom, eu-west-1", CUS, "eu-west-1", "", -1},
      {"custom, eu-west-2", CUS, "eu-west-2", "", -1},
  };
  setenv("AWS_REGION", "eu-west-1", 1);  // the suite leaves it unset
  LEX::LexProfileManager manager;
  std::vector<LEX::OrvLexClient *> clients;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProfileDescriptor d = Descriptor(c.type);
    d.region = c.region;
    d.endpoint_override = c.endpoint;
    d.credentials_file = file;
    // GetLexClient only looks up; null means nothing is stored for this key, and CreateProfile
    // then makes the client. A key that is too fine shows up as a missing client where sameAs
    // names one, and a key that is too coarse as a repeated pointer in the comparison with the
    // earlier clients.
    LEX::OrvLexClient *client = manager.GetLexClient(d);
    if (!client) {
      EXPECT_EQ(c.sameAs, -1) << "a stored client was not found";
      LEX::LexProfile *profile = manager.CreateProfile(d);
      ASSERT_NE(profile, nullptr);
      client = profile->GetClient();
    }
    ASSERT_NE(client, nullptr);
    if (c.sameAs >= 0) {
      EXPECT_EQ(client, clients[static_cast<size_t>(c.sameAs)]);
    } else {
      for (auto *earlier : clients) EXPECT_NE(client, earlier);
    }
    // The empty region stands for the one set in the environment above.
    const std::string want = *c.region ? c.region : "eu-west-1";
    EXPECT_EQ(client->GetEventStreamSigner()->Region(), want);
    if (*c.endpoint) {
      EXPECT_EQ(client->GetUri(), c.endpoint);
    } else {
      // Without an override the region is part of the host name, so finding it in the URI shows
      // that the endpoint follows the region.
      EXPECT_NE(client->GetUri().find(want), std::string::npos) << client->GetUri();
    }
    clients.push_back(client);
  }
  // Cases 0, 1 and 3 each made a default client, while 2 and 4 reused case 0. The two custom
  // clients are cases 5 and 6.
  EXPECT_EQ(manager.DefaultCount(), 3u);
  EXPECT_EQ(manager.CustomCount(), 2u);
  // Back to the suite's state. TearDownTestSuite would not do this between tests, since it runs
  // once, after the last of them.
  unsetenv("AWS_REGION");
}

// Runs ten descriptors through one manager, then uses the resulting clients to check in turn the
// map sizes, the credentials behind each client, the requests STS received, the log lines and the
// order of destruction. The later parts refer to steps by index, so a step inserted in the table
// shifts those indices as well.
TEST_F(OvsLexProfileTest, MapKeysDecideWhichDescriptorsShareAClient) {
  // Declared before the manager, so it captures the creation lines and is still there when the
  // manager is destroyed.
  orv_test::CfgLogCapture log;
  std::string file1 = WriteFile("custom1.json", CustomJson("AKIDCUSTOM1", kCustomSecret));
  std::string file2 = WriteFile("custom2.json", CustomJson("AKIDCUSTOM2", kCustomSecret));
  auto make = [](ProfileDescriptor::CredentialsProviderType type, const std::string &name,
                 const std::string &arn, const std::string &file) {
    ProfileDescriptor d = Descriptor(type);
    d.profile_name = name;
    d.role_arn = arn;
    d.credentials_file = file;
    return d;
  };
  const auto DEF = ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT;
  const auto STS = ProfileDescriptor::CREDENTIALS_PROVIDER_STS;
  const auto CUS = ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM;
  const std::string roleX = "arn:aws:iam::1:role/RoleX";
  const std::string roleY = "arn:aws:iam::1:role/RoleY";
  struct Step {
    const char *name;
    ProfileDescriptor descriptor;
    int sameAs;  // index of an earlier step whose client must be reused, or -1 for a new client
  };
  // Which field matters depends on the type. Step 1 differs from step 0 in role and file but
  // shares its client, because a default profile goes by name. Step 5 has another profile name but
  // the same role as step 3, and shares. Step 4 has step 3's profile name but no role, and does
  // not. Step 8 differs from step 7 by name only, and a custom profile goes by file.
  const Step steps[] = {
      {"default a", make(DEF, "a", "", ""), -1},
      {"default a again (other fields differ)", make(DEF, "a", roleX, file1), 0},
      {"default b", make(DEF, "b", "", ""), -1},
      {"sts role X, profile lexprofile", make(STS, "lexprofile", roleX, ""), -1},
      {"sts without role, profile lexprofile", make(STS, "lexprofile", "", ""), -1},
      {"sts role X, other profile", make(STS, "other", roleX, ""), 3},
      {"sts role Y", make(STS, "lexprofile", roleY, ""), -1},
      {"custom file 1", make(CUS, "a", "", file1), -1},
      {"custom file 1, other profile name", make(CUS, "zzz", "", file1), 7},
      {"custom file 2", make(CUS, "a", "", file2), -1},
  };
  LEX::LexProfileManager manager;
  std::vector<LEX::OrvLexClient *> clients;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    LEX::OrvLexClient *client = manager.GetLexClient(step.descriptor);
    if (!client) {
      EXPECT_EQ(step.sameAs, -1) << "a stored client was not found";
      LEX::LexProfile *profile = manager.CreateProfile(step.descriptor);
      ASSERT_NE(profile, nullptr);
      client = profile->GetClient();
      // The profile has to be stored by the time CreateProfile returns, so an immediate lookup
      // with the same descriptor finds the same client.
      EXPECT_EQ(manager.GetLexClient(step.descriptor), client);
    }
    ASSERT_NE(client, nullptr);
    if (step.sameAs >= 0) {
      EXPECT_EQ(client, clients[static_cast<size_t>(step.sameAs)]);
    } else {
      for (auto *earlier : clients) EXPECT_NE(client, earlier);
    }
    clients.push_back(client);
  }
  // By step: default 0 and 2, STS by role 3 and 6, STS by profile 4, custom 7 and 9. Together
  // these are the seven steps with sameAs -1.
  EXPECT_EQ(manager.DefaultCount(), 2u);
  EXPECT_EQ(manager.StsArnCount(), 2u);
  EXPECT_EQ(manager.StsCount(), 1u);
  EXPECT_EQ(manager.CustomCount(), 2u);

  // Each client signs with its own credentials: env keys for the default chain, the role each STS profile
  // assumed (with the default chain's keys, or the profile's source keys), the file's keys.
  struct Expect {
    size_t step;
    std::string accessKeyId;
  };
  // The first number is an index into steps. Step 4 names no role itself; its ASIAProfileRole
  // comes from the role_arn that the suite's config file gives to lexprofile.
  const Expect expects[] = {{0, "AKIDENV"},   {3, "ASIARoleX"},   {4, "ASIAProfileRole"},
                            {6, "ASIARoleY"}, {7, "AKIDCUSTOM1"}, {9, "AKIDCUSTOM2"}};
  for (const auto &e : expects) {
    SCOPED_TRACE(steps[e.step].name);
    EXPECT_EQ(clients[e.step]->GetCredentialsProvider()->GetAWSCredentials().accessKeyId, e.accessKeyId);
  }
  // The loop below checks only the requests it recognises and would pass with none at all, so
  // these flags prove that both kinds were seen.
  bool sawX = false, sawProfile = false;
  // The server is shared by the suite and may hold requests from other tests, hence the filter by
  // role. The key ids checked above came from its replies, so the requests behind them have
  // already been recorded.
  for (const auto &req : sts_->Requests()) {
    auto form = req.Form();
    if (form["RoleArn"] == roleX) {
      sawX = true;
      EXPECT_NE(req.Header("authorization").find("Credential=AKIDENV/"), std::string::npos);
      // The two STS kinds ask for different lifetimes: 900 seconds for a role given by ARN, and
      // for the profile the descriptor's 60 minutes, 60 * 60 = 3600 seconds.
      EXPECT_EQ(form["DurationSeconds"], "900");
    }
    if (form["RoleArn"] == "arn:aws:iam::1:role/ProfileRole") {
      sawProfile = true;
      EXPECT_NE(req.Header("authorization").find("Credential=AKIDBASE/"), std::string::npos);
      EXPECT_EQ(form["DurationSeconds"], "3600");  // the descriptor's 60 minutes
    }
  }
  EXPECT_TRUE(sawX);
  EXPECT_TRUE(sawProfile);

  // A value that is none of the known types: both the lookup and the creation must answer null
  // instead of falling back to some other provider.
  ProfileDescriptor other = make(static_cast<ProfileDescriptor::CredentialsProviderType>(7), "a", "", file1);
  EXPECT_EQ(manager.GetLexClient(other), nullptr);
  EXPECT_EQ(manager.CreateProfile(other), nullptr);

  // One line for two descriptors named "a": the second found the stored client, so no profile was
  // created for it.
  EXPECT_EQ(log.Count("Create AWS Profile type [default] name [a] duration [60]"), 1u);
  EXPECT_EQ(log.Count("Create AWS Profile type [sts] arn role [" + roleX + "]"), 1u);
  EXPECT_EQ(log.Count("Create AWS Profile type [custom] credentials file [" + file1 + "]"), 1u);
  // Two lines, for the default profiles "a" and "b", which have the same region and pool size.
  EXPECT_EQ(log.Count("Create Lex Client: thread pool [1] region [eu-west-1] default cred provider chain"),
            2u);
  EXPECT_EQ(log.Count("Create Lex Client: thread pool [1] region [eu-west-1] sts assume role cred provider "
                      "profile [lexprofile] arn-role [" +
                      roleX + "] duration [60]"),
            1u);
  EXPECT_EQ(log.Count("Create Lex Client: thread pool [1] region [eu-west-1] sts cred provider profile "
                      "[lexprofile] duration [60]"),
            1u);

  // Called explicitly, while the log is still captured, so that the destruction lines can be
  // compared below.
  manager.Destroy();
  // The counts are unsigned, so a sum of zero means that each map is empty.
  EXPECT_EQ(manager.DefaultCount() + manager.CustomCount() + manager.StsCount() + manager.StsArnCount(), 0u);
  // Destroyed map by map (default, custom, STS, STS by role), each in key order.
  std::vector<std::string> destroyed;
  for (const auto &line : log.Lines()) {
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    if (line.message.rfind("Destroy Lex Client: profile [", 0) == 0) destroyed.push_back(line.message);
  }
  // The label in each line is what the profile was keyed by besides region and endpoint: the name,
  // the file path or the role ARN. Within a map the order is that of the strings, so custom1.json
  // comes before custom2.json and RoleX before RoleY.
  const std::vector<std::string> expected = {"Destroy Lex Client: profile [a]",
                                             "Destroy Lex Client: profile [b]",
                                             "Destroy Lex Client: profile [" + file1 + "]",
                                             "Destroy Lex Client: profile [" + file2 + "]",
                                             "Destroy Lex Client: profile [lexprofile]",
                                             "Destroy Lex Client: profile [" + roleX + "]",
                                             "Destroy Lex Client: profile [" + roleY + "]"};
  EXPECT_EQ(destroyed, expected);
}

// The client is made (a later refresh may succeed), and the failure reaches the host log at WARNING even with
// the AWS layer's logging off.
TEST_F(OvsLexProfileTest, RoleThatCannotBeAssumed) {
  orv_test::CfgLogCapture log;
  ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
  d.role_arn = "arn:aws:iam::1:role/Denied";
  LEX::LexProfileManager manager;
  // Init succeeds although STS answers 403 for this role. That differs from the custom type, where
  // a bad credentials file makes Init fail and nothing is stored.
  ASSERT_TRUE(manager.Init(d));
  LEX::OrvLexClient *client = manager.GetLexClient(d);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->GetCredentialsProvider()->GetAWSCredentials().IsEmpty());
  OrvAws::HttpRequest http;
  OrvAws::Lex::StartConversationRequest request;
  request.botId = "BOT1234567";
  request.botAliasId = "TSTALIASID";
  request.localeId = "en_US";
  request.sessionId = "s1";
  // Building the request needs its identifiers but no credentials; the missing credentials show
  // only when it is signed.
  ASSERT_TRUE(client->BuildHttpRequest(request, http));
  EXPECT_FALSE(client->GetEventStreamSigner()->SignRequest(http));
  // Credentials are asked for directly and again for signing, yet the warning is expected once, so
  // a failing role does not repeat it for every request.
  EXPECT_EQ(
      log.Count("No AWS Credentials from STSAssumeRoleCredentials yet: requests fail until a refresh finds "
                "some"),
      1u);
  EXPECT_FALSE(log.Contains("DeniedStsSecret"));
}

TEST_F(OvsLexProfileTest, CustomCredentialsFile) {
  // JSON that is whole only past byte 1024: the reader sees a cut object.
  std::string longJson =
      "{\"aws_access_key_id\": \"AKIDLONG\", \"aws_secret_access_key\": \"s\", \"pad\": \"" +
      std::string(1400, 'x') + "\"}";
  ASSERT_EQ(longJson.size() > 1024, true);
  // Exactly 1024 bytes, closing on the last one.
  std::string exact = CustomJson("AKIDEXACT", kCustomSecret);
  // Spaces before the closing brace are legal JSON and leave the object's meaning alone.
  // CustomJson gives 81 bytes here, so 943 spaces are inserted and the brace lands on byte 1024.
  exact.insert(exact.size() - 1, std::string(1024 - exact.size(), ' '));
  ASSERT_EQ(exact.size(), 1024u);
  struct Case {
    const char *name;
    // The empty string cannot mean "no file", because the "empty file" case already uses it.
    std::string content;  // "\x01" for no file at all
    std::string failure;  // message format, %s replaced by the path; empty: success
    std::string accessKeyId;
  };
  // The messages separate the stages: the file does not open, nothing can be read from it, it does
  // not parse as an object, or it parses but a member is empty or not a string. "Read Credentials
  // File" and "Read Credentials from File" are two different failures. The array is valid JSON but
  // counts as a parse failure, since an object is needed.
  const Case cases[] = {
      {"valid", CustomJson("AKIDOK", kCustomSecret), "", "AKIDOK"},
      {"exactly 1024 bytes", exact, "", "AKIDEXACT"},
      {"other members ignored",
       "{\"x\": 1, \"aws_access_key_id\": \"AKIDX\", \"aws_secret_access_key\": \"k\"}", "", "AKIDX"},
      {"1500 bytes, closing after byte 1024", longJson, "Failed to Parse Credentials File %s", ""},
      {"empty secret", CustomJson("AKIDEMPTY", ""), "Failed to Read Credentials from File %s", ""},
      {"empty key id", CustomJson("", kCustomSecret), "Failed to Read Credentials from File %s", ""},
      {"secret not a string", "{\"aws_access_key_id\": \"AKID\", \"aws_secret_access_key\": 12}",
       "Failed to Read Credentials from File %s", ""},
      {"an array", "[\"AKID\", \"secret\"]", "Failed to Parse Credentials File %s", ""},
      {"empty file", "", "Failed to Read Credentials File %s", ""},
      {"no file", "\x01", "Failed to Open Credentials File %s", ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::CfgLogCapture log;
    // A new path for each case, along with a new log and a new manager, so every count below
    // belongs to one file.
    std::string path = *dir_ + "/case" + std::to_string(n++) + ".json";
    // WriteFile puts the directory in front again, so the directory and its slash are cut off
    // here. For the "no file" case nothing is written and the path stays absent.
    if (c.content != "\x01") WriteFile(path.substr(dir_->size() + 1), c.content);
    ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
    d.credentials_file = path;
    LEX::LexProfileManager manager;
    LEX::LexProfile *profile = manager.CreateProfile(d);
    // Expected for good and bad files alike, the missing one included: the line announces the
    // attempt, not its success.
    EXPECT_EQ(log.Count("Read AWS Credentials " + path), 1u);
    if (c.failure.empty()) {
      ASSERT_NE(profile, nullptr);
      EXPECT_EQ(profile->GetClient()->GetCredentialsProvider()->GetAWSCredentials().accessKeyId,
                c.accessKeyId);
      EXPECT_TRUE(manager.Init(d));  // the stored profile is found, not made again
      EXPECT_EQ(manager.CustomCount(), 1u);
      continue;
    }
    EXPECT_EQ(profile, nullptr);
    // Drops the two characters of "%s" and appends the path, so the last case expects "Failed to
    // Open Credentials File " followed by the path of case9.json.
    std::string expected = c.failure.substr(0, c.failure.size() - 2) + path;
    EXPECT_EQ(log.Count(expected), 1u) << expected;
    // Counted here because the Init below fails on the same file a second time.
    EXPECT_EQ(log.CountAt(APT_PRIO_WARNING), 1u);
    // A failed Init is not stored: the next request tries again, and succeeds once the file is right.
    EXPECT_EQ(manager.GetLexClient(d), nullptr);
    EXPECT_EQ(manager.CustomCount(), 0u);
    EXPECT_FALSE(manager.Init(d));
    WriteFile(path.substr(dir_->size() + 1), CustomJson("AKIDFIXED", kCustomSecret));
    ASSERT_TRUE(manager.Init(d));
    // The same descriptor and path as before: the failure left nothing behind, so the client
    // carries the key id from the rewritten file.
    EXPECT_EQ(manager.GetLexClient(d)->GetCredentialsProvider()->GetAWSCredentials().accessKeyId,
              "AKIDFIXED");
  }
}

TEST_F(OvsLexProfileTest, EndpointUri) {
  // The client is built directly from these credentials, without a manager or a file, so the
  // endpoint and the signing region are the only things that vary.
  OrvAws::AWSCredentials creds("AKIDURI", kCustomSecret);
  struct Case {
    const char *name;
    std::string region;
    std::string scheme;
    std::string override;
    std::map<std::string, std::string> env;
    bool fips, dualStack;
    std::string uri;
  };
  // An override's own scheme wins over the configured one, as in "http" with an https override,
  // while a bare host takes the configured scheme. The region decides the domain as well as the
  // host label: cn-north-1 ends in .amazonaws.com.cn. With no region configured or in the
  // environment, us-east-1 is used.
  const Case cases[] = {
      {"region's host",
       "eu-west-1",
       "https",
       "",
       {},
       false,
       false,
       "https://runtime-v2-lex.eu-west-1.amazonaws.com"},
      {"FIPS",
       "us-east-2",
       "https",
       "",
       {},
       true,
       false,
       "https://runtime-v2-lex-fips.us-east-2.amazonaws.com"},
      {"dual-stack", "eu-west-1", "https", "", {}, false, true, "https://runtime-v2-lex.eu-west-1.api.aws"},
      {"China",
       "cn-north-1",
       "https",
       "",
       {},
       false,
       false,
       "https://runtime-v2-lex.cn-north-1.amazonaws.com.cn"},
      {"http scheme",
       "eu-west-1",
       "http",
       "",
       {},
       false,
       false,
       "http://runtime-v2-lex.eu-west-1.amazonaws.com"},
      {"override with https",
       "eu-west-1",
       "http",
       "https://lex.local:8443/base",
       {},
       false,
       false,
       "https://lex.local:8443/base"},
      {"override with http",
       "eu-west-1",
       "https",
       "http://127.0.0.1:9000",
       {},
       false,
       false,
       "http://127.0.0.1:9000"},
      {"bare override takes the scheme",
       "eu-west-1",
       "https",
       "lex.local:8443",
       {},
       false,
       false,
       "https://lex.local:8443"},
      {"environment override",
       "eu-west-1",
       "https",
       "",
       {{"AWS_ENDPOINT_URL_LEX_RUNTIME_V2", "https://127.0.0.1:4443"}},
       false,
       false,
       "https://127.0.0.1:4443"},
      {"region from the environment",
       "",
       "https",
       "",
       {{"AWS_DEFAULT_REGION", "ap-northeast-1"}},
       false,
       false,
       "https://runtime-v2-lex.ap-northeast-1.amazonaws.com"},
      {"no region anywhere",
       "",
       "https",
       "",
       {},
       false,
       false,
       "https://runtime-v2-lex.us-east-1.amazonaws.com"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvAws::ClientConfiguration config;
    config.region = c.region;
    config.scheme = c.scheme;
    config.endpointOverride = c.override;
    config.useFIPS = c.fips;
    config.useDualStack = c.dualStack;
    // The environment is passed in as a map, so a case can set a variable without touching the
    // process environment that the rest of the suite shares.
    LEX::OrvLexClient client(creds, config, OrvAws::MapEnv(c.env));
    EXPECT_EQ(client.GetUri(), c.uri);

    // The request goes to that endpoint and is signed for "lex" in the client's region.
    OrvAws::Lex::StartConversationRequest request;
    request.botId = "BOT1234567";
    request.botAliasId = "TSTALIASID";
    request.localeId = "en_US";
    request.sessionId = "s1";
    request.conversationMode = "AUDIO";
    OrvAws::HttpRequest http;
    ASSERT_TRUE(client.BuildHttpRequest(request, http));
    // A prefix test: the full URI goes on with the request path. For the override ending in /base
    // it also shows that the base path is kept, which is why the path check below searches instead
    // of comparing from the start.
    EXPECT_EQ(http.FullUri().rfind(c.uri, 0), 0u) << http.FullUri();
    EXPECT_NE(
        http.path.find("/bots/BOT1234567/botAliases/TSTALIASID/botLocales/en_US/sessions/s1/conversation"),
        std::string::npos);
    ASSERT_TRUE(client.GetEventStreamSigner()->SignRequest(http));
    const std::string *auth = http.GetHeader("authorization");
    ASSERT_NE(auth, nullptr);
    std::string region =
        c.region.empty() ? (c.env.count("AWS_DEFAULT_REGION") ? "ap-northeast-1" : "us-east-1") : c.region;
    // The credential scope reads key id, date, region, service, aws4_request. The date changes
    // from day to day, so the parts on either side of it are checked separately.
    EXPECT_NE(auth->find("Credential=AKIDURI/"), std::string::npos);
    EXPECT_NE(auth->find("/" + region + "/lex/aws4_request"), std::string::npos) << *auth;
  }
  // An identifier missing: no request.
  OrvAws::ClientConfiguration config;
  config.region = "eu-west-1";
  LEX::OrvLexClient client(creds, config, OrvAws::MapEnv({}));
  // Alias, locale and session are left empty.
  OrvAws::Lex::StartConversationRequest partial;
  partial.botId = "BOT1234567";
  OrvAws::HttpRequest http;
  EXPECT_FALSE(client.BuildHttpRequest(partial, http));
}

TEST_F(OvsLexProfileTest, ThreadPoolAndProxySettings) {
  struct Case {
    const char *name;
    std::string host;
    uint16_t port;
    std::string scheme, user, password;
    int64_t threads;
    std::string proxyUri;  // empty: no proxy
    std::string logLine;   // empty: none
    size_t poolThreads;
  };
  // Without a host the other proxy fields are ignored, though they are filled in. Port 0 is left
  // out of the URI but still logged as ":0". "HTTP" becomes http, "socks" becomes https, and a
  // pool of 0 threads becomes 1. The log line shows the scheme as configured, not as mapped.
  const Case cases[] = {
      {"no proxy host: nothing applied", "", 3128, "https", "user", kProxyPassword, 3, "", "", 3},
      {"proxy with credentials", "proxy.local", 3128, "https", "user", kProxyPassword, 2,
       "https://proxy.local:3128", "Set HTTP Proxy [proxy.local:3128] scheme [https]", 2},
      {"scheme mapped, no port", "proxy2.local", 0, "HTTP", "", "", 1, "http://proxy2.local",
       "Set HTTP Proxy [proxy2.local:0] scheme [HTTP]", 1},
      {"unknown scheme maps to https, pool of at least one", "proxy.local", 8080, "socks", "", "", 0,
       "https://proxy.local:8080", "Set HTTP Proxy [proxy.local:8080] scheme [socks]", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    orv_test::CfgLogCapture log;
    ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
    d.proxy_host = c.host;
    d.proxy_port = c.port;
    d.proxy_scheme = c.scheme;
    d.proxy_username = c.user;
    d.proxy_password = c.password;
    d.thread_pool_size = c.threads;
    // No credentials file is set in this descriptor: the configuration is built from the
    // descriptor alone, and no client is made.
    OrvAws::ClientConfiguration config = LEX::LexProfileManager::MakeConfiguration(d);
    EXPECT_EQ(config.ProxyUri(), c.proxyUri);
    // With no proxy host the user name and password are dropped too, so they do not travel in a
    // configuration that has no use for them.
    EXPECT_EQ(config.proxyUserName, c.host.empty() ? "" : c.user);
    EXPECT_EQ(config.proxyPassword, c.host.empty() ? "" : c.password);
    ASSERT_NE(config.executor, nullptr);
    EXPECT_EQ(config.executor->ThreadCount(), c.poolThreads);
    EXPECT_EQ(config.region, "eu-west-1");
    if (c.logLine.empty()) {
      EXPECT_FALSE(log.Contains("Set HTTP Proxy"));
    } else {
      EXPECT_EQ(log.Count(c.logLine), 1u);
    }
    EXPECT_FALSE(log.Contains(kProxyPassword));
    // The call a credential fetch would make carries the proxy, never with credentials in the URI.
    auto call = config.MakeCall("POST", "https://sts.eu-west-1.amazonaws.com/");
    EXPECT_EQ(call.proxyUri, c.proxyUri);
    EXPECT_EQ(call.proxyUri.find(kProxyPassword), std::string::npos);
  }
  orv_test::CfgLogCapture log;
  ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
  d.credentials_file = WriteFile("pool.json", CustomJson("AKIDPOOL", kCustomSecret));
  d.thread_pool_size = 4;
  LEX::LexProfileManager manager;
  ASSERT_TRUE(manager.Init(d));
  EXPECT_EQ(log.Count("Create Lex Client: thread pool [4] region [eu-west-1]"), 1u);

  // The configured endpoint reaches the client the profile makes.
  ProfileDescriptor overridden = d;
  overridden.region = "eu-west-2";
  overridden.endpoint_override = "https://127.0.0.1:8443";
  EXPECT_EQ(LEX::LexProfileManager::MakeConfiguration(overridden).endpointOverride, "https://127.0.0.1:8443");
  // A second manager, so this client cannot be one stored for the first descriptor.
  LEX::LexProfileManager other;
  ASSERT_TRUE(other.Init(overridden));
  LEX::OrvLexClient *client = other.GetLexClient(overridden);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetUri(), "https://127.0.0.1:8443");
}

// The endpoint override is the Lex endpoint only: AssumeRole, signed with the long-term keys, must never
// reach whatever serves it (it could replay the request to the real STS), whichever STS profile kind is used.
TEST_F(OvsLexProfileTest, StsRequestsNeverGoToTheLexEndpoint) {
  // It uses the certificate the suite trusts, so a misdirected STS call would get through the TLS
  // handshake and be recorded. With an untrusted certificate the call would fail early, and the
  // empty request list below would prove nothing.
  AwsTestServer lex(
      [](const AwsTestServer::Request &) { return AwsTestServer::StsError(500, "NotSts", "lex"); },
      pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(lex.Start());
  // Drops what earlier tests sent, so the roles found below were requested by this one;
  // ProfileRole is used by other tests as well.
  sts_->ClearRequests();
  ProfileDescriptor role = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
  role.role_arn = "arn:aws:iam::1:role/OverrideRole";
  role.endpoint_override = lex.Url();
  ProfileDescriptor profile = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
  profile.profile_name = "lexprofile";
  profile.endpoint_override = lex.Url();
  LEX::LexProfileManager manager;
  ASSERT_TRUE(manager.Init(role));
  ASSERT_TRUE(manager.Init(profile));
  for (const ProfileDescriptor *d : {&role, &profile}) {
    LEX::OrvLexClient *client = manager.GetLexClient(*d);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetUri(), lex.Url());  // conversations do go there
    // Non-empty credentials mean that the STS exchange has taken place, so the check of the Lex
    // server's requests comes after this loop.
    EXPECT_FALSE(client->GetCredentialsProvider()->GetAWSCredentials().IsEmpty());
  }
  EXPECT_TRUE(lex.Requests().empty());
  std::set<std::string> roles;
  for (const auto &req : sts_->Requests()) roles.insert(req.Form()["RoleArn"]);
  EXPECT_EQ(roles.count("arn:aws:iam::1:role/OverrideRole"), 1u);
  EXPECT_EQ(roles.count("arn:aws:iam::1:role/ProfileRole"), 1u);
  manager.Destroy();
  // Checked again because destroying the clients must not send anything to that endpoint either.
  EXPECT_TRUE(lex.Requests().empty());
}

// One trust store: the configured CA file reaches the credential calls and is what the client hands on for
// the HTTP/2 path; without one, AWS_CA_BUNDLE.
TEST_F(OvsLexProfileTest, CaFileIsTheClientsTrustStore) {
  ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
  d.credentials_file = WriteFile("ca.json", CustomJson("AKIDCA", kCustomSecret));
  LEX::LexProfileManager manager;
  ASSERT_TRUE(manager.Init(d));
  EXPECT_EQ(manager.GetLexClient(d)->GetCaFile(), pki_->ca_file);  // AWS_CA_BUNDLE of the suite
  ProfileDescriptor configured = d;
  // The file is never written: the test follows the path through the configuration, the call and
  // the client, and does not load it.
  configured.ca_file = *dir_ + "/inspecting-proxy-ca.pem";
  OrvAws::ClientConfiguration config = LEX::LexProfileManager::MakeConfiguration(configured);
  EXPECT_EQ(config.caFile, configured.ca_file);
  EXPECT_EQ(config.MakeCall("POST", "https://sts.eu-west-1.amazonaws.com/").caFile, configured.ca_file);
  // A different credentials file gives this descriptor a key of its own, so Init makes a new
  // client and does not find the one stored for d.
  configured.credentials_file = WriteFile("ca2.json", CustomJson("AKIDCA2", kCustomSecret));
  ASSERT_TRUE(manager.Init(configured));
  EXPECT_EQ(manager.GetLexClient(configured)->GetCaFile(), configured.ca_file);
}

// A proxy host written with its credentials: the INFO line names the host only.
TEST_F(OvsLexProfileTest, ProxyCredentialsInTheHostAreNotLogged) {
  orv_test::CfgLogCapture log;
  ProfileDescriptor d = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
  d.proxy_host = std::string("bob:") + kProxyPassword + "@proxy.local";
  d.proxy_port = 3128;
  OrvAws::ClientConfiguration config = LEX::LexProfileManager::MakeConfiguration(d);
  // The host keeps its user part in the configuration; just the logged form is masked, with
  // everything before the '@' replaced by ***.
  EXPECT_EQ(config.proxyHost, d.proxy_host);
  EXPECT_EQ(log.Count("Set HTTP Proxy [***@proxy.local:3128] scheme [http]"), 1u);
  EXPECT_FALSE(log.Contains(kProxyPassword));
}

TEST_F(OvsLexProfileTest, NoSecretInTheLogAtAnyLevel) {
  orv_test::CfgLogCapture log;
  // The AWS layer's own statements at its most verbose level go to the host log as the plug-in's bridge does.
  class Bridge : public OrvAws::FormattedLogSystem {
   public:
    // Trace lets the most detailed statements through, which are the likeliest to hold request
    // headers or keys.
    Bridge() : FormattedLogSystem(OrvAws::LogLevel::Trace) {}

   protected:
    void ProcessFormattedStatement(std::string &&statement) override {
      // The statement is passed as an argument and not as the format, so a percent sign in it, as
      // in an encoded URI, is printed as it is.
      apt_log(LEX_PLUGIN, __FILE__, __LINE__, APT_PRIO_DEBUG, "%s", statement.c_str());
    }
  };
  // The log system is global to the AWS layer, so it has to be taken out again before this test's
  // log capture ends.
  OrvAws::SetLogSystem(std::make_shared<Bridge>());
  {
    LEX::LexProfileManager manager;
    ProfileDescriptor custom = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM);
    custom.credentials_file = WriteFile("secret.json", CustomJson("AKIDSECRETTEST", kCustomSecret));
    custom.proxy_host = "proxy.local";
    custom.proxy_port = 3128;
    custom.proxy_username = "proxyuser";
    custom.proxy_password = kProxyPassword;
    EXPECT_TRUE(manager.Init(custom));
    ProfileDescriptor bad = custom;
    // The secret is real but the key id is empty, so this covers the failure path: the warning
    // must name the file without quoting its content.
    bad.credentials_file = WriteFile("secret-bad.json", CustomJson("", kCustomSecret));
    EXPECT_FALSE(manager.Init(bad));
    ProfileDescriptor def = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT);
    EXPECT_TRUE(manager.Init(def));
    ProfileDescriptor sts = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
    sts.role_arn = "arn:aws:iam::1:role/Secretive";
    EXPECT_TRUE(manager.Init(sts));
    ProfileDescriptor stsProfile = Descriptor(ProfileDescriptor::CREDENTIALS_PROVIDER_STS);
    stsProfile.profile_name = "lexprofile";
    EXPECT_TRUE(manager.Init(stsProfile));
    // The client for the assumed role has temporary credentials, so signing with it exercises the
    // session token as well as the secret.
    auto *client = manager.GetLexClient(sts);
    ASSERT_NE(client, nullptr);
    OrvAws::HttpRequest http;
    OrvAws::Lex::StartConversationRequest request;
    request.botId = "BOT1234567";
    request.botAliasId = "TSTALIASID";
    request.localeId = "en_US";
    request.sessionId = "s1";
    ASSERT_TRUE(client->BuildHttpRequest(request, http));
    ASSERT_TRUE(client->GetEventStreamSigner()->SignRequest(http));
    // The signature is known only after signing, so it is extracted here and added to the list of
    // strings to look for.
    std::string signature = OrvAws::SignatureFromAuthorization(*http.GetHeader("authorization"));
    ASSERT_FALSE(signature.empty());
    manager.Destroy();
    // Comes after Destroy, so that what the AWS layer logs during teardown is captured and
    // searched too.
    OrvAws::SetLogSystem(nullptr);
    // The STS entries are the strings the suite's server makes from the role names, "Secretive"
    // and "ProfileRole". The environment and base secrets are listed because they sign those two
    // AssumeRole requests.
    const std::vector<std::string> secrets = {kCustomSecret,
                                              kProxyPassword,
                                              kEnvSecret,
                                              kBaseSecret,
                                              "SecretiveStsSecret",
                                              "SecretiveStsToken",
                                              "ProfileRoleStsSecret",
                                              "ProfileRoleStsToken",
                                              signature};
    // The search below would pass on an empty log, so this makes sure that logging, bridge
    // included, was really at work.
    EXPECT_GT(log.Lines().size(), 10u);
    for (const auto &line : log.Lines()) {
      for (const auto &s : secrets)
        EXPECT_EQ(line.message.find(s), std::string::npos) << s << " in " << line.message;
    }
  }
}

}  // namespace
