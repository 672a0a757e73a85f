// Wall-clock date-times to instants, judged by the C library's mktime in zones with daylight
// saving, half-hour and odd offsets, across their changes (skipped and repeated hours included).
// The minutes go in order, so in a repeated hour mktime, which starts from the offset of its last
// call, takes the earlier instant, as FromLocal does.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "local_time.h"
#include "support/scoped_time_zone.h"

namespace {

std::time_t ByMktime(const sql::detail::WallClock& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(SqlLocalTime, FromLocalAgreesWithMktime) {
  using namespace std::chrono;
  struct Day {
    int year, month, day;
  };
  // Each zone's changes of 2024 (and a day without one), minute by minute for the whole day.
  const struct {
    const char* tz;
    Day days[3];
  } zones[] = {
      {"America/New_York", {{2024, 3, 10}, {2024, 11, 3}, {2024, 6, 1}}},
      {"Europe/Warsaw", {{2024, 3, 31}, {2024, 10, 27}, {1970, 1, 1}}},
      {"Australia/Lord_Howe", {{2024, 4, 7}, {2024, 10, 6}, {2024, 1, 1}}},
      {"Asia/Kathmandu", {{1986, 1, 1}, {2024, 2, 29}, {2024, 12, 31}}},
      {"UTC", {{2024, 3, 10}, {1999, 12, 31}, {2038, 1, 19}}},
  };
  int differences = 0;
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    const testsupport::ScopedTimeZone zone(z.tz);
    for (const Day& d : z.days) {
      for (int minute = 0; minute < 24 * 60; ++minute) {
        const sql::detail::WallClock w{d.year, d.month, d.day, minute / 60, minute % 60, 7, 250};
        const auto got = sql::detail::FromLocal(w);
        const auto want = system_clock::from_time_t(ByMktime(w)) + milliseconds(250);
        if (got != want && ++differences <= 5) {
          ADD_FAILURE() << d.year << "-" << d.month << "-" << d.day << " " << minute / 60 << ":" << minute % 60
                        << " is " << (got - want) / 1s << " s off";
        }
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
