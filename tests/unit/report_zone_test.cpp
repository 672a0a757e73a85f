// The report's own time zones (utils/tz) against glibc reading the same tz files under TZ: the
// offset of instants over three centuries (past the files' last transitions, where the POSIX
// rule goes on) and the first instant of days around clock changes; names that must never
// become a path; the POSIX rules and broken TZif files. Then the calendar periods and their keys.

#include "utils/calendar/calendar.h"
#include "utils/calendar/periods.h"
#include "utils/tz/zone.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testsupport::ScopedTimeZone;
using utils::calendar::Grouping;
using utils::calendar::ParseDate;

const char* const kZones[] = {"Europe/Warsaw",    "America/New_York", "Asia/Tokyo",       "Australia/Lord_Howe",
                              "America/Santiago", "Asia/Kolkata",     "Pacific/Chatham",  "Africa/Casablanca",
                              "America/Havana",   "Asia/Gaza",        "America/St_Johns", "Pacific/Apia",
                              "Europe/Dublin",    "Antarctica/Troll", "America/Sao_Paulo"};

// Gives glibc's answer in seconds east of UTC for whatever zone the process has at that moment, so
// a ScopedTimeZone must be alive around the call. Under Asia/Tokyo today it returns 32400.
std::int64_t GlibcOffset(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

TEST(ReportZone, OffsetsAreThoseOfTheSystemsTzReading) {
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    const auto zone = utils::tz::Find(name);
    // The pointer is dereferenced below, so a zone that cannot be found ends the whole test here,
    // with the later zones unvisited.
    ASSERT_NE(zone, nullptr);
    const ScopedTimeZone tz(name);
    // 1901 to 2100, every 5 hours and 17 minutes, so every clock change is met from both sides.
    int mismatches = 0;
    // The step is 19020 s. Five steps make 95100 s, which is 8700 s more than a day, so the
    // sampled time of day keeps drifting instead of hitting the same few hours. The count starts
    // again for each zone and stops that zone after five failures, which keeps one wrong rule from
    // printing some 331,000 lines.
    for (std::int64_t t = -2'200'000'000; t < 4'102'444'800 && mismatches < 5; t += 5 * 3600 + 17 * 60) {
      if (zone->OffsetAt(t) != GlibcOffset(t)) {
        ADD_FAILURE() << "at " << t << ": " << zone->OffsetAt(t) << " against " << GlibcOffset(t);
        ++mismatches;
      }
    }
  }
}

TEST(ReportZone, DaysStartAtLocalMidnightOrAtTheJumpOverIt) {
  for (const char* name : kZones) {
    SCOPED_TRACE(name);
    const auto zone = utils::tz::Find(name);
    ASSERT_NE(zone, nullptr);
    const ScopedTimeZone tz(name);
    // The first day of every month, as the quarter code finds it through mktime and localtime.
    for (int year : {1975, 2011, 2024, 2031, 2077}) {
      for (int month = 1; month <= 12; ++month) {
        // The month is padded to two digits because ParseDate refuses "2024-1-01", and the result
        // is dereferenced unchecked.
        const auto day =
            *ParseDate(std::to_string(year) + "-" + (month < 10 ? "0" : "") + std::to_string(month) + "-01");
        // The two sides work apart: DayStart reads the zone object, while LocalMonthStart takes no
        // zone and depends on the TZ set above.
        EXPECT_EQ(zone->DayStart(day), utils::calendar::LocalMonthStart(year, month)) << year << "-" << month;
      }
    }
  }
  // Chile skipped 00:00 of 2024-09-08 (to 01:00): that day starts at the jump, 04:00 UTC.
  const auto santiago = utils::tz::Find("America/Santiago");
  ASSERT_NE(santiago, nullptr);
  // At the old offset of -4 hours, midnight would be day 19974 * 86400 + 14400, which is the very
  // instant of the jump.
  EXPECT_EQ(santiago->DayStart(*ParseDate("2024-09-08")), 1725768000);
  // Warsaw: 23 and 25 hours on the days of the changes of 2024.
  const auto warsaw = utils::tz::Find("Europe/Warsaw");
  ASSERT_NE(warsaw, nullptr);
  // Subtracts the starts of two consecutive days, so the result is the real length of the day in
  // seconds. For 2024-03-31 the day starts at 23:00 UTC the evening before and ends at 22:00 UTC,
  // which gives 82800.
  const auto length = [&](const char* date) {
    const auto d = *ParseDate(date);
    return warsaw->DayStart(d + 1) - warsaw->DayStart(d);
  };
  EXPECT_EQ(length("2024-03-31"), 23 * 3600);
  EXPECT_EQ(length("2024-10-27"), 25 * 3600);
  EXPECT_EQ(length("2024-06-01"), 24 * 3600);
  EXPECT_EQ(utils::tz::Find("UTC")->DayStart(*ParseDate("2024-01-01")), 1704067200);
}

TEST(ReportZone, OnlyListedNamesOfTheRightShapeAreOpened) {
  // The two flags are separate steps: shape judges the text of the name alone, found also needs a
  // zone behind it. Rows with shape true and found false pass the first step and must still be
  // stopped by the second.
  struct Case {
    const char* name;
    bool shape;
    bool found;
  };
  const Case cases[] = {
      {"Europe/Warsaw", true, true},
      {"UTC", true, true},
      {"Etc/GMT+5", true, true},
      {"America/Argentina/Buenos_Aires", true, true},
      {"Europe/Nowhere", true, false},
      {"europe/warsaw", true, false},
      {"zone.tab", true, false},  // a file of the folder, not a zone
      {"tzdata.zi", true, false},
      {"posixrules", true, false},
      {"", false, false},
      {"..", false, false},
      {"../../etc/passwd", false, false},
      {"Europe/../../../etc/passwd", false, false},
      {"/etc/passwd", false, false},
      {"Europe//Warsaw", false, false},
      {"Europe/Warsaw/", false, false},
      {"Europe/.hidden", false, false},
      {"Europe\\Warsaw", false, false},
      {"Europe/Warsaw\n", false, false},
      {"-Europe", false, false},
      {"Europe/Warsaw%00", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::tz::IsZoneNameShape(c.name), c.shape);
    EXPECT_EQ(utils::tz::Find(c.name) != nullptr, c.found);
  }
  // The letter itself is allowed in names, so it is the length of 65 that gets this one refused.
  EXPECT_FALSE(utils::tz::IsZoneNameShape(std::string(65, 'A')));
  // The explicit length of 14 keeps the zero byte and what follows it. Without it the string would
  // end at "Europe/Wa" and the test would miss the embedded zero.
  EXPECT_FALSE(utils::tz::IsZoneNameShape(std::string("Europe/Wa\0rsaw", 14)));
  // Compares pointers, not contents: both calls must hand out the same zone object.
  EXPECT_EQ(utils::tz::Find("Europe/Warsaw"), utils::tz::Find("Europe/Warsaw")) << "found once, then remembered";
}

TEST(ReportZone, PosixRulesAsTzifFootersWriteThem) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t stdOffset;
    std::int64_t dstOffset;
  };
  // POSIX counts offsets westward, so the sign turns: "EST5EDT" is -5 * 3600 = -18000, and "CET-1"
  // is 3600. A daylight name without its own offset is one hour ahead of standard time, hence
  // -14400 and 7200. The refused rows each break one limit, such as month 13, week 6, weekday 7 or
  // day J0, or leave a character over at the end.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", true, -18000, -14400},
      {"<-03>3", true, -10800, 0},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},  // Dublin: winter is the daylight time
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", true, -14400, -10800},
      {"EST5EDT,0/0,J365/25", true, -18000, -14400},
      {"JST-9", true, 32400, 0},
      {"", false, 0, 0},
      {"CET", false, 0, 0},
      {"CET-1CEST", false, 0, 0},  // no dates
      {"CET-1CEST,M3.5.0", false, 0, 0},
      {"CET-1CEST,M13.5.0,M10.5.0", false, 0, 0},
      {"CET-1CEST,M3.6.0,M10.5.0", false, 0, 0},
      {"CET-1CEST,M3.5.7,M10.5.0", false, 0, 0},
      {"CET-1CEST,J0,J365", false, 0, 0},
      {"CET-25", false, 0, 0},
      {"CET-1CEST,M3.5.0/168,M10.5.0", false, 0, 0},
      {"<AB>1", false, 0, 0},
      {"CET-1 ", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rule = utils::tz::ParsePosixRule(c.text);
    // Must be fatal, since an accepted rule is dereferenced below. Refused rows stop at the next
    // line, and their zero offsets are not compared.
    ASSERT_EQ(rule.has_value(), c.ok);
    if (!rule) continue;
    EXPECT_EQ(rule->stdOffset, c.stdOffset);
    // A rule such as "JST-9" names no daylight time, so the last number of its row has no meaning.
    if (rule->hasDst) {
      EXPECT_EQ(rule->dstOffset, c.dstOffset);
    }
  }
}

TEST(ReportZone, BrokenTzifFilesAreRefused) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Warsaw", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string, which would make the refusals below
  // pass for the wrong reason. The size also keeps the cuts at 4 and 44 inside the data.
  ASSERT_GT(file.size(), 100u);
  EXPECT_TRUE(utils::tz::ParseTZif(file));
  // The cuts leave nothing, the magic alone, the first header alone, half the file, and all but
  // the last byte, which is the newline that closes the footer.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{44}, file.size() / 2, file.size() - 1}) {
    EXPECT_FALSE(utils::tz::ParseTZif(file.substr(0, cut))) << cut;
  }
  std::string v1 = file;
  v1[4] = '\0';  // version 1 has no 64-bit data
  EXPECT_FALSE(utils::tz::ParseTZif(v1));
  std::string magic = file;
  magic[0] = 'X';
  EXPECT_FALSE(utils::tz::ParseTZif(magic));
}

TEST(ReportPeriods, KeysAndBoundsOfEveryGrouping) {
  struct Case {
    const char* from;
    const char* to;
    Grouping by;
    std::vector<std::string> keys;
  };
  // Weeks follow ISO 8601, where a week belongs to the year of its Thursday: Monday 2024-12-30 is
  // already in 2025-W01, and 2020 has a week 53. Periods are cut to the range, so 2020-W52 here
  // holds the single day 2020-12-27.
  const Case cases[] = {
      {"2024-02-28", "2024-03-01", Grouping::kDay, {"2024-02-28", "2024-02-29", "2024-03-01"}},
      {"2020-12-27", "2021-01-11", Grouping::kWeek, {"2020-W52", "2020-W53", "2021-W01", "2021-W02"}},
      {"2024-12-30", "2025-01-01", Grouping::kWeek, {"2025-W01"}},
      {"2024-03-04", "2024-03-10", Grouping::kWeek, {"2024-W10"}},
      {"2023-11-15", "2024-02-01", Grouping::kMonth, {"2023-11", "2023-12", "2024-01", "2024-02"}},
      {"2024-03-31", "2024-04-01", Grouping::kQuarter, {"2024-Q1", "2024-Q2"}},
      {"2023-06-01", "2025-01-01", Grouping::kYear, {"2023", "2024", "2025"}},
      {"0001-01-01", "0001-01-01", Grouping::kYear, {"0001"}},
      {"9999-12-31", "9999-12-31", Grouping::kDay, {"9999-12-31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.to);
    const auto from = *ParseDate(c.from);
    const auto to = *ParseDate(c.to);
    const auto periods = utils::calendar::Periods(from, to, c.by, 400);
    ASSERT_TRUE(periods);
    std::vector<std::string> keys;
    // Holds the day on which the next period has to start. Since endDay is the first day after a
    // period, equality rules out both gaps and overlaps.
    std::int64_t next = from;
    for (const auto& p : *periods) {
      keys.push_back(p.key);
      EXPECT_EQ(p.firstDay, next) << "the periods follow each other";
      EXPECT_LT(p.firstDay, p.endDay);
      next = p.endDay;
    }
    EXPECT_EQ(next, to + 1) << "and end with the range";
    EXPECT_EQ(keys, c.keys);
  }
  const auto from = *ParseDate("2024-01-01");
  // The last argument limits the number of periods. Both ends of the range count, so from + 399 is
  // exactly 400 days and from + 400 is one too many.
  EXPECT_TRUE(utils::calendar::Periods(from, from + 399, Grouping::kDay, 400));
  EXPECT_FALSE(utils::calendar::Periods(from, from + 400, Grouping::kDay, 400));
}

TEST(ReportPeriods, DatesAreYYYYMMDDOfRealDays) {
  EXPECT_EQ(ParseDate("1970-01-01"), 0);
  // From 1970 to the end of 2023 there are 54 * 365 + 13 leap days = 19723 days, and 2024-02-29
  // comes 59 days after January 1.
  EXPECT_EQ(ParseDate("2024-02-29"), 19782);
  EXPECT_EQ(utils::calendar::FormatDate(19782), "2024-02-29");
  for (const char* bad :
       {"", "2023-02-29", "2024-13-01", "2024-00-10", "2024-01-32", "0000-01-01", "2024-1-01", "2024/01/01",
        "+024-01-01", "2024-01-01 ", " 2024-01-01", "2024-01-0x", "20240101", "2024-01-011"}) {
    // The bad texts cover dates that do not exist, such as 2023-02-29, and ones of the right
    // length with a wrong character, such as "+024-01-01", where a lenient number parser would
    // take the sign.
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
}

}  // namespace
