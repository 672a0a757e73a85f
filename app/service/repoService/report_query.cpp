/*
 * Turns the text parameters of a report into a typed ReportQuery, stopping at the first one that
 * fails. The order of the checks is therefore part of the behaviour: it decides which error a
 * request with several faults gets. No database is read, so whether the repository, worker or
 * issue exists stays open.
 */
#include "service/repoService/report_query.h"

#include "utils/responseErrors/response_errors.h"
#include "utils/tz/zone.h"

#include <integer/parse_integer.h>

namespace service::repoService {

namespace rerr = utils::responseErrors;

namespace {

// An id filter: absent when empty, an error when not plain digits.
errors::Result<std::optional<std::uint64_t>> Filter(std::string_view text) {
  if (text.empty()) return std::optional<std::uint64_t>{};
  // No sign option is given here, unlike for RepoID, so "-5" is refused as a filter.
  const auto v = integer::ParseInteger(text, {});
  if (!v) return errors::Fail(rerr::ErrBadReportFilter);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

}  // namespace

errors::Result<ReportQuery> ParseReportQuery(const ReportParams& params, std::string_view defaultZone) {
  ReportQuery q;
  const auto repo = integer::ParseInteger(params.RepoID, {.sign = true});
  if (!repo) return errors::Fail(rerr::ErrBadRepoIDAttribute);
  q.RepoID = static_cast<std::uint64_t>(*repo);

  const auto from = utils::calendar::ParseDate(params.From);
  if (!from) return errors::Fail(rerr::ErrBadReportDate);
  const auto to = utils::calendar::ParseDate(params.To);
  if (!to) return errors::Fail(rerr::ErrBadReportDate);
  // Equal dates pass and make a report of one day.
  if (*from > *to) return errors::Fail(rerr::ErrReportRangeReversed);
  q.FromDay = *from;
  q.ToDay = *to;

  if (!params.By.empty()) {
    const auto by = utils::calendar::ParseGrouping(params.By);
    if (!by) return errors::Fail(rerr::ErrBadReportGrouping);
    q.By = *by;
  }
  q.TimeZone = std::string(params.TimeZone.empty() ? defaultZone : params.TimeZone);
  // The default zone goes through the same check as one from the request.
  if (!utils::tz::IsZoneNameShape(q.TimeZone)) return errors::Fail(rerr::ErrUnknownTimeZone);

  auto worker = Filter(params.Worker);
  if (!worker) return errors::Fail(worker.error());
  q.Worker = *worker;
  auto issue = Filter(params.Issue);
  if (!issue) return errors::Fail(issue.error());
  q.Issue = *issue;

  // Both end days count, hence the + 1: days 0 to 3659 make 3660 and pass, 0 to 3660 make 3661 and
  // fail.
  if (q.ToDay - q.FromDay + 1 > kMaxReportDays) return errors::Fail(rerr::ErrReportTooLong);
  return q;
}

}  // namespace service::repoService
