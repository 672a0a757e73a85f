#pragma once

// The report endpoints on /api/v1/restricted/repo, behind the authentication middleware, whose
// customer they read through delivery::SignedIn. Successful answers are the bare results;
// failures are the catalogue's error replies.

#include "config/config.h"
#include "delivery/web/api/restricted/export_slots.h"
#include "service/repoService/service.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <memory>
#include <string>
#include <utility>

namespace delivery::web::api::restricted {

class RepoHandler {
 public:
  // `exports` limits every export route of the handler; one per server instance.
  // `reportTimeZone` is the zone of a report whose request names none.
  explicit RepoHandler(service::repoService::RepoService repoService,
                       std::shared_ptr<ExportSlots> exports = std::make_shared<ExportSlots>(),
                       std::string reportTimeZone = "UTC")
      : repoService(std::move(repoService)), exports(std::move(exports)), reportTimeZone(std::move(reportTimeZone)) {}

  // GET get-repos: [1,2,5]
  async::Task<::web::MaybeError> GetRepoIDs(::web::Ctx& c) const;
  // GET get-years?repoID=: [2021,2022]
  async::Task<::web::MaybeError> GetYears(::web::Ctx& c) const;
  // GET get-quarters?repoID=&year=: [{"time":1.5,"quarter":"2024_Q1"}, ... four rows]; year 1000-9999 only
  async::Task<::web::MaybeError> GetQuarters(::web::Ctx& c) const;
  // GET get-issues?repoID=&year=&quarter=&page_number=&elements_per_page=:
  // {"items":[...],"items_count":n}, "items" left out of an empty page
  async::Task<::web::MaybeError> GetIssues(::web::Ctx& c) const;
  // GET get-repositories: [{"id":1,"owner":"acme","name":"shop"}], the granted repositories the
  // tracker has, by owner and name
  async::Task<::web::MaybeError> GetRepositories(::web::Ctx& c) const;
  // GET get-issues.csv?repoID=&year=&quarter=: every row of get-issues for the quarter as a CSV
  // attachment; year 1000-9999 and quarter 1-4 only; 429 with Retry-After beyond the export slots
  async::Task<::web::MaybeError> GetIssuesCSV(::web::Ctx& c) const;
  // GET report?repoID=&from=&to=&by=&tz=&worker=&issue=: the report of any period (see
  // RepoService::GetReportForUser), {"repo_id", ..., "rows": [...]}
  async::Task<::web::MaybeError> GetReport(::web::Ctx& c) const;
  // GET report.csv and report.xlsx with the same parameters and errors: the report as an
  // attachment; 429 with Retry-After beyond the export slots
  async::Task<::web::MaybeError> GetReportCSV(::web::Ctx& c) const;
  async::Task<::web::MaybeError> GetReportXLSX(::web::Ctx& c) const;

  service::repoService::RepoService repoService;
  std::shared_ptr<ExportSlots> exports;
  std::string reportTimeZone;
};

RepoHandler NewRepoHandler(service::repoService::RepoService repoService);

// Registers the routes on `router` (the /api/v1/restricted/repo group), served by a handler
// over the process-wide database, and returns the group.
::web::Router RepoHandlerRoutes(::web::Router& router);
// The routes over the process-wide database, the reports' zone from `cfg`.
::web::Router RepoHandlerRoutes(::web::Router& router, const config::Config& cfg);
// The same routes served by `handler`.
::web::Router RepoHandlerRoutes(::web::Router& router, RepoHandler handler);

}  // namespace delivery::web::api::restricted
