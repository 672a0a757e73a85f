#include "utils/version/rfc3339.h"

#include <fmt/format.h>

#include <cstdlib>

namespace utils::version {

std::string FormatRFC3339(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    // Out of the representable range; report UTC rather than nothing.
    gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Offsets with a seconds part (old local mean times) are shown to the minute, truncated.
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    char sign = local.tm_gmtoff < 0 ? '-' : '+';
    long minutes = std::labs(local.tm_gmtoff) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace utils::version
