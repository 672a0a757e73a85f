#pragma once

// Calendar years and quarters of the process's local time zone as ranges of Unix seconds, so the
// report queries compare the raw created_unix columns (and keep their indexes usable) instead of
// converting every row.

#include <cstdint>
#include <optional>

namespace utils::calendar {

// The instants [from, to) in Unix seconds; empty when from >= to.
struct UnixRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool Empty() const { return from >= to; }
};

// Years the calendar arithmetic covers (those of a date-time value); any other year holds no
// instant, so its range is empty.
inline constexpr std::uint64_t kMinYear = 1;
inline constexpr std::uint64_t kMaxYear = 9999;

// The first instant whose local date is on or after the first day of `month` (1-12) of `year`.
// Also right where local midnight does not exist because the clocks jumped over it.
std::int64_t LocalMonthStart(std::int64_t year, int month);

// The local calendar year `year`; empty outside kMinYear..kMaxYear.
UnixRange YearRange(std::uint64_t year);
// Quarter `quarter` (1-4: months 3q-2 to 3q) of the local year `year`; empty for any other
// quarter number and outside kMinYear..kMaxYear.
UnixRange QuarterRange(std::uint64_t year, std::uint64_t quarter);

// The local calendar year of an instant; empty when it cannot be represented.
std::optional<std::int64_t> LocalYear(std::int64_t unixSeconds);

}  // namespace utils::calendar
