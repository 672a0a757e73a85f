#include "delivery/web/api/restricted/repo.h"

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/web/api/restricted/issues_csv.h"
#include "delivery/web/api/restricted/query_int.h"
#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;

// The customer's id left by the authentication middleware.
std::optional<std::uint64_t> UserIdOf(::web::Ctx& c) { return c.Locals<delivery::Locals>().userID; }

// One parameter in the parsing order of its handler; `err` when missing or not an integer.
struct Param {
  std::string_view name;
  const errors::Error& err;
};

// Parses `params` in order into `out`; the first that fails gives its error.
template <std::size_t N>
std::optional<errors::Error> ParseParams(::web::Ctx& c, const Param (&params)[N], std::uint64_t (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    auto v = ParseIntParam(c.Query(params[i].name));
    if (!v) return params[i].err;
    out[i] = *v;
  }
  return std::nullopt;
}

}  // namespace

::web::MaybeError RepoHandler::GetRepoIDs(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  auto repos = repoService.GetRepositoriesForUser(*userID);
  if (!repos) return reply::CatalogueError(c, repos.error());
  return c.JSON(nlohmann::json(*repos));
}

::web::MaybeError RepoHandler::GetYears(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute}};
  std::uint64_t v[1]{};
  if (auto err = ParseParams(c, kParams, v)) return reply::CatalogueError(c, *err);
  auto years = repoService.GetYearsForUser(*userID, v[0]);
  if (!years) return reply::CatalogueError(c, years.error());
  return c.JSON(nlohmann::json(*years));
}

::web::MaybeError RepoHandler::GetQuarters(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute}, {"year", rerr::ErrBadYearAttribute}};
  std::uint64_t v[2]{};
  if (auto err = ParseParams(c, kParams, v)) return reply::CatalogueError(c, *err);
  auto quarters = repoService.GetQuartersForUser(*userID, v[0], v[1]);
  if (!quarters) return reply::CatalogueError(c, quarters.error());
  return c.JSON(nlohmann::ordered_json(*quarters));
}

::web::MaybeError RepoHandler::GetIssues(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute},
                                  {"year", rerr::ErrBadYearAttribute},
                                  {"quarter", rerr::ErrBadQuarterAttribute},
                                  {"page_number", rerr::ErrBadPaging},
                                  {"elements_per_page", rerr::ErrBadPaging}};
  std::uint64_t v[5]{};
  if (auto err = ParseParams(c, kParams, v)) return reply::CatalogueError(c, *err);
  const service::repoService::Paging paging{.Page = v[3], .Elements = v[4]};
  auto found = repoService.GetIssuesForUser(*userID, v[0], v[1], v[2], paging);
  if (!found) return reply::CatalogueError(c, found.error());
  return c.JSON(nlohmann::ordered_json(*found));
}

::web::MaybeError RepoHandler::GetRepositories(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  auto repos = repoService.GetRepositoryNamesForUser(*userID);
  if (!repos) return reply::CatalogueError(c, repos.error());
  return c.JSON(nlohmann::ordered_json(*repos));
}

::web::MaybeError RepoHandler::GetIssuesCSV(::web::Ctx& c) const {
  const auto userID = UserIdOf(c);
  if (!userID) return reply::CatalogueError(c, rerr::ErrInvalidBody);
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute},
                                  {"year", rerr::ErrBadYearAttribute},
                                  {"quarter", rerr::ErrBadQuarterAttribute}};
  std::uint64_t v[3]{};
  if (auto err = ParseParams(c, kParams, v)) return reply::CatalogueError(c, *err);
  const auto [repoID, year, quarter] = v;
  // The file name carries year and quarter: only real ones.
  if (year < service::repoService::kMinYear || year > service::repoService::kMaxYear) {
    return reply::CatalogueError(c, rerr::ErrBadYearAttribute);
  }
  if (quarter < 1 || quarter > 4) return reply::CatalogueError(c, rerr::ErrBadQuarterAttribute);
  auto repo = repoService.GetRepositoryForUser(*userID, repoID);
  if (!repo) return reply::CatalogueError(c, repo.error());
  // Page 1 without a size limit: every row of the quarter.
  const service::repoService::Paging all{.Page = 1, .Elements = std::numeric_limits<std::uint64_t>::max()};
  auto found = repoService.GetIssues(repoID, year, quarter, all);
  if (!found) return reply::CatalogueError(c, found.error());
  c.SetHeader("Content-Disposition",
              "attachment; filename=\"" + IssuesCSVFileName(*repo, repoID, year, quarter) + "\"");
  return c.Send(IssuesCSV(found->Items), "text/csv; charset=utf-8");
}

RepoHandler NewRepoHandler(service::repoService::RepoService repoService) {
  return RepoHandler(std::move(repoService));
}

::web::Router RepoHandlerRoutes(::web::Router& router) {
  return RepoHandlerRoutes(router, NewRepoHandler(service::repoService::New(db::Get())));
}

::web::Router RepoHandlerRoutes(::web::Router& router, RepoHandler handler) {
  const auto h = std::make_shared<const RepoHandler>(std::move(handler));
  router.Get("/get-repos", [h](::web::Ctx& c) { return h->GetRepoIDs(c); });
  router.Get("/get-years", [h](::web::Ctx& c) { return h->GetYears(c); });
  router.Get("/get-quarters", [h](::web::Ctx& c) { return h->GetQuarters(c); });
  router.Get("/get-issues", [h](::web::Ctx& c) { return h->GetIssues(c); });
  router.Get("/get-repositories", [h](::web::Ctx& c) { return h->GetRepositories(c); });
  router.Get("/get-issues.csv", [h](::web::Ctx& c) { return h->GetIssuesCSV(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
