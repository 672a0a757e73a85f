#include "service/repoService/service.h"

#include "db/mariadb.h"
#include "repository/report_repo.h"
#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

#include <fmt/format.h>
#include <sql/rows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace service::repoService {

namespace {

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

errors::Result<IssueTimeSummary> ScanIssue(const sql::Row& row, const UnixRange& dateRange) {
  IssueTimeSummary s;
  std::int64_t created = 0;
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

RepoService New(std::shared_ptr<sql::Queryer> db) { return RepoService(std::move(db)); }

errors::Result<std::vector<std::uint64_t>> RepoService::GetRepositoriesForUser(std::uint64_t userID) const {
  if (!db) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  const Statement stmt = RepositoriesStatement(userID);
  auto rows = db->Query(stmt.text, stmt.params);
  if (!rows) return errors::Fail(DatabaseError(rows.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    if (!id) return errors::Fail(DatabaseError(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

errors::Result<std::vector<Repository>> RepoService::GetRepositoryNamesForUser(std::uint64_t userID) const {
  if (!db) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  const Statement stmt = RepositoryNamesStatement(userID);
  auto rows = db->Query(stmt.text, stmt.params);
  if (!rows) return errors::Fail(DatabaseError(rows.error()));
  std::vector<Repository> repos;
  repos.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto repo = ScanRepository(row);
    if (!repo) return errors::Fail(DatabaseError(repo.error()));
    repos.push_back(std::move(*repo));
  }
  return repos;
}

errors::Result<std::optional<Repository>> RepoService::GetRepositoryForUser(std::uint64_t userID,
                                                                            std::uint64_t repoID) const {
  if (auto ok = UserHasAccessToRepo(userID, repoID); !ok) return errors::Fail(ok.error());
  const Statement stmt = RepositoryStatement(repoID);
  auto rows = db->Query(stmt.text, stmt.params);
  if (!rows) return errors::Fail(DatabaseError(rows.error()));
  if (rows->empty()) return std::optional<Repository>{};
  auto repo = ScanRepository((*rows)[0]);
  if (!repo) return errors::Fail(DatabaseError(repo.error()));
  return std::optional<Repository>(std::move(*repo));
}

errors::Result<bool> RepoService::UserHasAccessToRepo(std::uint64_t userID, std::uint64_t repoID) const {
  auto repos = GetRepositoriesForUser(userID);
  if (!repos) return errors::Fail(repos.error());
  if (std::find(repos->begin(), repos->end(), repoID) != repos->end()) return true;
  return errors::Fail(utils::responseErrors::ErrInvalidRepoID);
}

errors::Result<std::vector<std::uint64_t>> RepoService::GetYearsForUser(std::uint64_t userID,
                                                                        std::uint64_t repoID) const {
  if (auto ok = UserHasAccessToRepo(userID, repoID); !ok) return errors::Fail(ok.error());
  return GetYears(repoID);
}

errors::Result<std::vector<QuarterData>> RepoService::GetQuartersForUser(std::uint64_t userID, std::uint64_t repoID,
                                                                         std::uint64_t year) const {
  if (auto ok = UserHasAccessToRepo(userID, repoID); !ok) return errors::Fail(ok.error());
  return GetQuarters(repoID, year);
}

errors::Result<Found<IssueTimeSummary>> RepoService::GetIssuesForUser(std::uint64_t userID, std::uint64_t repoID,
                                                                      std::uint64_t year, std::uint64_t quarter,
                                                                      const Paging& p) const {
  if (auto ok = UserHasAccessToRepo(userID, repoID); !ok) return errors::Fail(ok.error());
  return GetIssues(repoID, year, quarter, p);
}

errors::Result<std::vector<std::uint64_t>> RepoService::GetYears(std::uint64_t repo) const {
  if (!db) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  const Statement stmt = YearSpanStatement(repo);
  auto row = db->QueryRow(stmt.text, stmt.params);
  if (!row) return errors::Fail(DatabaseError(row.error()));
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  if (auto r = row->Scan(first, last); !r) return errors::Fail(DatabaseError(r.error()));
  std::vector<std::uint64_t> years;
  if (!first || !last) return years;

  const auto firstYear = LocalYear(*first);
  const auto lastYear = LocalYear(*last);
  const auto inRange = [](const std::optional<std::int64_t>& y) {
    return y && *y >= static_cast<std::int64_t>(kMinYear) && *y <= static_cast<std::int64_t>(kMaxYear);
  };
  // Entries dated outside any date-time would make the list meaningless (or endless).
  if (!inRange(firstYear) || !inRange(lastYear)) {
    return errors::Fail(DatabaseError(errors::Error::New(
        fmt::format("tracked time of repository {} lies outside the years {} to {}", repo, kMinYear, kMaxYear))));
  }
  for (std::int64_t y = *firstYear; y <= *lastYear; ++y) years.push_back(static_cast<std::uint64_t>(y));
  return years;
}

errors::Result<std::vector<QuarterData>> RepoService::GetQuarters(std::uint64_t repo, std::uint64_t year) const {
  if (!db) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  const Statement stmt = QuarterSumsStatement(repo, year);
  auto rows = db->Query(stmt.text, stmt.params);
  if (!rows) return errors::Fail(DatabaseError(rows.error()));

  std::vector<QuarterData> quarters;
  quarters.reserve(4);
  for (int n = 1; n <= 4; ++n) quarters.push_back(QuarterData{0, fmt::format("{}_Q{}", year, n)});
  for (const sql::Row& row : *rows) {
    std::int64_t q = 0;
    double seconds = 0;
    if (auto r = row.Scan(q, seconds); !r) return errors::Fail(DatabaseError(r.error()));
    if (q >= 1 && q <= 4) quarters[static_cast<std::size_t>(q - 1)].Time = seconds / 3600;
  }
  return quarters;
}

errors::Result<Found<IssueTimeSummary>> RepoService::GetIssues(std::uint64_t repoId, std::uint64_t year,
                                                               std::uint64_t quarter, const Paging& p) const {
  if (!db) return errors::Fail(db::ErrNoDatabase);
  const UnixRange dates{YearRange(kMinYear).from, YearRange(kMaxYear).to};
  const std::function<errors::Result<IssueTimeSummary>(const sql::Row&)> scan = [&dates](const sql::Row& row) {
    return ScanIssue(row, dates);
  };
  auto page = utils::pagination::Paginate<IssueTimeSummary>(p, *db, IssuesStatement(repoId, year, quarter), scan);
  if (!page) return errors::Fail(page.error());
  return Found<IssueTimeSummary>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

}  // namespace service::repoService
