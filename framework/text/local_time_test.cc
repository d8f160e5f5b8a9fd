#include "framework/text/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "framework/text/testing/fixed_zone.h"

namespace qel::text {
namespace {

// Each case runs in a fixed local zone.
using LocalTimeTest = testing::FixedZoneTest;

TEST_F(LocalTimeTest, Layouts) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    const char* zone;
    std::time_t seconds;
    int millis;
    std::string rfc3339_z, rfc3339_millis_numeric, slash;
  };
  const Case cases[] = {
      {"UTC0", 1700000000, 7, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.007+00:00",
       "2023/11/14 22:13:20"},
      {"CST-8", 1700000000, 999, "2023-11-15T06:13:20+08:00", "2023-11-15T06:13:20.999+08:00",
       "2023/11/15 06:13:20"},
      // Half-hour zone west of UTC, and an instant before 1970.
      {"NST3:30", -1, 0, "1969-12-31T20:29:59-03:30", "1969-12-31T20:29:59.000-03:30",
       "1969/12/31 20:29:59"},
      // Daylight saving time in force (EU rules: summer offset +02:00).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, 120, "2024-07-03T11:46:40+02:00",
       "2024-07-03T11:46:40.120+02:00", "2024/07/03 11:46:40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    SetZone(c.zone);
    EXPECT_EQ(Rfc3339Local(c.seconds, UtcStyle::kZ), c.rfc3339_z);
    auto t = system_clock::from_time_t(c.seconds) + milliseconds(c.millis);
    EXPECT_EQ(Rfc3339MillisLocal(t, UtcStyle::kNumeric), c.rfc3339_millis_numeric);
    EXPECT_EQ(SlashDateTimeLocal(c.seconds), c.slash);
  }
  // Years of three and of five digits (beyond what a clock time point holds).
  SetZone("UTC0");
  EXPECT_EQ(Rfc3339Local(-30628668555, UtcStyle::kZ), "0999-06-01T12:30:45Z");
  EXPECT_EQ(SlashDateTimeLocal(-30628668555), "0999/06/01 12:30:45");
  EXPECT_EQ(Rfc3339Local(253402300800, UtcStyle::kNumeric), "10000-01-01T00:00:00+00:00");
  EXPECT_EQ(SlashDateTimeLocal(253402300800), "10000/01/01 00:00:00");
}

// Local time is worked out from an offset kept per quarter hour; it agrees
// with the C library at every instant: across daylight saving changes, before
// 1970, on leap days, in zones with odd offsets, and after the zone changes.
TEST_F(LocalTimeTest, AgreesWithTheCLibrary) {
  const char* zones[] = {"UTC0", "CST-8", "NST3:30", "CET-1CEST,M3.5.0,M10.5.0/3",
                         "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45", "LMT-0:05:43", "CET-1"};
  const std::time_t bases[] = {
      0, -1, 1700000000,
      1711846800,   // EU summer time begins, 2024-03-31 01:00 UTC
      1729990800,   // and ends, 2024-10-27 01:00 UTC
      1710054000,   // US summer time begins, 2024-03-10 07:00 UTC
      1730613600,   // and ends, 2024-11-03 06:00 UTC
      1709164800,   // 2024-02-29
      951782400,    // 2000-02-29
      -2203891200,  // 1900-03-01
      -2208988800,  // 1900-01-01
      4102444800,   // 2100-01-01
  };
  for (const char* zone : zones) {
    SetZone(zone);
    for (std::time_t base : bases) {
      for (std::time_t t = base - 7200; t <= base + 7200; t += 449) {
        std::tm tm{};
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        char want[96];
        std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S %A %B %Z %z", &tm);
        EXPECT_EQ(LayoutLocal(std::chrono::system_clock::from_time_t(t),
                              "2006-01-02 15:04:05 Monday January MST -0700"),
                  want)
            << zone << " at " << t;
      }
    }
  }
}

TEST_F(LocalTimeTest, ReferenceLayouts) {
  using std::chrono::system_clock;
  SetZone("CST-8");
  // 2023-11-15 06:13:20.007 Wednesday, +08:00.
  const auto t = system_clock::from_time_t(1700000000) + std::chrono::microseconds(7001);
  const std::pair<const char*, const char*> cases[] = {
      {"2006-01-02 15:04:05.000", "2023-11-15 06:13:20.007"},
      {"2006-01-02T15:04:05.000000Z07:00", "2023-11-15T06:13:20.007001+08:00"},
      {"Mon Jan _2 03:04:05 PM MST 06", "Wed Nov 15 06:13:20 AM CST 23"},
      {"Monday, 02-January-2006 -0700 [x]", "Wednesday, 15-November-2023 +0800 [x]"},
      {"", ""},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(LayoutLocal(t, layout), want) << layout;
  SetZone("UTC0");
  EXPECT_EQ(LayoutLocal(system_clock::from_time_t(1700000000), "15:04Z07:00 -07:00"),
            "22:13Z +00:00");
}

}  // namespace
}  // namespace qel::text
