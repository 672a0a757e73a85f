/*
 * Answers what a user may see of repositories and their tracked time. Methods that take a user and
 * a repository go through UserHasAccessToRepo, which searches the ids granted to the user, before
 * they read anything about the repository. The methods without a user check no access, so their
 * caller must have settled that first. Reads go through `reports_`, and the service itself keeps
 * no results between calls. GetReportForUser is the longest path: it resolves the time zone, cuts
 * the range into periods, checks access, then sums and totals.
 */
#include "service/repoService/service.h"

#include "utils/calendar/calendar.h"
#include "utils/calendar/periods.h"
#include "utils/responseErrors/response_errors.h"

#include <async/blocking.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace service::repoService {

using model::IssueTimeSummary;
using model::QuarterData;
using model::Repository;
using utils::calendar::kMaxYear;
using utils::calendar::kMinYear;

namespace {

// Applied to failed reads only; catalogue errors such as ErrInvalidRepoID are returned as they
// are.
errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

}  // namespace

RepoService New(db::RepoHandle db) { return RepoService(std::move(db)); }

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetRepositoriesForUser(
    std::uint64_t userID) const {
  auto ids = co_await reports_.GrantedRepositoryIDs(userID);
  if (!ids) co_return errors::Fail(DatabaseError(ids.error()));
  co_return std::move(ids);
}

async::Task<errors::Result<std::vector<Repository>>> RepoService::GetRepositoryNamesForUser(
    std::uint64_t userID) const {
  auto repos = co_await reports_.GrantedRepositories(userID);
  if (!repos) co_return errors::Fail(DatabaseError(repos.error()));
  co_return std::move(repos);
}

// A missing grant is an error, while an empty optional from the lookup is passed on as a success,
// so the caller must test both the result and the optional.
async::Task<errors::Result<std::optional<Repository>>> RepoService::GetRepositoryForUser(std::uint64_t userID,
                                                                                         std::uint64_t repoID) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  auto repo = co_await reports_.RepositoryByID(repoID);
  if (!repo) co_return errors::Fail(DatabaseError(repo.error()));
  co_return std::move(repo);
}
// Yields true or an error, never false. The callers rely on this: they test only whether the
// result holds a value, so returning false here would let a user without a grant through.
async::Task<errors::Result<bool>> RepoService::UserHasAccessToRepo(std::uint64_t userID, std::uint64_t repoID) const {
  auto repos = co_await GetRepositoriesForUser(userID);
  // GetRepositoriesForUser has already wrapped this error; wrapping it again would double the
  // "database error" prefix.
  if (!repos) co_return errors::Fail(repos.error());
  if (std::find(repos->begin(), repos->end(), repoID) != repos->end()) co_return true;
  co_return errors::Fail(utils::responseErrors::ErrInvalidRepoID);
}

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetYearsForUser(std::uint64_t userID,
                                                                                     std::uint64_t repoID) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  co_return co_await GetYears(repoID);
}

async::Task<errors::Result<std::vector<QuarterData>>> RepoService::GetQuartersForUser(std::uint64_t userID,
                                                                                      std::uint64_t repoID,
                                                                                      std::uint64_t year) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  co_return co_await GetQuarters(repoID, year);
}

async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssuesForUser(
    std::uint64_t userID, std::uint64_t repoID, std::uint64_t year, std::uint64_t quarter, const Paging& p) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  co_return co_await GetIssues(repoID, year, quarter, p);
}

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetYears(std::uint64_t repo) const {
  auto span = co_await reports_.YearSpan(repo);
  if (!span) co_return errors::Fail(DatabaseError(span.error()));
  std::vector<std::uint64_t> years;
  // A repository without a first or last entry gives an empty list, not an error.
  if (!span->First || !span->Last) co_return years;

  const auto firstYear = utils::calendar::LocalYear(*span->First);
  const auto lastYear = utils::calendar::LocalYear(*span->Last);
  // Also refuses an empty year, so both can be dereferenced once this check has passed.
  const auto inRange = [](const std::optional<std::int64_t>& y) {
    return y && *y >= static_cast<std::int64_t>(kMinYear) && *y <= static_cast<std::int64_t>(kMaxYear);
  };
  // Entries dated outside any date-time would make the list meaningless (or endless).
  if (!inRange(firstYear) || !inRange(lastYear)) {
    co_return errors::Fail(DatabaseError(errors::Error::New(
        fmt::format("tracked time of repository {} lies outside the years {} to {}", repo, kMinYear, kMaxYear))));
  }
  // Every year between the two ends is listed, also one without entries: a first entry in 2021 and
  // a last in 2024 give 2021, 2022, 2023 and 2024.
  for (std::int64_t y = *firstYear; y <= *lastYear; ++y) years.push_back(static_cast<std::uint64_t>(y));
  co_return years;
}

async::Task<errors::Result<std::vector<QuarterData>>> RepoService::GetQuarters(std::uint64_t repo,
                                                                               std::uint64_t year) const {
  auto seconds = co_await reports_.QuarterSeconds(repo, year);
  if (!seconds) co_return errors::Fail(DatabaseError(seconds.error()));
  std::vector<QuarterData> quarters;
  quarters.reserve(seconds->size());
  for (std::size_t n = 0; n < seconds->size(); ++n) {
    // Seconds become hours, and the position becomes the quarter's name: 7200 at index 0 of 2024
    // gives 2 and "2024_Q1".
    quarters.push_back(QuarterData{(*seconds)[n] / 3600, fmt::format("{}_Q{}", year, n + 1)});
  }
  co_return quarters;
}

async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssues(std::uint64_t repoId, std::uint64_t year,
                                                                            std::uint64_t quarter,
                                                                            const Paging& p) const {
  // Hands on the repository's own result, so an error from here lacks the "database error" prefix
  // that GetYears and GetQuarters add.
  return reports_.Issues(repoId, year, quarter, p);
}

// The order of the checks decides the error: an unknown zone first, then too many periods, then
// missing access. `q` is held by reference across every suspension, so it must live until the task
// ends.
async::Task<errors::Result<ReportResult>> RepoService::GetReportForUser(std::uint64_t userID,
                                                                        const ReportQuery& q) const {
  namespace rerr = utils::responseErrors;
  std::shared_ptr<const utils::tz::Zone> zone = utils::tz::Remembered(q.TimeZone);
  if (!zone) {
    // Only a zone that is not remembered is looked up, through async::Blocking, so the search does
    // not hold up the loop. The lambda may refer to `q` because it is awaited right here.
    zone = co_await async::Blocking([&q] { return utils::tz::Find(q.TimeZone); });
    // Runs before the null test below, so a name that was not found gets here too, with a null
    // zone.
    utils::tz::Remember(q.TimeZone, zone);
  }
  if (!zone) co_return errors::Fail(rerr::ErrUnknownTimeZone);

  const bool calendar = utils::calendar::IsCalendarGrouping(q.By);
  std::vector<utils::calendar::Period> periods;
  if (calendar) {
    // Calendar periods follow from the dates alone, so a range with too many of them is refused
    // before any database read.
    auto cut = utils::calendar::Periods(q.FromDay, q.ToDay, q.By, kMaxReportRows);
    if (!cut) co_return errors::Fail(rerr::ErrReportTooLong);
    periods = std::move(*cut);
  }
  // The first read through `reports_`; nothing about the repository may be read above this line.
  if (auto ok = co_await UserHasAccessToRepo(userID, q.RepoID); !ok) co_return errors::Fail(ok.error());

  ReportResult out;
  out.TimeZone = zone;
  // `to` is the start of the day after ToDay, so the whole last day lies before it: a report up to
  // 31 March ends where 1 April starts in the zone. Asking the zone for that start, instead of
  // adding 24 hours, keeps it right on days when the clock changes.
  out.Scope = {.repo = q.RepoID,
               .from = zone->DayStart(q.FromDay),
               .to = zone->DayStart(q.ToDay + 1),
               .worker = q.Worker,
               .issue = q.Issue};
  // A reference into `out`, so filling `report` fills the result returned at the end.
  model::Report& report = out.Body;
  report.RepoID = q.RepoID;
  // The report shows the days as asked for, both included, and not the scope's later end.
  report.From = utils::calendar::FormatDate(q.FromDay);
  report.To = utils::calendar::FormatDate(q.ToDay);
  report.TimeZone = q.TimeZone;
  report.By = std::string(utils::calendar::GroupingName(q.By));

  if (calendar) {
    std::vector<std::int64_t> starts;
    starts.reserve(periods.size());
    // Starts at 1 because the first period begins at the scope's own `from`. January to March by
    // month gives three periods but two starts, 1 February and 1 March, and the sums come back
    // with index 0, 1 or 2.
    for (std::size_t i = 1; i < periods.size(); ++i) starts.push_back(zone->DayStart(periods[i].firstDay));
    auto sums = co_await reports_.ReportPeriodSums(out.Scope, starts);
    if (!sums) co_return errors::Fail(DatabaseError(sums.error()));
    // Each period gets its row before the sums are filled in, so one without a sum still appears,
    // with default figures: sums for index 0 and 2 alone leave the row for February in place.
    report.Rows.resize(periods.size());
    for (std::size_t i = 0; i < periods.size(); ++i) report.Rows[i].Key = std::move(periods[i].key);
    for (const repository::PeriodSum& sum : *sums) {
      if (sum.index < 0 || static_cast<std::size_t>(sum.index) >= report.Rows.size()) continue;  // cannot happen
      // Assigned, not added, so this counts on one sum per period; a second with the same index
      // would replace the first.
      report.Rows[static_cast<std::size_t>(sum.index)].Seconds = sum.seconds;
      report.Rows[static_cast<std::size_t>(sum.index)].Entries = sum.entries;
    }
  } else {
    // Two statements, not a conditional over two co_awaits, whose temporary g++ 12 destroys twice.
    errors::Result<std::vector<model::ReportRow>> rows;
    // Whatever is neither a calendar grouping nor kIssue is summed by worker, so a new grouping of
    // that sort needs its own branch here.
    if (q.By == utils::calendar::Grouping::kIssue) {
      // Asks for one row more than a report may have. With a limit of 401, exactly 400 rows pass
      // and a 401st shows that there are too many; a limit of 400 would cut the list unnoticed.
      rows = co_await reports_.ReportIssueSums(out.Scope, kMaxReportRows + 1);
    } else {
      rows = co_await reports_.ReportWorkerSums(out.Scope, kMaxReportRows + 1);
    }
    if (!rows) co_return errors::Fail(DatabaseError(rows.error()));
    // Refused rather than shortened, since the total below is taken from the rows and would miss
    // those left out.
    if (rows->size() > kMaxReportRows) co_return errors::Fail(rerr::ErrReportTooLong);
    report.Rows = std::move(*rows);
  }
  // Needs the final rows, so it comes after both branches.
  for (const model::ReportRow& row : report.Rows) report.TotalSeconds += row.Seconds;
  co_return out;
}

async::Task<errors::Result<repository::ReportEntryRows>> RepoService::ReadReportEntries(
    const repository::ReportScope& scope) const {
  auto rows = co_await reports_.ReadReportEntries(scope);
  if (!rows) co_return errors::Fail(DatabaseError(rows.error()));
  co_return std::move(rows);
}

async::Task<errors::Result<model::ReportNames>> RepoService::GetReportNames(
    const repository::ReportScope& scope) const {
  auto names = co_await reports_.ReportNames(scope);
  if (!names) co_return errors::Fail(DatabaseError(names.error()));
  co_return std::move(names);
}

async::Task<errors::Result<repository::IssueRows>> RepoService::ReadIssues(std::uint64_t repoId, std::uint64_t year,
                                                                           std::uint64_t quarter) const {
  // As in GetIssues, the repository's error is returned without a prefix.
  return reports_.ReadIssues(repoId, year, quarter);
}

}  // namespace service::repoService
