/*
 * Formats a time point as an HTTP date in UTC. The fixed English names keep the text independent
 * of the process locale.
 */
#include "http_date.h"

#include <fmt/format.h>

#include <ctime>

namespace web::detail {

std::string FormatHttpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor rounds towards the past even before 1970, where -0.5 seconds becomes -1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900, so 94 prints as 1994.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace web::detail
