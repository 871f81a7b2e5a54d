// credential_process: real commands through the shell, the AWS CLI's JSON contract, a time limit that kills
// the whole process group, stdout and stderr kept out of every error text, and profiles of the shared files
// that use a process directly or as the source of a role.
#include "orvaws/OrvAwsProcessCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "orvaws/OrvAwsCredentialsProviders.h"
#include "support/AwsTestServer.h"
#include "support/Http2TestPki.h"
#include "support/TestUtil.h"

namespace {

using orv_test::AwsTestServer;

const char *const kProcessSecret = "processSecretKey/abc+123";
const char *const kStderrSecret = "stderrLeakedToken991";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OrvAwsProcessCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // An executable script printing |stdout_text| and |stderr_text|, then exiting with |status|.
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  static std::string Answer(const std::string &extra) {
    return std::string("{\"Version\": 1, \"AccessKeyId\": \"AKIDPROCESS\", \"SecretAccessKey\": \"") +
           kProcessSecret + "\"" + extra + "}";
  }

  orv_test::TempDir tmp_{"orvaws-process"};
  const std::string dir_ = tmp_.path();
};

TEST_F(OrvAwsProcessCredentialsTest, JsonContract) {
  const int64_t exp = 1798000000000;
  struct Case {
    const char *name;
    std::string json;
    bool ok;
    std::string token;
    int64_t expiration;
  };
  const Case cases[] = {
      {"long-term keys", Answer(""), true, "", OrvAws::kNeverExpires},
      {"temporary",
       Answer(", \"SessionToken\": \"tok\", \"Expiration\": \"" + AwsTestServer::Iso8601(exp) + "\""), true,
       "tok", exp},
      {"Version 2", "{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}", false, "", 0},
      {"Version as text", "{\"Version\": \"1\", \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}", false,
       "", 0},
      {"no Version", "{\"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}", false, "", 0},
      {"no secret", "{\"Version\": 1, \"AccessKeyId\": \"A\"}", false, "", 0},
      {"bad Expiration", Answer(", \"Expiration\": \"tomorrow\""), false, "", 0},
      {"not JSON", std::string("AccessKeyId=A SecretAccessKey=") + kProcessSecret, false, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(OrvAws::ParseProcessCredentials(c.json, out, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out.secretKey, kProcessSecret);
      EXPECT_EQ(out.sessionToken, c.token);
      EXPECT_EQ(out.expirationMs, c.expiration);
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find(kProcessSecret), std::string::npos) << error;
    }
  }
}

TEST_F(OrvAwsProcessCredentialsTest, RunsTheCommand) {
  const std::string good = Script("good", "echo '" + Answer("") + "'\necho '" + kStderrSecret + "' >&2");
  const std::string failing =
      Script("failing", std::string("echo '") + kStderrSecret + "' >&2\necho '" + Answer("") + "'\nexit 3");
  const std::string slow = Script("slow", "sleep 30 &\nwait\necho '" + Answer("") + "'");
  const std::string chatty = Script("chatty", "head -c 200000 /dev/zero | tr '\\0' 'x'");
  struct Case {
    const char *name;
    std::string command;
    int64_t timeoutMs;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"answer on stdout, noise on stderr", good, 10000, true, ""},
      {"arguments through the shell", "'" + good + "' --profile x", 10000, true, ""},
      {"non-zero exit", failing, 10000, false, "exited with status 3"},
      {"past the time limit", slow, 300, false, "did not finish within 300 ms"},
      {"too much output", chatty, 10000, false, "wrote more than"},
      {"no such command", dir_ + "/missing", 10000, false, "exited with status 127"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(OrvAws::RunCredentialProcess(c.command, c.timeoutMs, out, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(out.accessKeyId, "AKIDPROCESS");
      EXPECT_EQ(out.secretKey, kProcessSecret);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(error.find(kStderrSecret), std::string::npos) << error;
    EXPECT_EQ(error.find(kProcessSecret), std::string::npos) << error;
  }
}

// A profile with credential_process, and one whose role is assumed with a process's keys; static keys win
// over a process in the same profile, as in the AWS CLI.
TEST_F(OrvAwsProcessCredentialsTest, SharedFilesProfiles) {
  orv_test::Http2TestPki pki;
  ASSERT_TRUE(pki.ok());
  AwsTestServer sts(
      [](const AwsTestServer::Request &) {
        return AwsTestServer::StsCredentials("AssumeRole", "ASIAROLE", "roleSecret", "roleToken",
                                             NowMs() + 3600000);
      },
      pki.server_cert, pki.server_key);
  ASSERT_TRUE(sts.Start());
  const std::string good = Script("good", "echo '" + Answer("") + "'");
  const std::string config = dir_ + "/config";
  std::ofstream(config) << "[profile proc]\ncredential_process = " << good << "\n"
                        << "[profile role]\nrole_arn = arn:aws:iam::1:role/R\nsource_profile = proc\n"
                        << "[profile both]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = s\n"
                        << "credential_process = " << good << "\n"
                        << "[profile broken]\ncredential_process = /bin/false\n";
  OrvAws::ClientConfiguration cfg;
  cfg.region = "eu-west-1";
  cfg.caFile = pki.ca_file;
  auto env = OrvAws::MapEnv({{"AWS_CONFIG_FILE", config},
                             {"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/none"},
                             {"AWS_ENDPOINT_URL_STS", sts.Url()}});
  struct Case {
    const char *profile;
    bool ok;
    std::string accessKeyId;
  };
  const Case cases[] = {{"proc", true, "AKIDPROCESS"},
                        {"role", true, "ASIAROLE"},
                        {"both", true, "AKIDSTATIC"},
                        {"broken", false, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.profile);
    OrvAws::ProfileCredentialsResolver resolver(c.profile, cfg, env);
    OrvAws::AWSCredentials out;
    std::string error;
    EXPECT_EQ(resolver.Resolve(out, error), c.ok) << error;
    EXPECT_EQ(out.accessKeyId, c.accessKeyId);
    if (!c.ok) {
      EXPECT_NE(error.find("profile [broken]: credential_process exited with status 1"), std::string::npos)
          << error;
    }
  }
  auto requests = sts.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Header("authorization").find("Credential=AKIDPROCESS/"), std::string::npos);
}

}  // namespace
