#include "delivery/web/api/restricted/repo.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/web/api/restricted/issues_csv.h"
#include "delivery/web/api/restricted/report_export.h"
#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

#include <async/blocking.h>
#include <async/task.h>
#include <integer/parse_integer.h>
#include <web/body_writer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;

// One parameter in the parsing order of its handler; `err` when missing or not an integer.
struct Param {
  std::string_view name;
  const errors::Error& err;
};

// Parses `params` in order into `out`; the first that fails gives its error.
template <std::size_t N>
std::optional<errors::Error> ParseParams(::web::Ctx& c, const Param (&params)[N], std::uint64_t (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    // Signed 64-bit text taken as unsigned (so -1 is 2^64 - 1), which the service then refuses.
    const auto v = integer::ParseInteger(c.Query(params[i].name), {.sign = true});
    if (!v) return params[i].err;
    out[i] = static_cast<std::uint64_t>(*v);
  }
  return std::nullopt;
}

// The years a report names, in its quarter labels and file names: four digits, so that a
// negative year (parsed as 2^64 - 1 and below) or a year the calendar cannot hold is refused.
constexpr std::uint64_t kFirstReportYear = 1000;
bool IsReportYear(std::uint64_t year) { return year >= kFirstReportYear && year <= utils::calendar::kMaxYear; }

// The zone of a report that names none: the customer's own, else the server's.
std::string_view ReportZone(::web::Ctx& c, std::string_view serverZone) {
  const std::string& own = SignedIn(c).Session.TimeZone;
  return own.empty() ? serverZone : std::string_view(own);
}

// The parameters of a report of any period, read from the query.
errors::Result<service::repoService::ReportQuery> ReadReportQuery(::web::Ctx& c, std::string_view defaultZone) {
  const std::string repo = c.Query("repoID");
  const std::string from = c.Query("from");
  const std::string to = c.Query("to");
  const std::string by = c.Query("by");
  const std::string tz = c.Query("tz");
  const std::string worker = c.Query("worker");
  const std::string issue = c.Query("issue");
  return service::repoService::ParseReportQuery(
      {.RepoID = repo, .From = from, .To = to, .By = by, .TimeZone = tz, .Worker = worker, .Issue = issue},
      defaultZone);
}

// Entries read from the database per statement while an XLSX is written, from at most this many
// seconds of the range.
constexpr std::uint64_t kEntriesPage = 5000;
constexpr std::int64_t kEntriesWindow = 7 * 86400;

}  // namespace

async::Task<::web::MaybeError> RepoHandler::GetRepoIDs(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  auto repos = co_await repoService.GetRepositoriesForUser(userID);
  if (!repos) co_return reply::CatalogueError(c, repos.error());
  co_return c.JSON(nlohmann::json(*repos));
}

async::Task<::web::MaybeError> RepoHandler::GetYears(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute}};
  std::uint64_t v[1]{};
  if (auto err = ParseParams(c, kParams, v)) co_return reply::CatalogueError(c, *err);
  auto years = co_await repoService.GetYearsForUser(userID, v[0]);
  if (!years) co_return reply::CatalogueError(c, years.error());
  co_return c.JSON(nlohmann::json(*years));
}

async::Task<::web::MaybeError> RepoHandler::GetQuarters(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute}, {"year", rerr::ErrBadYearAttribute}};
  std::uint64_t v[2]{};
  if (auto err = ParseParams(c, kParams, v)) co_return reply::CatalogueError(c, *err);
  if (!IsReportYear(v[1])) co_return reply::CatalogueError(c, rerr::ErrBadYearAttribute);
  auto quarters = co_await repoService.GetQuartersForUser(userID, v[0], v[1]);
  if (!quarters) co_return reply::CatalogueError(c, quarters.error());
  co_return c.JSON(nlohmann::ordered_json(*quarters));
}

async::Task<::web::MaybeError> RepoHandler::GetIssues(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute},
                                  {"year", rerr::ErrBadYearAttribute},
                                  {"quarter", rerr::ErrBadQuarterAttribute},
                                  {"page_number", rerr::ErrBadPaging},
                                  {"elements_per_page", rerr::ErrBadPaging}};
  std::uint64_t v[5]{};
  if (auto err = ParseParams(c, kParams, v)) co_return reply::CatalogueError(c, *err);
  const service::repoService::Paging paging{.Page = v[3], .Elements = v[4]};
  auto found = co_await repoService.GetIssuesForUser(userID, v[0], v[1], v[2], paging);
  if (!found) co_return reply::CatalogueError(c, found.error());
  co_return c.JSON(nlohmann::ordered_json(*found));
}

async::Task<::web::MaybeError> RepoHandler::GetRepositories(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  auto repos = co_await repoService.GetRepositoryNamesForUser(userID);
  if (!repos) co_return reply::CatalogueError(c, repos.error());
  co_return c.JSON(nlohmann::ordered_json(*repos));
}

async::Task<::web::MaybeError> RepoHandler::GetIssuesCSV(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  static const Param kParams[] = {{"repoID", rerr::ErrBadRepoIDAttribute},
                                  {"year", rerr::ErrBadYearAttribute},
                                  {"quarter", rerr::ErrBadQuarterAttribute}};
  std::uint64_t v[3]{};
  if (auto err = ParseParams(c, kParams, v)) co_return reply::CatalogueError(c, *err);
  const auto [repoID, year, quarter] = v;
  // The file name carries year and quarter: only real ones.
  if (!IsReportYear(year)) co_return reply::CatalogueError(c, rerr::ErrBadYearAttribute);
  if (quarter < 1 || quarter > 4) co_return reply::CatalogueError(c, rerr::ErrBadQuarterAttribute);
  // Held until the last byte of the download is written, or the client has gone.
  auto slot = exports->TryTake(userID);
  if (!slot) co_return reply::TooManyRequests(c, ExportSlots::kRetryAfter, rerr::ErrTooManyRequests);
  auto repo = co_await repoService.GetRepositoryForUser(userID, repoID);
  if (!repo) co_return reply::CatalogueError(c, repo.error());
  auto rows = co_await repoService.ReadIssues(repoID, year, quarter);
  if (!rows) co_return reply::CatalogueError(c, rows.error());
  // The first fetch still before the head: a report that fits in it fails as a whole.
  auto first = co_await rows->Next();
  if (!first) co_return reply::CatalogueError(c, first.error());
  std::string text = IssuesCSVHeader();
  for (const auto& row : *first) AppendIssuesCSVRecord(text, row);
  c.SetHeader("Content-Disposition",
              "attachment; filename=\"" + IssuesCSVFileName(*repo, repoID, year, quarter) + "\"");
  auto produce = [held = std::move(*slot), issues = std::move(*rows),
                  text = std::move(text)](::web::BodyWriter& out) mutable -> async::Task<::web::MaybeError> {
    for (;;) {
      const bool taken = co_await out.Write(text);
      if (!taken) {
        // The client has gone: the statement ends now, not after the last row.
        co_await issues.Close();
        co_return std::nullopt;
      }
      text.clear();
      auto batch = co_await issues.Next();
      if (!batch) co_return batch.error();
      if (batch->empty()) co_return std::nullopt;
      for (const auto& row : *batch) AppendIssuesCSVRecord(text, row);
    }
  };
  co_return c.Stream("text/csv; charset=utf-8", std::move(produce));
}

async::Task<::web::MaybeError> RepoHandler::GetReport(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  auto query = ReadReportQuery(c, ReportZone(c, reportTimeZone));
  if (!query) co_return reply::CatalogueError(c, query.error());
  auto report = co_await repoService.GetReportForUser(userID, *query);
  if (!report) co_return reply::CatalogueError(c, report.error());
  co_return c.JSON(nlohmann::ordered_json(report->Body));
}

async::Task<::web::MaybeError> RepoHandler::GetReportCSV(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  auto query = ReadReportQuery(c, ReportZone(c, reportTimeZone));
  if (!query) co_return reply::CatalogueError(c, query.error());
  const auto slot = exports->TryTake(userID);
  if (!slot) co_return reply::TooManyRequests(c, ExportSlots::kRetryAfter, rerr::ErrTooManyRequests);
  auto report = co_await repoService.GetReportForUser(userID, *query);
  if (!report) co_return reply::CatalogueError(c, report.error());
  auto repo = co_await repoService.GetRepositoryForUser(userID, query->RepoID);
  if (!repo) co_return reply::CatalogueError(c, repo.error());
  // At most a few hundred rows: sent whole.
  std::string body;
  WriteReportCSV(report->Body, [&body](std::string_view part) { body.append(part); });
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + ReportFileName(*repo, report->Body, "csv") + "\"");
  co_return c.Send(std::move(body), "text/csv; charset=utf-8");
}

async::Task<::web::MaybeError> RepoHandler::GetReportXLSX(::web::Ctx& c) const {
  const std::uint64_t userID = SignedIn(c).ID;
  auto query = ReadReportQuery(c, ReportZone(c, reportTimeZone));
  if (!query) co_return reply::CatalogueError(c, query.error());
  auto slot = exports->TryTake(userID);
  if (!slot) co_return reply::TooManyRequests(c, ExportSlots::kRetryAfter, rerr::ErrTooManyRequests);
  auto report = co_await repoService.GetReportForUser(userID, *query);
  if (!report) co_return reply::CatalogueError(c, report.error());
  auto repo = co_await repoService.GetRepositoryForUser(userID, query->RepoID);
  if (!repo) co_return reply::CatalogueError(c, repo.error());

  // The workbook's files are written off the loop, a page of entries at a time.
  const auto open = [&report] { return ReportXLSX::Open(report->Body); };
  auto book = co_await async::Blocking(open);
  if (!book) co_return reply::CatalogueError(c, book.error());
  const utils::tz::Zone& zone = *report->TimeZone;
  // A week at a time, so that the database orders a week's entries per page, not the range's.
  repository::ReportScope window = report->Scope;
  for (std::int64_t start = report->Scope.from; start < report->Scope.to; start += kEntriesWindow) {
    window.from = start;
    window.to = std::min(report->Scope.to, start + kEntriesWindow);
    std::optional<repository::EntryCursor> after;
    for (;;) {
      auto page = co_await repoService.GetReportEntries(window, after, kEntriesPage);
      if (!page) co_return reply::CatalogueError(c, page.error());
      const auto write = [&book, &page, &zone] {
        for (const model::ReportEntry& e : *page) (*book)->Entry(e, zone.OffsetAt(e.Created));
      };
      co_await async::Blocking(write);
      if (page->size() < kEntriesPage) break;
      after = repository::EntryCursor{.created = page->back().Created, .id = page->back().ID};
    }
  }
  const auto finish = [&book] { return (*book)->Finish(); };
  auto done = co_await async::Blocking(finish);
  if (!done) co_return reply::CatalogueError(c, done.error());
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + ReportFileName(*repo, report->Body, "xlsx") + "\"");
  // The finished file goes out a part at a time; the slot and the file are held until the last byte.
  auto produce = [held = std::move(*slot),
                  workbook = std::move(*book)](::web::BodyWriter& out) -> async::Task<::web::MaybeError> {
    for (;;) {
      const auto read = [&workbook] { return workbook->NextPart(); };
      auto part = co_await async::Blocking(read);
      if (!part) co_return part.error();
      if (part->empty() || !co_await out.Write(*part)) co_return std::nullopt;
    }
  };
  co_return c.Stream("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", std::move(produce));
}

RepoHandler NewRepoHandler(service::repoService::RepoService repoService) {
  return RepoHandler(std::move(repoService));
}

::web::Router RepoHandlerRoutes(::web::Router& router) {
  return RepoHandlerRoutes(router, NewRepoHandler(service::repoService::New()));
}

::web::Router RepoHandlerRoutes(::web::Router& router, const config::Config& cfg) {
  return RepoHandlerRoutes(
      router, RepoHandler(service::repoService::New(), std::make_shared<ExportSlots>(), cfg.App.ReportTimeZone));
}

::web::Router RepoHandlerRoutes(::web::Router& router, RepoHandler handler) {
  const auto h = std::make_shared<const RepoHandler>(std::move(handler));
  router.Get("/get-repos", [h](::web::Ctx& c) { return h->GetRepoIDs(c); });
  router.Get("/get-years", [h](::web::Ctx& c) { return h->GetYears(c); });
  router.Get("/get-quarters", [h](::web::Ctx& c) { return h->GetQuarters(c); });
  router.Get("/get-issues", [h](::web::Ctx& c) { return h->GetIssues(c); });
  router.Get("/get-repositories", [h](::web::Ctx& c) { return h->GetRepositories(c); });
  router.Get("/get-issues.csv", [h](::web::Ctx& c) { return h->GetIssuesCSV(c); });
  router.Get("/report", [h](::web::Ctx& c) { return h->GetReport(c); });
  router.Get("/report.csv", [h](::web::Ctx& c) { return h->GetReportCSV(c); });
  router.Get("/report.xlsx", [h](::web::Ctx& c) { return h->GetReportXLSX(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
