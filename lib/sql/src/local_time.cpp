#include "local_time.h"

#include <fmt/format.h>
#include <wallclock/wallclock.h>

#include <algorithm>
#include <ctime>

namespace sql::detail {

errors::Result<WallClock> ToLocal(DateTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ms = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (!wallclock::LocalTime(tt, tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return errors::Fail(errors::Error::New("sql: date-time out of the range of a DATETIME"));
  }
  return WallClock{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

namespace {

// Seconds east of UTC at `t`, by the zone's rules loaded by the last tzset.
long OffsetAt(std::time_t t) {
  std::tm tm{};
  if (!wallclock::LocalTime(t, tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

// mktime would do, but it reloads the zone (a stat of its file under a process-wide lock) on
// every call, and rows hold many date-times. The instant is found from the offsets in effect a
// day before and a day after instead, which bracket any change near the wall time.
DateTime FromLocal(const WallClock& w) {
  using namespace std::chrono;
  const year_month_day date{year{w.year}, month{static_cast<unsigned>(w.month)}, day{static_cast<unsigned>(w.day)}};
  const auto asUtc = sys_days{date} + hours{w.hour} + minutes{w.minute} + seconds{w.second};
  const auto wall = static_cast<std::time_t>(asUtc.time_since_epoch().count());
  constexpr std::time_t kDay = 24 * 60 * 60;
  const long before = OffsetAt(wall - kDay);
  const long after = OffsetAt(wall + kDay);
  // An offset fits when the instant it gives is read back with that same offset.
  const bool beforeFits = OffsetAt(wall - before) == before;
  const bool afterFits = OffsetAt(wall - after) == after;
  long chosen = before;  // neither fits: a skipped wall time, moved forward by the change
  if (beforeFits && afterFits) {
    chosen = std::max(before, after);  // a repeated wall time: its earlier instant
  } else if (afterFits) {
    chosen = after;
  }
  return DateTime(seconds(wall - chosen)) + milliseconds(w.millisecond);
}

long UtcOffsetSeconds(std::chrono::system_clock::time_point at) {
  return OffsetAt(std::chrono::system_clock::to_time_t(at));
}

std::string FormatUtcOffset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long abs = seconds < 0 ? -seconds : seconds;
  long minutes = abs / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace sql::detail
