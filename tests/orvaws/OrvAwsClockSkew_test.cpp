// Signing time corrected from a server's Date header: dates as servers write them, the tolerance below which
// nothing changes, and the clock signers read.
#include "orvaws/OrvAwsClockSkew.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct SkewReset {
  ~SkewReset() { OrvAws::SetClockSkewMs(0); }
};

TEST(OrvAwsClockSkewTest, HttpDates) {
  struct Case {
    const char *text;
    bool ok;
    int64_t ms;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777000},
      {"Wed, 18 Dec 2024 12:00:00 GMT", true, 1734523200000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false, 0},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    int64_t ms = 0;
    EXPECT_EQ(OrvAws::ParseHttpDate(c.text, ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(OrvAwsClockSkewTest, OffsetFollowsTheServerBeyondTheTolerance) {
  SkewReset reset;
  const int64_t server = 1734523200000;  // Wed, 18 Dec 2024 12:00:00 GMT
  const char *date = "Wed, 18 Dec 2024 12:00:00 GMT";
  // Host one hour behind: the offset makes up for it, and signers see the service's time.
  EXPECT_TRUE(OrvAws::UpdateClockSkew(date, server - 3600000));
  EXPECT_EQ(OrvAws::ClockSkewMs(), 3600000);
  EXPECT_LE(std::llabs(OrvAws::SkewCorrectedClockMs() - (OrvAws::SystemClockMs() + 3600000)), 1000);
  // Host ahead by ten minutes.
  EXPECT_TRUE(OrvAws::UpdateClockSkew(date, server + 600000));
  EXPECT_EQ(OrvAws::ClockSkewMs(), -600000);
  // Within the tolerance the host clock is trusted again.
  EXPECT_TRUE(OrvAws::UpdateClockSkew(date, server + 60000));
  EXPECT_EQ(OrvAws::ClockSkewMs(), 0);
  EXPECT_FALSE(OrvAws::UpdateClockSkew(date, server - 60000));
  EXPECT_FALSE(OrvAws::UpdateClockSkew("yesterday", server - 3600000));
  EXPECT_EQ(OrvAws::ClockSkewMs(), 0);
  EXPECT_TRUE(OrvAws::IsClockSkewError("RequestTimeTooSkewed"));
  EXPECT_TRUE(OrvAws::IsClockSkewError("InvalidSignatureException"));
  EXPECT_FALSE(OrvAws::IsClockSkewError("AccessDenied"));
}

}  // namespace
