// The region breaker on a clock the test moves, and the secondary region's descriptor and clients.
#include "OvsLexFailover.h"

#include <gtest/gtest.h>

#include <string>

#include "support/CfgLogCapture.h"

namespace {

using LEX::RegionBreaker;
using Verdict = LEX::RegionBreaker::Verdict;

const std::string kEast = "us-east-1 https://lex-east";
const std::string kWest = "us-west-2 https://lex-west";

class RegionBreakerTest : public ::testing::Test {
 protected:
  RegionBreakerTest() : breaker_([this] { return now_; }) { breaker_.Configure(3, 30000); }

  size_t Warnings(const std::string &text) const {
    size_t n = 0;
    for (const orv_test::CfgLogLine &line : log_.Lines()) {
      n += line.priority == APT_PRIO_WARNING && line.message.find(text) != std::string::npos;
    }
    return n;
  }
  // Trips |region|: three failures in a row.
  void Trip(const std::string &region) {
    for (int i = 0; i < 3; ++i) breaker_.OnFailure(region, "HTTP 503");
  }

  int64_t now_ = 1000;
  orv_test::CfgLogCapture log_;
  RegionBreaker breaker_;
};

TEST_F(RegionBreakerTest, OpensOnTheThresholdOfConsecutiveFailuresOnlyAndSaysSoOnce) {
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kUse);
  EXPECT_FALSE(breaker_.OnFailure(kEast, "HTTP 503"));
  EXPECT_FALSE(breaker_.OnFailure(kEast, "HTTP 503"));
  // A success between failures starts the count again.
  EXPECT_FALSE(breaker_.OnSuccess(kEast));
  EXPECT_FALSE(breaker_.OnFailure(kEast, "network error"));
  EXPECT_FALSE(breaker_.OnFailure(kEast, "network error"));
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kUse);
  EXPECT_TRUE(breaker_.OnFailure(kEast, "timed out"));
  EXPECT_TRUE(breaker_.IsOpen(kEast));
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  // Failures of conversations that started before the switch change nothing more.
  EXPECT_FALSE(breaker_.OnFailure(kEast, "timed out"));
  EXPECT_EQ(Warnings("Region [" + kEast + "] Unavailable after 3 Consecutive Failures (last: timed out)"),
            1u);
  // The other region is its own.
  EXPECT_EQ(breaker_.Check(kWest), Verdict::kUse);
  EXPECT_FALSE(breaker_.IsOpen(kWest));
}

TEST_F(RegionBreakerTest, AfterTheCooldownOneProbeAtATimeAndItsSuccessTakesTheRegionBack) {
  Trip(kEast);
  now_ += 29999;
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  now_ += 1;
  ASSERT_EQ(breaker_.Check(kEast), Verdict::kProbe);
  breaker_.BeginProbe(kEast);
  // While the probe runs, every other new conversation still goes elsewhere.
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  now_ += 60000;
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  EXPECT_TRUE(breaker_.OnSuccess(kEast));
  EXPECT_FALSE(breaker_.IsOpen(kEast));
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kUse);
  EXPECT_EQ(breaker_.ConsecutiveFailures(kEast), 0);
  EXPECT_EQ(Warnings("Region [" + kEast + "] Taken Back"), 1u);
  // Taken back for good: the next failures count from zero.
  EXPECT_FALSE(breaker_.OnFailure(kEast, "HTTP 503"));
  EXPECT_FALSE(breaker_.OnSuccess(kEast));
  EXPECT_EQ(Warnings("Taken Back"), 1u);
}

TEST_F(RegionBreakerTest, AFailedProbeStartsANewCooldownAndAReleasedOneLetsTheNextConversationProbe) {
  Trip(kEast);
  now_ += 30000;
  breaker_.BeginProbe(kEast);
  now_ += 5000;  // the probe took five seconds to fail
  EXPECT_FALSE(breaker_.OnFailure(kEast, "HTTP 503"));
  EXPECT_TRUE(breaker_.IsOpen(kEast));
  now_ += 29999;
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  now_ += 1;
  ASSERT_EQ(breaker_.Check(kEast), Verdict::kProbe);
  breaker_.BeginProbe(kEast);
  // That probe ended with no answer either way (the caller said nothing): the next conversation probes.
  breaker_.ReleaseProbe(kEast);
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kProbe);
  EXPECT_TRUE(breaker_.IsOpen(kEast));
  EXPECT_EQ(Warnings("Unavailable after"), 1u);
}

// An answer on a conversation opened before breaks the run of failures, but only a probe takes an open
// region back.
TEST_F(RegionBreakerTest, AnAnswerOnAnOpenConversationStartsTheCountAgainButTakesNothingBack) {
  breaker_.OnFailure(kEast, "result timeout");
  breaker_.OnFailure(kEast, "result timeout");
  breaker_.OnAnswer(kEast);
  EXPECT_EQ(breaker_.ConsecutiveFailures(kEast), 0);
  EXPECT_FALSE(breaker_.OnFailure(kEast, "result timeout"));
  EXPECT_FALSE(breaker_.IsOpen(kEast));
  Trip(kEast);
  breaker_.OnAnswer(kEast);
  EXPECT_TRUE(breaker_.IsOpen(kEast));
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kAvoid);
  EXPECT_EQ(Warnings("Taken Back"), 0u);
}

TEST_F(RegionBreakerTest, ThresholdZeroNeverOpens) {
  breaker_.Configure(0, 30000);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(breaker_.OnFailure(kEast, "HTTP 503"));
  EXPECT_EQ(breaker_.Check(kEast), Verdict::kUse);
}

TEST(RegionFailoverTest, SecondaryDescriptorSwapsOnlyRegionAndEndpoint) {
  LEX::ProfileDescriptor primary;
  primary.provider_type = LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM;
  primary.credentials_file = "/etc/creds.json";
  primary.region = "us-east-1";
  primary.endpoint_override = "https://east:443";
  primary.proxy_host = "proxy";
  LEX::ProfileDescriptor secondary;
  EXPECT_FALSE(LEX::RegionFailover::SecondaryDescriptor(primary, secondary));
  primary.secondary_region = "us-west-2";
  ASSERT_TRUE(LEX::RegionFailover::SecondaryDescriptor(primary, secondary));
  EXPECT_EQ(secondary.region, "us-west-2");
  EXPECT_EQ(secondary.endpoint_override, "");  // no override of its own: the region's endpoint
  EXPECT_EQ(secondary.credentials_file, primary.credentials_file);
  EXPECT_EQ(secondary.proxy_host, "proxy");
  EXPECT_TRUE(secondary.secondary_region.empty());
  primary.secondary_endpoint_override = "https://west:443";
  ASSERT_TRUE(LEX::RegionFailover::SecondaryDescriptor(primary, secondary));
  EXPECT_EQ(secondary.endpoint_override, "https://west:443");
}

// The engine's own profiles are keyed by credentials alone; the secondary region gets a client of its own
// that signs for its region and sends to its endpoint.
TEST(RegionFailoverTest, ClientsPerRegionSignForTheirRegion) {
  LEX::ProfileDescriptor west;
  west.provider_type = LEX::ProfileDescriptor::CREDENTIALS_PROVIDER_DEFAULT;
  west.region = "us-west-2";
  west.endpoint_override = "https://127.0.0.1:1";
  LEX::ProfileDescriptor central = west;
  central.region = "eu-central-1";
  central.endpoint_override.clear();
  LEX::RegionFailover failover;
  LEX::OrvLexClient *a = failover.GetClient(west);
  LEX::OrvLexClient *b = failover.GetClient(central);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(failover.GetClient(west), a);
  EXPECT_EQ(a->GetConfiguration().region, "us-west-2");
  EXPECT_EQ(a->GetUri(), "https://127.0.0.1:1");
  EXPECT_EQ(b->GetConfiguration().region, "eu-central-1");
  EXPECT_NE(b->GetUri().find("eu-central-1"), std::string::npos) << b->GetUri();
  EXPECT_EQ(LEX::RegionFailover::RegionKey(*a), "us-west-2 https://127.0.0.1:1");
  // The same region behind another endpoint is another client.
  LEX::ProfileDescriptor west_elsewhere = west;
  west_elsewhere.endpoint_override = "https://127.0.0.1:2";
  LEX::OrvLexClient *c = failover.GetClient(west_elsewhere);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->GetUri(), "https://127.0.0.1:2");
  failover.Destroy();
}

}  // namespace
