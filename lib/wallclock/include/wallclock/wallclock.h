#pragma once

// The process's local time without the C library's process-wide time-zone lock on every call.
// localtime_r takes that lock each time; a request converts a dozen date-times, and every io
// thread queued for it. Answers are remembered per thread, per instant, for at most a second, so
// a zone file that the C library reloads is followed within a second.

#include <chrono>
#include <ctime>

namespace wallclock {

// What localtime_r(&t, &out) gives; false where it fails.
bool LocalTime(std::time_t t, std::tm& out);

// Forgets every thread's remembered answers. A process that changes its zone (TZ, then tzset)
// calls this afterwards, so the next conversion reads the new rules.
void ZoneChanged();

// The clock whose seconds end what is remembered; tests move one of their own instead of waiting
// (null: the steady clock again).
using SteadyNow = std::chrono::steady_clock::time_point (*)();
void SetClockForTesting(SteadyNow now);

}  // namespace wallclock
