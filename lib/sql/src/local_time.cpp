#include "local_time.h"

#include <fmt/format.h>

#include <ctime>

namespace sql::detail {

errors::Result<WallClock> ToLocal(DateTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ms = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return errors::Fail(errors::Error::New("sql: date-time out of the range of a DATETIME"));
  }
  return WallClock{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

DateTime FromLocal(const WallClock& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return DateTime(std::chrono::seconds(tt)) + std::chrono::milliseconds(w.millisecond);
}

long UtcOffsetSeconds(std::chrono::system_clock::time_point at) {
  std::time_t tt = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string FormatUtcOffset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long abs = seconds < 0 ? -seconds : seconds;
  long minutes = abs / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace sql::detail
