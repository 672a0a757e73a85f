#pragma once

// The parameters of a report of any period (repo/report, report.csv, report.xlsx), checked at the
// door: the text of the query as it came, turned into a query or the first catalogue error.

#include "utils/calendar/periods.h"

#include <errors/error.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::repoService {

// A report covers at most this many days, and answers at most this many rows.
inline constexpr std::int64_t kMaxReportDays = 3660;
inline constexpr std::size_t kMaxReportRows = 400;

// The query parameters as text; an empty one is absent.
struct ReportParams {
  std::string_view RepoID{};
  std::string_view From{};
  std::string_view To{};
  std::string_view By{};
  std::string_view TimeZone{};
  std::string_view Worker{};
  std::string_view Issue{};
};

struct ReportQuery {
  std::uint64_t RepoID = 0;
  std::int64_t FromDay = 0;  // days since 1970-01-01, both included
  std::int64_t ToDay = 0;
  utils::calendar::Grouping By = utils::calendar::Grouping::kMonth;
  std::string TimeZone;  // shaped like a zone name; whether the database has it is checked later
  std::optional<std::uint64_t> Worker;
  std::optional<std::uint64_t> Issue;
};

// Errors, the first that applies: ErrBadRepoIDAttribute (missing or not an integer; -1 is taken as
// 2^64 - 1, as the other report routes take it), ErrBadReportDate (from, then to: missing or not a
// YYYY-MM-DD date), ErrReportRangeReversed, ErrBadReportGrouping (by, default month),
// ErrUnknownTimeZone (tz, default `defaultZone`, not shaped like a zone name), ErrBadReportFilter
// (worker or issue not a decimal id), ErrReportTooLong (over kMaxReportDays days).
errors::Result<ReportQuery> ParseReportQuery(const ReportParams& params, std::string_view defaultZone);

}  // namespace service::repoService
