/*
 * Does date arithmetic on plain day numbers, without any clock or time zone. ParseDate turns text
 * into such a number, and Periods walks a range of them, asking Containing for the whole period
 * around the current day, cutting it to the range and jumping to its end. The walk finishes
 * because a period ends after the day it was asked for. One constant table serves both directions
 * of the grouping name lookup.
 */
#include "utils/calendar/periods.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace utils::calendar {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::array<std::pair<std::string_view, Grouping>, 7> kGroupings{{
    {"day", Grouping::kDay},
    {"week", Grouping::kWeek},
    {"month", Grouping::kMonth},
    {"quarter", Grouping::kQuarter},
    {"year", Grouping::kYear},
    {"issue", Grouping::kIssue},
    {"worker", Grouping::kWorker},
}};

year_month_day Civil(std::int64_t day) { return year_month_day{sys_days(std::chrono::days(day))}; }

// The month must be 1 to 12, so callers roll over to January of the next year themselves.
std::int64_t Day(int year, unsigned month, unsigned day) {
  return sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)})
      .time_since_epoch()
      .count();
}

// 0 Monday ... 6 Sunday; 1970-01-01 was a Thursday.
std::int64_t IsoWeekday(std::int64_t day) { return ((day % 7) + 10) % 7; }

// The period of `g` holding `day`: its first day, the first day after it, and its key.
Period Containing(std::int64_t day, Grouping g) {
  const year_month_day ymd = Civil(day);
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  switch (g) {
    case Grouping::kDay: return {FormatDate(day), day, day + 1};
    case Grouping::kWeek: {
      // Days before 1970 work too: day -1 gives (-1 + 10) % 7 = 2, a Wednesday.
      const std::int64_t monday = day - IsoWeekday(day);
      // The ISO year is that of the week's Thursday.
      const std::int64_t thursday = monday + 3;
      const int isoYear = static_cast<int>(Civil(thursday).year());
      // Whole sevens between 1 January and the Thursday count the weeks before this one. Monday
      // 2024-12-30 has its Thursday on 2025-01-02, so 1 / 7 + 1 = 1 and the key is 2025-W01.
      const std::int64_t week = (thursday - Day(isoYear, 1, 1)) / 7 + 1;
      return {fmt::format("{:04}-W{:02}", isoYear, week), monday, monday + 7};
    }
    case Grouping::kMonth: {
      const std::int64_t first = Day(y, m, 1);
      const std::int64_t next = m == 12 ? Day(y + 1, 1, 1) : Day(y, m + 1, 1);
      return {fmt::format("{:04}-{:02}", y, m), first, next};
    }
    case Grouping::kQuarter: {
      // August gives (8 - 1) / 3 + 1 = 3, a quarter from month 7 up to month 10.
      const unsigned q = (m - 1) / 3 + 1;
      const std::int64_t first = Day(y, 3 * q - 2, 1);
      const std::int64_t next = q == 4 ? Day(y + 1, 1, 1) : Day(y, 3 * q + 1, 1);
      return {fmt::format("{:04}-Q{}", y, q), first, next};
    }
    // Issue and worker have no calendar cut and would come out as years; IsCalendarGrouping tells
    // them apart beforehand.
    case Grouping::kYear:
    case Grouping::kIssue:
    case Grouping::kWorker: break;
  }
  return {fmt::format("{:04}", y), Day(y, 1, 1), Day(y + 1, 1, 1)};
}

}  // namespace

std::optional<Grouping> ParseGrouping(std::string_view text) {
  for (const auto& [name, g] : kGroupings) {
    if (name == text) return g;
  }
  return std::nullopt;
}

std::string_view GroupingName(Grouping g) {
  for (const auto& [name, value] : kGroupings) {
    if (value == g) return name;
  }
  return {};
}

bool IsCalendarGrouping(Grouping g) { return g != Grouping::kIssue && g != Grouping::kWorker; }

std::optional<std::int64_t> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < spans[i].second; ++k) {
      const char ch = text[spans[i].first + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (ch - '0');
    }
  }
  const year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                           std::chrono::day(static_cast<unsigned>(parts[2]))};
  // chrono accepts year 0, hence the separate test; ok() rejects days such as 2023-02-29.
  if (parts[0] < 1 || !ymd.ok()) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count();
}

std::string FormatDate(std::int64_t day) {
  const year_month_day ymd = Civil(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<std::vector<Period>> Periods(std::int64_t from, std::int64_t to, Grouping g, std::size_t limit) {
  std::vector<Period> out;
  for (std::int64_t day = from; day <= to;) {
    // Tested before adding, so exactly `limit` periods still succeed.
    if (out.size() == limit) return std::nullopt;
    Period p = Containing(day, g);
    // Only the bounds are cut, the key stays that of the whole period: 2024-02-10 to 2024-03-05 by
    // month gives 2024-02 from the 10th and 2024-03 ending before the 6th.
    p.firstDay = std::max(p.firstDay, from);
    p.endDay = std::min(p.endDay, to + 1);
    day = p.endDay;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace utils::calendar
