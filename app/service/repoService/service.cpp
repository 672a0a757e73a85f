#include "service/repoService/service.h"

#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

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

async::Task<errors::Result<std::optional<Repository>>> RepoService::GetRepositoryForUser(std::uint64_t userID,
                                                                                         std::uint64_t repoID) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  auto repo = co_await reports_.RepositoryByID(repoID);
  if (!repo) co_return errors::Fail(DatabaseError(repo.error()));
  co_return std::move(repo);
}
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

async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssuesForUser(
    std::uint64_t userID, std::uint64_t repoID, std::uint64_t year, std::uint64_t quarter, const Paging& p) const {
  if (auto ok = co_await UserHasAccessToRepo(userID, repoID); !ok) co_return errors::Fail(ok.error());
  co_return co_await GetIssues(repoID, year, quarter, p);
}

async::Task<errors::Result<std::vector<std::uint64_t>>> RepoService::GetYears(std::uint64_t repo) const {
  auto span = co_await reports_.YearSpan(repo);
  if (!span) co_return errors::Fail(DatabaseError(span.error()));
  std::vector<std::uint64_t> years;
  if (!span->First || !span->Last) co_return years;

  const auto firstYear = utils::calendar::LocalYear(*span->First);
  const auto lastYear = utils::calendar::LocalYear(*span->Last);
  const auto inRange = [](const std::optional<std::int64_t>& y) {
    return y && *y >= static_cast<std::int64_t>(kMinYear) && *y <= static_cast<std::int64_t>(kMaxYear);
  };
  // Entries dated outside any date-time would make the list meaningless (or endless).
  if (!inRange(firstYear) || !inRange(lastYear)) {
    co_return errors::Fail(DatabaseError(errors::Error::New(
        fmt::format("tracked time of repository {} lies outside the years {} to {}", repo, kMinYear, kMaxYear))));
  }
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
    quarters.push_back(QuarterData{(*seconds)[n] / 3600, fmt::format("{}_Q{}", year, n + 1)});
  }
  co_return quarters;
}

async::Task<errors::Result<Found<IssueTimeSummary>>> RepoService::GetIssues(std::uint64_t repoId, std::uint64_t year,
                                                                            std::uint64_t quarter,
                                                                            const Paging& p) const {
  return reports_.Issues(repoId, year, quarter, p);
}

async::Task<errors::Result<repository::IssueRows>> RepoService::ReadIssues(std::uint64_t repoId, std::uint64_t year,
                                                                           std::uint64_t quarter) const {
  return reports_.ReadIssues(repoId, year, quarter);
}

}  // namespace service::repoService
