// Local calendar years and quarters as ranges of Unix seconds, and the RFC 3339 form of the
// report's dates, under time zones east and west of UTC and one whose clocks skip midnight.

#include "model/report_records.h"
#include "utils/calendar/calendar.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

using namespace utils::calendar;
using model::IssueTimeSummary;
using testsupport::ScopedTimeZone;

// "YYYY-MM-DD hh:mm:ss" of an instant in local time.
std::string Local(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(ReportCalendar, QuarterBoundsAreLocalMidnightsInEveryZone) {
  struct Case {
    const char* tz;
    std::int64_t q1From;  // 2024-01-01 00:00 local, in Unix seconds
  };
  const Case cases[] = {
      {"UTC0", 1704067200},
      {"Europe/Warsaw", 1704063600},     // UTC+1 in winter
      {"America/New_York", 1704085200},  // UTC-5 in winter
      {"Asia/Kolkata", 1704047400},      // UTC+5:30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    const UnixRange year = YearRange(2024);
    EXPECT_EQ(year.from, c.q1From);
    EXPECT_EQ(Local(year.to), "2025-01-01 00:00:00");
    EXPECT_EQ(Local(year.to - 1), "2024-12-31 23:59:59");
    EXPECT_EQ(QuarterRange(2024, 1).from, year.from);
    EXPECT_EQ(QuarterRange(2024, 4).to, year.to);
    for (std::uint64_t q = 1; q <= 3; ++q) EXPECT_EQ(QuarterRange(2024, q).to, QuarterRange(2024, q + 1).from);
    // Daylight-saving time is in force on 1 July in two of the zones; the bound is still local midnight.
    EXPECT_EQ(Local(QuarterRange(2024, 3).from), "2024-07-01 00:00:00");
    EXPECT_EQ(Local(QuarterRange(2024, 3).from - 1), "2024-06-30 23:59:59");
  }
}

TEST(ReportCalendar, MidnightSkippedByTheClocksStartsTheQuarterAtTheJump) {
  // Standard time UTC+2; summer time starts at 00:00 on 1 April (the 91st day), so that day's
  // first instant is 01:00 summer time.
  ScopedTimeZone tz("AAA-2BBB,J91/0,J305/3");
  const UnixRange q2 = QuarterRange(2024, 2);
  EXPECT_EQ(Local(q2.from), "2024-04-01 01:00:00");
  EXPECT_EQ(Local(q2.from - 1), "2024-03-31 23:59:59");
  EXPECT_EQ(QuarterRange(2024, 1).to, q2.from);
}

TEST(ReportCalendar, OutOfRangeYearsAndQuartersAreEmpty) {
  ScopedTimeZone tz("Europe/Warsaw");
  EXPECT_TRUE(QuarterRange(2024, 0).Empty());
  EXPECT_TRUE(QuarterRange(2024, 5).Empty());
  EXPECT_TRUE(QuarterRange(2024, UINT64_MAX).Empty());
  EXPECT_TRUE(YearRange(0).Empty());
  EXPECT_TRUE(YearRange(10000).Empty());
  EXPECT_TRUE(YearRange(UINT64_MAX).Empty());  // a year of -1 as the endpoints parse it
  EXPECT_FALSE(YearRange(1).Empty());
  EXPECT_FALSE(YearRange(9999).Empty());
  EXPECT_EQ(Local(YearRange(9999).to - 1), "9999-12-31 23:59:59");
}

TEST(ReportCalendar, LocalYearFollowsTheZone) {
  const std::int64_t newYearUTC = 1704067200;  // 2024-01-01T00:00:00Z
  {
    ScopedTimeZone tz("Europe/Warsaw");
    EXPECT_EQ(LocalYear(newYearUTC - 3600), 2024);  // 00:00 local
    EXPECT_EQ(LocalYear(newYearUTC - 3601), 2023);
  }
  {
    ScopedTimeZone tz("America/New_York");
    EXPECT_EQ(LocalYear(newYearUTC), 2023);  // still 19:00 on 31 December
  }
}

TEST(ReportRecords, CreatedDateIsRFC3339InTheLocalZone) {
  const IssueTimeSummary row{.IssueID = 5,
                             .IssueName = "x",
                             .CreatedDate = std::chrono::sys_seconds{std::chrono::seconds(1714997007)},
                             .TotalHoursSpent = 1.5,
                             .UserID = 7,
                             .UserName = "Ann"};
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c : {Case{"UTC0", "2024-05-06T12:03:27Z"}, Case{"Europe/Warsaw", "2024-05-06T14:03:27+02:00"},
                        Case{"America/St_Johns", "2024-05-06T09:33:27-02:30"}}) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(nlohmann::ordered_json(row).dump(), std::string(R"({"IssueID":5,"IssueName":"x","CreatedDate":")") +
                                                      c.want +
                                                      R"(","TotalHoursSpent":1.5,"UserID":7,"UserName":"Ann"})")
        << c.tz;
  }
}

}  // namespace
