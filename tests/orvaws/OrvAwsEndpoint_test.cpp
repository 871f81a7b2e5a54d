// Endpoints per region and flag, overrides, and the region a client falls back to.
#include "orvaws/OrvAwsEndpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "orvaws/OrvAwsRegion.h"

namespace {

using OrvAws::MapEnv;

// One row of inputs with the URL expected from each service. The two results are kept apart
// because the same flags can act differently: us-gov-west-1 with fips gives a "-fips" Lex host but
// the plain STS host, and aws-global appears in the Lex host while STS drops it.
struct EndpointCase {
  const char *region;
  bool fips;
  bool dualStack;
  const char *lex;  // nullptr: refused
  const char *sts;  // nullptr: refused
};

// Expected URLs follow the services' endpoint rule sets and the partition table.
const EndpointCase kEndpointCases[] = {
    {"us-east-1", false, false, "https://runtime-v2-lex.us-east-1.amazonaws.com",
     "https://sts.us-east-1.amazonaws.com"},
    {"eu-west-2", true, false, "https://runtime-v2-lex-fips.eu-west-2.amazonaws.com",
     "https://sts-fips.eu-west-2.amazonaws.com"},
    {"ap-southeast-2", false, true, "https://runtime-v2-lex.ap-southeast-2.api.aws",
     "https://sts.ap-southeast-2.api.aws"},
    {"ca-central-1", true, true, "https://runtime-v2-lex-fips.ca-central-1.api.aws",
     "https://sts-fips.ca-central-1.api.aws"},
    {"cn-north-1", false, false, "https://runtime-v2-lex.cn-north-1.amazonaws.com.cn",
     "https://sts.cn-north-1.amazonaws.com.cn"},
    {"cn-northwest-1", false, true, "https://runtime-v2-lex.cn-northwest-1.api.amazonwebservices.com.cn",
     "https://sts.cn-northwest-1.api.amazonwebservices.com.cn"},
    {"us-gov-west-1", false, false, "https://runtime-v2-lex.us-gov-west-1.amazonaws.com",
     "https://sts.us-gov-west-1.amazonaws.com"},
    // GovCloud's regional STS host is already FIPS.
    {"us-gov-west-1", true, false, "https://runtime-v2-lex-fips.us-gov-west-1.amazonaws.com",
     "https://sts.us-gov-west-1.amazonaws.com"},
    {"us-iso-east-1", false, false, "https://runtime-v2-lex.us-iso-east-1.c2s.ic.gov",
     "https://sts.us-iso-east-1.c2s.ic.gov"},
    {"us-isob-east-1", false, false, "https://runtime-v2-lex.us-isob-east-1.sc2s.sgov.gov",
     "https://sts.us-isob-east-1.sc2s.sgov.gov"},
    // Isolated partitions have no dual-stack.
    {"us-iso-east-1", false, true, nullptr, nullptr},
    {"us-isob-east-1", true, true, nullptr, nullptr},
    // A name no partition claims belongs to "aws".
    {"xx-nowhere-9", false, false, "https://runtime-v2-lex.xx-nowhere-9.amazonaws.com",
     "https://sts.xx-nowhere-9.amazonaws.com"},
    {"aws-global", false, false, "https://runtime-v2-lex.aws-global.amazonaws.com",
     "https://sts.amazonaws.com"},
    // A region goes into a host name: anything else is refused.
    {"us-east-1.evil.example/x", false, false, nullptr, nullptr},
    {"", false, false, nullptr, nullptr},
};

// Each row is resolved twice, once per service, and a refusal is expected exactly where the row
// holds nullptr.
TEST(OrvAwsEndpointTest, ServiceHostsPerRegionAndFlags) {
  for (const auto &c : kEndpointCases) {
    // Several rows share a region and differ only in flags, so the trace names both, for example
    // "us-gov-west-1 fips".
    SCOPED_TRACE(std::string(c.region) + (c.fips ? " fips" : "") + (c.dualStack ? " dualstack" : ""));
    std::string url, error;
    bool ok = OrvAws::LexRuntimeV2Endpoint(c.region, c.fips, c.dualStack, url, error);
    EXPECT_EQ(ok, c.lex != nullptr) << error;
    // Comparing a string with a null pointer is undefined, so the URL is checked only when one is
    // expected. Testing ok as well avoids a second failure report for the same cause.
    if (c.lex && ok) {
      EXPECT_EQ(url, c.lex);
    }
    // A refusal has to come with a message. This must be checked before the STS call, which is
    // handed the same error string.
    if (!c.lex) {
      EXPECT_FALSE(error.empty());
    }
    // Clearing the URL keeps the Lex result from being mistaken for the STS one.
    url.clear();
    ok = OrvAws::StsEndpoint(c.region, c.fips, c.dualStack, url, error);
    EXPECT_EQ(ok, c.sts != nullptr) << error;
    if (c.sts && ok) {
      EXPECT_EQ(url, c.sts);
    }
  }
}

// The rows pin the precedence: the configured override, then the service's own variable, then
// AWS_ENDPOINT_URL, then the host derived from the region. Another service's variable is ignored.
TEST(OrvAwsEndpointTest, OverridesAndSchemes) {
  struct Case {
    const char *name;
    std::string configured;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string expected;
  };
  const Case cases[] = {
      {"no override", "", {}, "https", "https://runtime-v2-lex.eu-central-1.amazonaws.com"},
      {"http scheme on the resolved host",
       "",
       {},
       "http",
       "http://runtime-v2-lex.eu-central-1.amazonaws.com"},
      {"service variable",
       "",
       {{"AWS_ENDPOINT_URL_LEX_RUNTIME_V2", "https://lex.local:8443"}},
       "https",
       "https://lex.local:8443"},
      {"generic variable", "", {{"AWS_ENDPOINT_URL", "http://all.local"}}, "https", "http://all.local"},
      {"service variable before generic",
       "",
       {{"AWS_ENDPOINT_URL", "https://all.local"}, {"AWS_ENDPOINT_URL_LEX_RUNTIME_V2", "https://lex.local"}},
       "https",
       "https://lex.local"},
      {"STS variable is not Lex's",
       "",
       {{"AWS_ENDPOINT_URL_STS", "https://sts.local"}},
       "https",
       "https://runtime-v2-lex.eu-central-1.amazonaws.com"},
      {"configured before environment",
       "https://cfg.local",
       {{"AWS_ENDPOINT_URL_LEX_RUNTIME_V2", "https://env.local"}},
       "https",
       "https://cfg.local"},
      {"bare host takes the scheme", "lex.local:9000", {}, "http", "http://lex.local:9000"},
      {"bare host, https", "lex.local", {}, "HTTPS", "https://lex.local"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OrvAws::ClientConfiguration config;
    // Both flags are set explicitly because either would change the derived host, and the expected
    // URLs are the plain ones.
    config.useFIPS = false;
    config.useDualStack = false;
    config.region = "eu-central-1";
    config.scheme = c.scheme;
    config.endpointOverride = c.configured;
    std::string url, error;
    // The row's variables are handed over through MapEnv, so a case can define them without
    // changing the process environment.
    ASSERT_TRUE(OrvAws::ResolveServiceUrl(config, OrvAws::kLexRuntimeV2EnvSuffix, MapEnv(c.env), url, error))
        << error;
    EXPECT_EQ(url, c.expected);
  }
  // The same lookup with the STS suffix now has to honour the variable that the Lex rows ignored.
  // The scheme is left at its default here, and the last expectation relies on that giving https.
  OrvAws::ClientConfiguration config;
  config.region = "eu-central-1";
  config.useFIPS = false;
  config.useDualStack = false;
  std::string url, error;
  ASSERT_TRUE(OrvAws::ResolveServiceUrl(config, OrvAws::kStsEnvSuffix,
                                        MapEnv({{"AWS_ENDPOINT_URL_STS", "https://127.0.0.1:5000"}}), url,
                                        error));
  EXPECT_EQ(url, "https://127.0.0.1:5000");
  // url still holds the override from the previous call, so this also shows that a new result
  // replaces the old text.
  ASSERT_TRUE(OrvAws::ResolveServiceUrl(config, OrvAws::kStsEnvSuffix, MapEnv({}), url, error));
  EXPECT_EQ(url, "https://sts.eu-central-1.amazonaws.com");
}

// The order is the configured region, AWS_REGION, AWS_DEFAULT_REGION, the selected profile's
// region, then us-east-1. The first three rows also set lower-ranked sources to different regions,
// so a wrong order yields a visibly wrong name.
TEST(OrvAwsRegionTest, FallbackOrder) {
  // mkdtemp overwrites the trailing X characters in place, so this has to be a writable array
  // rather than a pointer to a literal.
  char dir[] = "/tmp/orvaws-region-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string config = std::string(dir) + "/config";
  {
    // The enclosing block closes the stream, which flushes the text to disk before ResolveRegion
    // reads the file.
    std::ofstream out(config);
    // The default section has a bare name while the other carries the "profile" prefix, yet
    // AWS_PROFILE is given as just "other". The two region lines also cover the equals sign with
    // and without spaces.
    out << "[default]\nregion = eu-north-1\n[profile other]\nregion=ap-south-1\n";
  }
  struct Case {
    const char *name;
    std::string configured;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // The last row names a file that does not exist, so an unreadable config must lead to the
  // built-in region.
  const Case cases[] = {
      {"configured wins",
       "sa-east-1",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", config}},
       "sa-east-1"},
      {"AWS_REGION",
       "",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-3"}, {"AWS_CONFIG_FILE", config}},
       "eu-west-1"},
      {"AWS_DEFAULT_REGION",
       "",
       {{"AWS_DEFAULT_REGION", "eu-west-3"}, {"AWS_CONFIG_FILE", config}},
       "eu-west-3"},
      {"default profile's region", "", {{"AWS_CONFIG_FILE", config}}, "eu-north-1"},
      {"AWS_PROFILE's region", "", {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "other"}}, "ap-south-1"},
      {"nothing anywhere", "", {{"AWS_CONFIG_FILE", std::string(dir) + "/missing"}}, "us-east-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal check lets the remaining rows run and the cleanup below still happen after a
    // mismatch.
    EXPECT_EQ(OrvAws::ResolveRegion(c.configured, MapEnv(c.env)), c.expected);
  }
  // The file goes first because rmdir removes only an empty directory.
  unlink(config.c_str());
  rmdir(dir);
}

}  // namespace
