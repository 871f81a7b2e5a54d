// "proxy-host" as a host or as a whole URI, read from a real configuration: the URI's parts land in the
// profile's proxy fields (winning over the separate attributes, with a WARNING where they differ), what the
// HTTP/2 client is then given, what an unusable URI does to the engine, and that no password is logged.
#include "OvsLexProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OvsLexEngine.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"

namespace {

struct ProxyCase {
  const char *name;
  std::string attributes;  // of streaming-recognition
  bool loads;
  std::string host, user, password;
  int port;
  std::string uri;  // ComposeProxyUri
  std::vector<std::string> warnings;
};

void PrintTo(const ProxyCase &c, std::ostream *out) {
  *out << c.name;
}

class ProxyHostTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyHostTest, TheUriFormFillsTheProxyFields) {
  const ProxyCase &c = GetParam();
  orv_test::CfgLogCapture log;
  orv_test::EngineTestTree tree;
  tree.WriteConfig("<ovslex credentials-provider=\"default\"><streaming-recognition " + c.attributes +
                   "/></ovslex>");
  LEX::Engine engine("Lex");
  ASSERT_EQ(engine.LoadConfig("ovslex.xml", "ovslex", tree.layout(), tree.pool()), c.loads);
  for (const auto &warning : c.warnings) EXPECT_EQ(log.Count(warning), 1u) << warning;
  EXPECT_EQ(log.CountAt(APT_PRIO_WARNING), c.warnings.size());
  for (const auto &line : log.Lines()) {
    EXPECT_EQ(line.message.find("s3cr%40t"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("s3cr@t"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("0ld-pw"), std::string::npos) << line.message;
  }
  if (!c.loads) return;
  const LEX::ProfileDescriptor &profile = engine.GetDefaultProfile();
  EXPECT_EQ(profile.proxy_host, c.host);
  EXPECT_EQ(profile.proxy_username, c.user);
  EXPECT_EQ(profile.proxy_password, c.password);
  EXPECT_EQ(profile.proxy_port, c.port);
  EXPECT_EQ(profile.proxy_scheme, "http");
  EXPECT_EQ(LEX::ComposeProxyUri(profile), c.uri);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProxyHostTest,
    ::testing::Values(
        ProxyCase{"BareHost",
                  "proxy-host=\"proxy.local\" proxy-port=\"3128\"",
                  true,
                  "proxy.local",
                  "",
                  "",
                  3128,
                  "http://proxy.local:3128",
                  {}},
        ProxyCase{
            "SeparateCredentials",
            "proxy-host=\"proxy.local\" proxy-port=\"3128\" proxy-username=\"bob\" proxy-password=\"s3cr@t\"",
            true,
            "proxy.local",
            "bob",
            "s3cr@t",
            3128,
            "http://bob:s3cr%40t@proxy.local:3128",
            {}},
        ProxyCase{"Uri",
                  "proxy-host=\"http://proxy.local:3128\"",
                  true,
                  "proxy.local",
                  "",
                  "",
                  3128,
                  "http://proxy.local:3128",
                  {}},
        ProxyCase{"UriWithCredentialsAndSlash",
                  "proxy-host=\"HTTP://bob:s3cr%40t@proxy.local:8080/\"",
                  true,
                  "proxy.local",
                  "bob",
                  "s3cr@t",
                  8080,
                  "http://bob:s3cr%40t@proxy.local:8080",
                  {}},
        ProxyCase{"UriWithoutPortKeepsTheAttribute",
                  "proxy-host=\"http://bob@[::1]\" proxy-port=\"3128\"",
                  true,
                  "[::1]",
                  "bob",
                  "",
                  3128,
                  "http://bob:@[::1]:3128",
                  {}},
        ProxyCase{
            "UriOverridesTheAttributes",
            "proxy-host=\"http://bob:s3cr%40t@proxy.local:8080\" proxy-port=\"3128\" "
            "proxy-username=\"alice\" proxy-password=\"0ld-pw\" proxy-scheme=\"https\"",
            true,
            "proxy.local",
            "bob",
            "s3cr@t",
            8080,
            "http://bob:s3cr%40t@proxy.local:8080",
            {"Proxy Host URI Overrides proxy-port [3128]", "Proxy Host URI Overrides proxy-username [alice]",
             "Proxy Host URI Overrides proxy-password [********]",
             "Proxy Host URI Overrides proxy-scheme [https]"}},
        ProxyCase{
            "OtherScheme",
            "proxy-host=\"https://bob:s3cr%40t@proxy.local:3128\"",
            false,
            "",
            "",
            "",
            0,
            "",
            {"Proxy Host [https://bob:****@proxy.local:3128] Refused: only http proxies are supported"}},
        ProxyCase{"BadPort",
                  "proxy-host=\"http://proxy.local:99999\"",
                  false,
                  "",
                  "",
                  "",
                  0,
                  "",
                  {"Proxy Host [http://proxy.local:99999] Refused: a bad port"}},
        ProxyCase{"NoHost",
                  "proxy-host=\"http://bob:s3cr%40t@:3128\"",
                  false,
                  "",
                  "",
                  "",
                  0,
                  "",
                  {"Proxy Host [http://bob:****@:3128] Refused: no host"}},
        ProxyCase{"Path",
                  "proxy-host=\"http://proxy.local:3128/x\"",
                  false,
                  "",
                  "",
                  "",
                  0,
                  "",
                  {"Proxy Host [http://proxy.local:3128/x] Refused: a path"}}),
    [](const ::testing::TestParamInfo<ProxyCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
