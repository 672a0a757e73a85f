#include "delivery/web/api/restricted/repo.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/web/api/restricted/issues_csv.h"
#include "delivery/web/api/restricted/report_export.h"
#include "utils/calendar/calendar.h"
#include "utils/responseErrors/response_errors.h"

#include <async/blocking.h>
#include <async/started.h>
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
  // Held by reference, so the error must outlive the table. The tables are static, which means for
  // the life of the process.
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

// The entries encoded by one job of an XLSX export.
constexpr std::size_t kEncodeRows = 4096;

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
  // Read before the entries' statement, whose connection stays held to its last row: a second
  // one taken meanwhile could wait for ever on a small pool.
  auto names = co_await repoService.GetReportNames(report->Scope);
  if (!names) co_return reply::CatalogueError(c, names.error());
  auto entries = co_await repoService.ReadReportEntries(report->Scope);
  if (!entries) co_return reply::CatalogueError(c, entries.error());

  c.SetHeader("Content-Disposition", "attachment; filename=\"" + ReportFileName(*repo, report->Body, "xlsx") + "\"");
  // The file is made as it is sent: a few thousand entries are encoded off the loop while the next
  // ones are read. The slot is held to the last byte.
  auto produce = [held = std::move(*slot), rows = std::move(*entries), result = std::move(*report),
                  names = std::move(*names)](::web::BodyWriter& out) mutable -> async::Task<::web::MaybeError> {
    // The summary and the table of names are written at once: off the loop too.
    const auto open = [&result, &names] { return std::make_shared<ReportXLSX>(result.Body, names); };
    const std::shared_ptr<ReportXLSX> book = co_await async::Blocking(open);
    const std::shared_ptr<const utils::tz::Zone> zone = result.TimeZone;
    // The encoding owns what it uses, so a producer that ends early need not wait for it.
    std::optional<async::Started<std::string>> encoding;
    std::vector<model::ReportEntry> pending;
    for (bool end = false; !end;) {
      auto batch = co_await rows.Next();
      if (!batch) co_return batch.error();
      end = batch->empty();
      pending.insert(pending.end(), batch->begin(), batch->end());
      // A job per few thousand rows: a fraction of a millisecond of work, worth the hop.
      if (!end && pending.size() < kEncodeRows) continue;
      std::string ready;
      if (encoding) ready = co_await *encoding;
      encoding.reset();
      if (!pending.empty()) {
        encoding.emplace(async::StartBlocking([book, zone, entries = std::move(pending)] {
          for (const model::ReportEntry& e : entries) book->Entry(e, zone->OffsetAt(e.Created));
          return book->TakeOutput();
        }));
        pending = {};
      }
      if (!ready.empty() && !co_await out.Write(ready)) {
        // The client has gone: the statement ends now, not after the last row.
        co_await rows.Close();
        co_return std::nullopt;
      }
    }
    if (encoding) {
      const std::string ready = co_await *encoding;
      if (!ready.empty() && !co_await out.Write(ready)) co_return std::nullopt;
    }
    const auto finish = [&book] {
      book->Finish();
      return book->TakeOutput();
    };
    const std::string tail = co_await async::Blocking(finish);
    co_await out.Write(tail);
    co_return std::nullopt;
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
