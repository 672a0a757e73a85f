/*
 * Runs the report queries and turns their rows into records. The ForUser methods that take a
 * repository id first await UserHasAccessToRepo, which searches the grants read by
 * GetRepositoriesForUser, and go on only when it succeeds. GetYears, GetQuarters and GetIssues
 * make no such check themselves, so a caller acting for a customer has to use the ForUser forms. A
 * query fetches its handle through Db(), builds a Statement, awaits the rows and scans them; the
 * first failure ends the call without a partial result.
 */
#include "service/repoService/service.h"

#include "db/mariadb.h"
#include "repository/report_repo.h"
#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

#include <fmt/format.h>
#include <sql/rows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace service::repoService {

namespace {

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// Builds one issue record from a row. `dateRange` is half open: a time equal to `from` is
// accepted, one equal to `to` is refused.
errors::Result<IssueTimeSummary> ScanIssue(const sql::Row& row, const UnixRange& dateRange) {
  IssueTimeSummary s;
  std::int64_t created = 0;
  // Scan fills its targets in column order, so this list and the statement's select list have to
  // change together.
  if (auto r = row.Scan(s.IssueID, s.IssueName, created, s.TotalHoursSpent); !r) return errors::Fail(r.error());
  // A creation time that no date-time can hold cannot be reported.
  if (created < dateRange.from || created >= dateRange.to) {
    return errors::Fail(errors::Error::New(fmt::format("issue {}: created_unix {} is outside the years {} to {}",
                                                       s.IssueID, created, kMinYear, kMaxYear)));
  }
  s.CreatedDate = std::chrono::sys_seconds(std::chrono::seconds(created));
  return s;
}

}  // namespace

RepoService::RepoService(std::shared_ptr<sql::Queryer> db) : db_(std::move(db)) {}

RepoService New() { return RepoService(); }
RepoService New(std::shared_ptr<sql::Queryer> db) { return RepoService(std::move(db)); }

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetRepositoriesForUser(
    std::uint64_t userID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(DatabaseError(db.error()));
  const Statement stmt = RepositoriesStatement(userID);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(DatabaseError(rows.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    // One unreadable id fails the whole call, so an access check never decides on a shortened
    // list.
    if (!id) co_return errors::Fail(DatabaseError(id.error()));
    ids.push_back(*id);
  }
  co_return ids;
}

async::Task<errors::Result<std::vector<Repository>>> RepoService::GetRepositoryNamesForUser(
    std::uint64_t userID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(DatabaseError(db.error()));
  const Statement stmt = RepositoryNamesStatement(userID);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(DatabaseError(rows.error()));
  std::vector<Repository> repos;
  repos.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto repo = ScanRepository(row);
    if (!repo) co_return errors::Fail(DatabaseError(repo.error()));
    repos.push_back(std::move(*repo));
  }
  co_return repos;
}

async::Task<errors::Result<std::optional<Repository>>> RepoService::GetRepositoryForUser(std::uint64_t userID,
                                                                                         std::uint64_t repoID) const {
  // This tests the Result, not the bool inside it; that is enough because UserHasAccessToRepo
  // reports a refusal as an error and never returns false.
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  auto db = Db();
  if (!db) co_return errors::Fail(DatabaseError(db.error()));
  const Statement stmt = RepositoryStatement(repoID);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(DatabaseError(rows.error()));
  // Has to come before the [0] below, which needs at least one row.
  if (rows->empty()) co_return std::optional<Repository>{};
  auto repo = ScanRepository((*rows)[0]);
  if (!repo) co_return errors::Fail(DatabaseError(repo.error()));
  co_return std::optional<Repository>(std::move(*repo));
}

// Reads the customer's grants anew on every call and searches them in turn; nothing is kept here
// between calls. Duplicate ids do no harm, since the first match ends the search.
async::Task<errors::Result<bool>> RepoService::UserHasAccessToRepo(std::uint64_t userID, std::uint64_t repoID) const {
  auto repos = co_await GetRepositoriesForUser(userID);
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

// `p` is a reference used after the first co_await, so the caller's Paging must live until the
// task has finished.
async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssuesForUser(
    std::uint64_t userID, std::uint64_t repoID, std::uint64_t year, std::uint64_t quarter, const Paging& p) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  co_return co_await GetIssues(repoID, year, quarter, p);
}

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetYears(std::uint64_t repo) const {
  auto db = Db();
  if (!db) co_return errors::Fail(DatabaseError(db.error()));
  const Statement stmt = YearSpanStatement(repo);
  auto row = co_await (*db)->QueryRow(stmt.text, stmt.params);
  if (!row) co_return errors::Fail(DatabaseError(row.error()));
  // Optional targets accept NULL, so missing bounds lead to the empty list below instead of a scan
  // error.
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  if (auto r = row->Scan(first, last); !r) co_return errors::Fail(DatabaseError(r.error()));
  std::vector<std::uint64_t> years;
  if (!first || !last) co_return years;

  const auto firstYear = LocalYear(*first);
  const auto lastYear = LocalYear(*last);
  // Accepts both limit years and refuses an empty result of LocalYear. The limits are cast to
  // signed so that a negative year compares as negative, not as a huge unsigned number.
  const auto inRange = [](const std::optional<std::int64_t>& y) {
    return y && *y >= static_cast<std::int64_t>(kMinYear) && *y <= static_cast<std::int64_t>(kMaxYear);
  };
  // Entries dated outside any date-time would make the list meaningless (or endless).
  if (!inRange(firstYear) || !inRange(lastYear)) {
    co_return errors::Fail(DatabaseError(errors::Error::New(
        fmt::format("tracked time of repository {} lies outside the years {} to {}", repo, kMinYear, kMaxYear))));
  }
  // A first entry in 2021 and a last one in 2023 give 2021, 2022, 2023. The range check above
  // bounds the number of rounds.
  for (std::int64_t y = *firstYear; y <= *lastYear; ++y) years.push_back(static_cast<std::uint64_t>(y));
  co_return years;
}

async::Task<errors::Result<std::vector<QuarterData>>> RepoService::GetQuarters(std::uint64_t repo,
                                                                               std::uint64_t year) const {
  auto db = Db();
  if (!db) co_return errors::Fail(DatabaseError(db.error()));
  const Statement stmt = QuarterSumsStatement(repo, year);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(DatabaseError(rows.error()));

  std::vector<QuarterData> quarters;
  quarters.reserve(4);
  // All four quarters start at zero before the rows are read, so one missing from the result keeps
  // 0. For 2024 the labels run from 2024_Q1 to 2024_Q4.
  for (int n = 1; n <= 4; ++n) quarters.push_back(QuarterData{0, fmt::format("{}_Q{}", year, n)});
  for (const sql::Row& row : *rows) {
    std::int64_t q = 0;
    double seconds = 0;
    if (auto r = row.Scan(q, seconds); !r) co_return errors::Fail(DatabaseError(r.error()));
    // Quarter 3 with 5400 seconds sets quarters[2] to 1.5 hours. The value is assigned, not added,
    // so the query has to return one row per quarter. A number outside 1 to 4 is skipped, which
    // keeps the index in bounds.
    if (q >= 1 && q <= 4) quarters[static_cast<std::size_t>(q - 1)].Time = seconds / 3600;
  }
  co_return quarters;
}

async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssues(std::uint64_t repoId, std::uint64_t year,
                                                                            std::uint64_t quarter,
                                                                            const Paging& p) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // Runs from the start of kMinYear to the end of kMaxYear, whatever quarter is asked for: it
  // limits the issue's creation time, and an issue may be older than the time booked on it.
  const UnixRange dates{YearRange(kMinYear).from, YearRange(kMaxYear).to};
  // Holds `dates` by reference; both live in this coroutine's frame, which stays in place while
  // the paging is awaited.
  const std::function<errors::Result<IssueTimeSummary>(const sql::Row&)> scan = [&dates](const sql::Row& row) {
    return ScanIssue(row, dates);
  };
  const Statement stmt = IssuesStatement(repoId, year, quarter);
  auto page = co_await utils::pagination::Paginate<IssueTimeSummary>(p, **db, stmt, scan);
  if (!page) co_return errors::Fail(page.error());
  co_return Found<IssueTimeSummary>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

}  // namespace service::repoService
