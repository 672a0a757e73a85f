#pragma once

// RFC 3339 text of a time point in the process's local time zone (TZ), with its offset, or Z
// where the offset is zero: 2024-05-06T14:03:27+02:00, 2024-05-06T12:03:27.5Z.

#include <chrono>
#include <ctime>
#include <string>

namespace utils::timefmt {

// To whole seconds.
std::string FormatRFC3339(std::time_t t);

// With the fraction of a second only when it is not zero, in as few digits as it takes (down to
// nanoseconds). Times before 1970 count their fraction forward from the whole second below.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace utils::timefmt
