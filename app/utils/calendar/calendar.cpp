#include "utils/calendar/calendar.h"

#include <ctime>
#include <tuple>

namespace utils::calendar {

namespace {

// year, month (1-12), day of the local date of `t`; empty when localtime cannot represent it.
std::optional<std::tuple<std::int64_t, int, int>> LocalDate(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return std::tuple{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

bool OnOrAfter(std::int64_t t, const std::tuple<std::int64_t, int, int>& date) {
  auto d = LocalDate(t);
  return d && *d >= date;
}

}  // namespace

std::int64_t LocalMonthStart(std::int64_t year, int month) {
  // Month 13 is January of the next year.
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  const std::tuple<std::int64_t, int, int> target{year, month, 1};

  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  const auto guess = static_cast<std::int64_t>(std::mktime(&tm));
  if (OnOrAfter(guess, target) && !OnOrAfter(guess - 1, target)) return guess;

  // Local midnight was skipped (a clock change at 00:00) and mktime landed beside it: search the
  // first instant of the day within two days of the guess.
  std::int64_t lo = guess - 2 * 86400;  // before the day
  std::int64_t hi = guess + 2 * 86400;  // on or after it
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (OnOrAfter(mid, target)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

UnixRange YearRange(std::uint64_t year) {
  if (year < kMinYear || year > kMaxYear) return {};
  const auto y = static_cast<std::int64_t>(year);
  return {LocalMonthStart(y, 1), LocalMonthStart(y, 13)};
}

UnixRange QuarterRange(std::uint64_t year, std::uint64_t quarter) {
  if (year < kMinYear || year > kMaxYear || quarter < 1 || quarter > 4) return {};
  const auto y = static_cast<std::int64_t>(year);
  const int first = 3 * static_cast<int>(quarter) - 2;
  return {LocalMonthStart(y, first), LocalMonthStart(y, first + 3)};
}

std::optional<std::int64_t> LocalYear(std::int64_t unixSeconds) {
  auto d = LocalDate(unixSeconds);
  if (!d) return std::nullopt;
  return std::get<0>(*d);
}

}  // namespace utils::calendar
