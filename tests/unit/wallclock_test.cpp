// The remembered local time must be localtime_r's answer, field for field, in zones with daylight
// saving, half-hour and odd offsets, on the first call and on the remembered ones; and it must
// follow a change of zone.

#include <gtest/gtest.h>

#include <wallclock/wallclock.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "support/scoped_time_zone.h"

namespace {

std::string Describe(const std::tm& tm) {
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text) + " wday " + std::to_string(tm.tm_wday) + " yday " + std::to_string(tm.tm_yday) + " dst " +
         std::to_string(tm.tm_isdst) + " off " + std::to_string(tm.tm_gmtoff) + " " +
         (tm.tm_zone != nullptr ? tm.tm_zone : "(no zone)");
}

std::string ByLibc(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "fails";
  return Describe(tm);
}

std::string ByWallclock(std::time_t t) {
  std::tm tm{};
  if (!wallclock::LocalTime(t, tm)) return "fails";
  return Describe(tm);
}

TEST(Wallclock, AgreesWithLocaltimeAcrossZoneChangesAndWhenRemembered) {
  // Instants around each zone's changes of 2024, ten minutes apart, and the far ends of time_t.
  const struct {
    const char* tz;
    std::time_t changes[2];
  } zones[] = {
      {"America/New_York", {1710054000, 1730613600}},
      {"Europe/Warsaw", {1711846800, 1729990800}},
      {"Australia/Lord_Howe", {1712417400, 1728142200}},
      {"Asia/Kathmandu", {504901800, 1709164800}},
      {"UTC", {0, 2147483647}},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    const testsupport::ScopedTimeZone zone(z.tz);
    for (std::time_t change : z.changes) {
      for (std::time_t t = change - 3 * 3600; t <= change + 3 * 3600; t += 600) {
        const std::string want = ByLibc(t);
        ASSERT_EQ(ByWallclock(t), want) << "at " << t << ", first call";
        ASSERT_EQ(ByWallclock(t), want) << "at " << t << ", remembered";
      }
    }
    for (std::time_t t : {std::time_t{-62167219200}, std::time_t{253402300799}, std::time_t{1} << 62}) {
      EXPECT_EQ(ByWallclock(t), ByLibc(t)) << "at " << t;
    }
  }
}

TEST(Wallclock, FollowsAChangeOfZone) {
  const std::time_t t = 1718000000;  // June 2024: summer time in Warsaw, standard time in Sydney's winter
  std::tm tm{};
  {
    const testsupport::ScopedTimeZone zone("Europe/Warsaw");
    ASSERT_TRUE(wallclock::LocalTime(t, tm));
    EXPECT_EQ(tm.tm_gmtoff, 2 * 3600);
  }
  {
    const testsupport::ScopedTimeZone zone("Australia/Sydney");
    ASSERT_TRUE(wallclock::LocalTime(t, tm));
    EXPECT_EQ(tm.tm_gmtoff, 10 * 3600);
  }
}

// The steady clock as this file's tests move it.
std::chrono::steady_clock::time_point movedClock;
std::chrono::steady_clock::time_point MovedClock() { return movedClock; }

TEST(Wallclock, ForgetsWithinASecondWhatTheLibraryNowAnswersOtherwise) {
  // A zone the C library reloads on its own (a new zone file) is never announced: the remembered
  // answer must give way to the new one within a second.
  const std::time_t t = 1718000000;
  const testsupport::ScopedTimeZone zone("Europe/Warsaw");
  movedClock = std::chrono::steady_clock::now();
  wallclock::SetClockForTesting(MovedClock);
  std::tm tm{};
  ASSERT_TRUE(wallclock::LocalTime(t, tm));
  ASSERT_EQ(tm.tm_gmtoff, 2 * 3600);
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Within the second the remembered answer stands; the next second reads the library again.
  ASSERT_TRUE(wallclock::LocalTime(t, tm));
  EXPECT_EQ(tm.tm_gmtoff, 2 * 3600);
  movedClock = std::chrono::floor<std::chrono::seconds>(movedClock) + std::chrono::seconds(1);
  ASSERT_TRUE(wallclock::LocalTime(t, tm));
  EXPECT_EQ(tm.tm_gmtoff, 9 * 3600);
  wallclock::SetClockForTesting(nullptr);
}

}  // namespace
