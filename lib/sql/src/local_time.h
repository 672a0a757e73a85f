#pragma once

// Conversions between instants and the process's local wall-clock time (the TZ rules in effect),
// which is how DATETIME values travel.

#include <chrono>
#include <string>

#include "errors/error.h"
#include "sql/value.h"

namespace sql::detail {

struct WallClock {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Years 0 to 9999 only, the range of a DATETIME.
errors::Result<WallClock> ToLocal(DateTime t);
// A wall-clock time skipped by a daylight-saving change moves forward by the change; one that
// occurs twice is taken at its earlier instant.
DateTime FromLocal(const WallClock& w);

// Seconds east of UTC at that instant.
long UtcOffsetSeconds(std::chrono::system_clock::time_point at);
// "+02:00", "-05:30".
std::string FormatUtcOffset(long seconds);

}  // namespace sql::detail
