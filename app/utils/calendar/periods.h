#pragma once

// The calendar periods of a report: days, ISO weeks (Monday first), months, quarters and years,
// as runs of civil days (days since 1970-01-01), with their keys ("2024-03-05", "2024-W10",
// "2024-03", "2024-Q1", "2024"). A time zone turns the days into instants (utils/tz).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::calendar {

enum class Grouping { kDay, kWeek, kMonth, kQuarter, kYear, kIssue, kWorker };

// "day", "week", "month", "quarter", "year", "issue", "worker"; empty for any other text.
std::optional<Grouping> ParseGrouping(std::string_view text);
std::string_view GroupingName(Grouping g);
// Day to year: the groupings cut by the calendar.
bool IsCalendarGrouping(Grouping g);

// A date written YYYY-MM-DD (years 0001-9999, a day the month has) as days since 1970-01-01.
std::optional<std::int64_t> ParseDate(std::string_view text);
std::string FormatDate(std::int64_t day);

// The days [firstDay, endDay) of one period, cut to the report's range.
struct Period {
  std::string key;
  std::int64_t firstDay = 0;
  std::int64_t endDay = 0;
};

// Every period of the calendar grouping `g` that meets the days `from` to `to` (both included,
// from <= to), in order; empty when there would be more than `limit`.
std::optional<std::vector<Period>> Periods(std::int64_t from, std::int64_t to, Grouping g, std::size_t limit);

}  // namespace utils::calendar
