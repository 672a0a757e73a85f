#include "utils/timefmt/rfc3339.h"

#include <fmt/format.h>
#include <wallclock/wallclock.h>

#include <cstdlib>

namespace utils::timefmt {

namespace {

// `nanos` is the fraction below `t`, 0 to 999,999,999.
std::string Format(std::time_t t, long nanos) {
  std::tm local{};
  if (!wallclock::LocalTime(t, local)) {
    // Out of the representable range; report UTC rather than nothing.
    gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  // The year in long long: tm_year may sit within 1900 of INT_MAX.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900LL, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // Offsets with a seconds part (old local mean times) are shown to the minute, truncated.
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    const char sign = local.tm_gmtoff < 0 ? '-' : '+';
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(std::time_t t) { return Format(t, 0); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 keep a non-negative fraction.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  return Format(static_cast<std::time_t>(secs.time_since_epoch().count()), static_cast<long>(nanos));
}

}  // namespace utils::timefmt
