#pragma once

#include <ctime>
#include <string>

namespace utils::version {

// `t` in the process's local time zone, to whole seconds: 2024-05-06T14:03:27+02:00, or ...Z in UTC.
std::string FormatRFC3339(std::time_t t);

}  // namespace utils::version
