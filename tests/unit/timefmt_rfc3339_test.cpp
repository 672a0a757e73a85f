// RFC 3339 text of time points in the process's local zone: offsets east and west of UTC, with
// minutes, with a seconds part and from zone rules; the shortest fraction; times before 1970 and
// years beyond what the C library can represent.

#include "utils/timefmt/rfc3339.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>

namespace {

using namespace std::chrono;
using testsupport::ScopedTimeZone;
using utils::timefmt::FormatRFC3339;
using utils::timefmt::FormatRFC3339Nano;

// 2024-05-06T12:03:27Z
constexpr std::time_t kNoonT = 1714997007;
const sys_seconds kNoon = sys_days{year{2024} / 5 / 6} + hours{12} + minutes{3} + seconds{27};

struct ZoneCase {
  const char* tz;
  const char* want;  // kNoon in that zone
};

// Both forms show the same local date, time and offset.
const ZoneCase kZones[] = {
    {"UTC0", "2024-05-06T12:03:27Z"},
    // Summer time, from a POSIX rule and from the zone database.
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-06T14:03:27+02:00"},
    {"Europe/Warsaw", "2024-05-06T14:03:27+02:00"},
    {"America/St_Johns", "2024-05-06T09:33:27-02:30"},
    {"<-0530>5:30", "2024-05-06T06:33:27-05:30"},
    {"<+0530>-5:30", "2024-05-06T17:33:27+05:30"},
    {"<+0545>-5:45", "2024-05-06T17:48:27+05:45"},
    // An offset with a seconds part is shown to the minute, truncated, on either side of UTC.
    {"<+003045>-0:30:45", "2024-05-06T12:34:12+00:30"},
    {"<-003045>0:30:45", "2024-05-06T11:32:42-00:30"},
};

TEST(RFC3339, WholeSecondsCarryTheLocalOffsetOrZ) {
  for (const ZoneCase& c : kZones) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(kNoonT), c.want) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(kNoon), c.want) << c.tz;
  }
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(FormatRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(-1), "1969-12-31T23:59:59Z");
}

TEST(RFC3339, NanoShowsOnlyANonZeroFractionInItsShortestForm) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", kNoon, "2024-05-06T12:03:27Z"},
      {"UTC0", kNoon + milliseconds{500}, "2024-05-06T12:03:27.5Z"},
      {"UTC0", kNoon + milliseconds{120}, "2024-05-06T12:03:27.12Z"},
      {"UTC0", kNoon + microseconds{120}, "2024-05-06T12:03:27.00012Z"},
      {"UTC0", kNoon + nanoseconds{1}, "2024-05-06T12:03:27.000000001Z"},
      {"EST5", kNoon + milliseconds{7}, "2024-05-06T07:03:27.007-05:00"},
      {"<+0530>-5:30", kNoon + nanoseconds{999'999'999}, "2024-05-06T17:33:27.999999999+05:30"},
      // Before 1970 the fraction still counts forward from the whole second.
      {"UTC0", sys_seconds{seconds{-1}} + milliseconds{250}, "1969-12-31T23:59:59.25Z"},
      {"UTC0", sys_seconds{seconds{0}} - nanoseconds{1}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz << " " << c.want;
  }
}

TEST(RFC3339, YearsAtTheEdgeOfTheCLibraryStayWellDefined) {
  ScopedTimeZone zone("UTC0");
  // The last second whose year still fits the C library's int: the year itself does not.
  EXPECT_EQ(FormatRFC3339(67768036191676799), "2147485547-12-31T23:59:59Z");
  // Beyond it the local time cannot be represented; the text still ends in Z, without a crash.
  const std::string far = FormatRFC3339(std::numeric_limits<std::time_t>::max());
  ASSERT_FALSE(far.empty());
  EXPECT_EQ(far.back(), 'Z');
}

}  // namespace
