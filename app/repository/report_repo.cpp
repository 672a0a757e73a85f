/*
 * Builds and runs the SQL behind the time reports, only reading, and turns the rows into report
 * values. Each query has a static builder that returns the text with its bound values; the method
 * that runs it takes the queryer from db_, awaits the query and scans by column position, so a
 * select list and its scan must change together. Reports over a ReportScope share AppendScope,
 * which goes after the select list and before any grouping, order or limit. Long results go
 * through a cursor held by IssueRows or ReportEntryRows, which the caller reads with Next and may
 * end early with Close.
 */
#include "repository/report_repo.h"

#include "utils/calendar/calendar.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>

namespace repository {

namespace {

using model::IssueTimeSummary;
using model::Repository;
using utils::calendar::UnixRange;
using utils::pagination::BoundStatement;

// A tracker user's name as the reports show it: the full name, or the login where it has none;
// NULL without a user row.
#define KELVRA_TRACKER_USER_NAME "COALESCE(NULLIF(u.full_name, ''), u.name)"

// FROM, joins and WHERE of a report's scope; the tracker users joined only when `users`.
void AppendScope(BoundStatement& stmt, const ReportScope& scope, bool users) {
  // Each fragment starts with a space because it is joined to whatever select list the statement
  // already holds. The values bound here land behind those the select list has bound, as their
  // placeholders do in the text.
  stmt.text += " FROM issue i JOIN tracked_time tt ON tt.issue_id = i.id";
  if (users) stmt.text += " LEFT JOIN `user` u ON u.id = tt.user_id";
  // The range is half-open: with from 100 and to 200, an entry at 200 is left out, so two
  // adjoining scopes never count it twice.
  stmt.text += " WHERE i.repo_id = ? AND tt.created_unix >= ? AND tt.created_unix < ? AND tt.deleted = FALSE";
  stmt.params.emplace_back(scope.repo);
  stmt.params.emplace_back(scope.from);
  stmt.params.emplace_back(scope.to);
  // An optional filter adds its text and its value together, so placeholders and params stay in
  // step whichever of the two filters are set.
  if (scope.worker) {
    stmt.text += " AND tt.user_id = ?";
    stmt.params.emplace_back(*scope.worker);
  }
  if (scope.issue) {
    stmt.text += " AND i.id = ?";
    stmt.params.emplace_back(*scope.issue);
  }
}

// A row of a report's sums: id, name, seconds, entries.
template <bool IsWorker>
errors::Result<model::ReportRow> ScanSum(const sql::Row& row) {
  model::ReportRow r;
  std::uint64_t id = 0;
  // Both kinds of sums select the same four columns in the same order; only the fields that
  // receive the id and the name differ.
  if constexpr (IsWorker) {
    if (auto ok = row.Scan(id, r.WorkerName, r.Seconds, r.Entries); !ok) return errors::Fail(ok.error());
    r.WorkerID = id;
  } else {
    if (auto ok = row.Scan(id, r.IssueName, r.Seconds, r.Entries); !ok) return errors::Fail(ok.error());
    r.IssueID = id;
  }
  // The key is the id in decimal, so issue 42 and worker 42 both get "42": it tells rows apart
  // only within one kind of report.
  r.Key = std::to_string(id);
  return r;
}

// Reads one row of IssuesStatement, whose six columns must keep this order. The range is passed in
// so that a page or a fetch works it out once and not per row.
errors::Result<IssueTimeSummary> ScanIssue(const sql::Row& row, const UnixRange& dateRange) {
  IssueTimeSummary s;
  std::int64_t created = 0;
  if (auto r = row.Scan(s.IssueID, s.IssueName, created, s.TotalHoursSpent, s.UserID, s.UserName); !r) {
    return errors::Fail(r.error());
  }
  // A creation time that no date-time can hold cannot be reported.
  if (created < dateRange.from || created >= dateRange.to) {
    // The caller gives up the whole page or fetch over this row, so the message names the issue
    // and its stored value to make the row findable.
    return errors::Fail(
        errors::Error::New(fmt::format("issue {}: created_unix {} is outside the years {} to {}", s.IssueID, created,
                                       utils::calendar::kMinYear, utils::calendar::kMaxYear)));
  }
  s.CreatedDate = std::chrono::sys_seconds(std::chrono::seconds(created));
  return s;
}

// The creation times a report can show.
UnixRange ReportableDates() {
  // Runs from the start of the first supported year to the end of the last; `to` is exclusive, as
  // ScanIssue compares it.
  return {utils::calendar::YearRange(utils::calendar::kMinYear).from,
          utils::calendar::YearRange(utils::calendar::kMaxYear).to};
}

}  // namespace

// Needs the columns in the order id, owner, name. Any further query that uses this scan must
// select them the same way.
errors::Result<Repository> ScanRepository(const sql::Row& row) {
  Repository r;
  if (auto ok = row.Scan(r.ID, r.Owner, r.Name); !ok) return errors::Fail(ok.error());
  return r;
}

// The handle is resolved on every call and its error returned before a statement is built; the
// other queries here open the same way. The ids come in no set order, as the statement has no
// ORDER BY.
async::Task<errors::Result<std::vector<std::uint64_t>>> ReportRepo::GrantedRepositoryIDs(std::uint64_t userID) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = RepositoriesStatement(userID);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<std::uint64_t> ids;
  ids.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    if (!id) co_return errors::Fail(id.error());
    ids.push_back(*id);
  }
  co_return ids;
}

// A single row that cannot be scanned fails the whole call, so a caller never takes a shortened
// list for the full set of grants.
async::Task<errors::Result<std::vector<Repository>>> ReportRepo::GrantedRepositories(std::uint64_t userID) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = RepositoryNamesStatement(userID);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<Repository> repos;
  repos.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto repo = ScanRepository(row);
    if (!repo) co_return errors::Fail(repo.error());
    repos.push_back(std::move(*repo));
  }
  co_return repos;
}

async::Task<errors::Result<std::optional<Repository>>> ReportRepo::RepositoryByID(std::uint64_t repo) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = RepositoryStatement(repo);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  // A missing repository is a success holding an empty optional, apart from a failed query, so
  // callers must check both the result and the optional.
  if (rows->empty()) co_return std::optional<Repository>{};
  auto found = ScanRepository((*rows)[0]);
  if (!found) co_return errors::Fail(found.error());
  co_return std::optional<Repository>(std::move(*found));
}

async::Task<errors::Result<TrackedSpan>> ReportRepo::YearSpan(std::uint64_t repo) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = YearSpanStatement(repo);
  // MIN and MAX without GROUP BY give exactly one row even when no entry matches, so an empty
  // repository still has a row to read; both columns are then NULL.
  auto row = co_await (*db)->QueryRow(stmt.text, stmt.params);
  if (!row) co_return errors::Fail(row.error());
  TrackedSpan span;
  if (auto r = row->Scan(span.First, span.Last); !r) co_return errors::Fail(r.error());
  co_return span;
}

async::Task<errors::Result<std::array<double, 4>>> ReportRepo::QuarterSeconds(std::uint64_t repo,
                                                                              std::uint64_t year) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = QuarterSumsStatement(repo, year);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  // Zeroed first because a quarter without entries has no row to set its element.
  std::array<double, 4> seconds{};
  for (const sql::Row& row : *rows) {
    std::int64_t q = 0;
    double sum = 0;
    if (auto r = row.Scan(q, sum); !r) co_return errors::Fail(r.error());
    // Quarters count from 1 and the array from 0, so Q3 goes to seconds[2]. The check keeps any
    // other number from writing outside the array.
    if (q >= 1 && q <= 4) seconds[static_cast<std::size_t>(q - 1)] = sum;
  }
  co_return seconds;
}

async::Task<errors::Result<utils::pagination::Found<IssueTimeSummary>>> ReportRepo::Issues(
    std::uint64_t repo, std::uint64_t year, std::uint64_t quarter, const utils::pagination::Paging& p) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const UnixRange dates = ReportableDates();
  // The lambda refers to `dates` in this coroutine's frame, which lasts through the awaited
  // Paginate call; the function must not be kept beyond that.
  const std::function<errors::Result<IssueTimeSummary>(const sql::Row&)> scan = [&dates](const sql::Row& row) {
    return ScanIssue(row, dates);
  };
  const BoundStatement stmt = IssuesStatement(repo, year, quarter);
  auto page = co_await utils::pagination::Paginate<IssueTimeSummary>(p, **db, stmt, scan);
  if (!page) co_return errors::Fail(page.error());
  co_return utils::pagination::Found<IssueTimeSummary>{std::move(page->first),
                                                       static_cast<std::uint64_t>(page->second)};
}

// The sums come in no set order, and periods without entries are left out, so callers must place
// each one by its index and not by its position in the vector.
async::Task<errors::Result<std::vector<PeriodSum>>> ReportRepo::ReportPeriodSums(
    const ReportScope& scope, const std::vector<std::int64_t>& starts) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = ReportPeriodsStatement(scope, starts);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<PeriodSum> sums;
  sums.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    PeriodSum sum;
    if (auto r = row.Scan(sum.index, sum.seconds, sum.entries); !r) co_return errors::Fail(r.error());
    sums.push_back(sum);
  }
  co_return sums;
}

async::Task<errors::Result<std::vector<model::ReportRow>>> ReportRepo::ReportIssueSums(const ReportScope& scope,
                                                                                       std::uint64_t limit) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = ReportIssuesStatement(scope, limit);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::ReportRow> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    // The flag must fit the statement: the column layout is the same for both, so `true` here
    // would put issue ids into the worker fields.
    auto r = ScanSum<false>(row);
    if (!r) co_return errors::Fail(r.error());
    out.push_back(std::move(*r));
  }
  co_return out;
}

async::Task<errors::Result<std::vector<model::ReportRow>>> ReportRepo::ReportWorkerSums(const ReportScope& scope,
                                                                                        std::uint64_t limit) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = ReportWorkersStatement(scope, limit);
  auto rows = co_await (*db)->Query(stmt.text, stmt.params);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::ReportRow> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto r = ScanSum<true>(row);
    if (!r) co_return errors::Fail(r.error());
    out.push_back(std::move(*r));
  }
  co_return out;
}

async::Task<errors::Result<ReportEntryRows>> ReportRepo::ReadReportEntries(const ReportScope& scope) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const BoundStatement stmt = ReportEntriesStatement(scope);
  // A cursor keeps a long report from being held in memory at once. It moves into the returned
  // object, and the connection stays in use with it.
  auto cursor = co_await (*db)->OpenCursor(stmt.text, stmt.params);
  if (!cursor) co_return errors::Fail(cursor.error());
  co_return ReportEntryRows(std::move(*cursor));
}

async::Task<errors::Result<std::vector<model::ReportEntry>>> ReportEntryRows::Next() {
  auto rows = co_await cursor_.Next();
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::ReportEntry> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    model::ReportEntry e;
    if (auto r = row.Scan(e.ID, e.Created, e.IssueID, e.WorkerID, e.Seconds); !r) {
      // Closing first frees the connection from a statement that nobody will read on. Rows of this
      // fetch that were already scanned are dropped with the error.
      co_await cursor_.Close();
      co_return errors::Fail(r.error());
    }
    out.push_back(e);
  }
  co_return out;
}

async::Task<void> ReportEntryRows::Close() { co_await cursor_.Close(); }

async::Task<errors::Result<model::ReportNames>> ReportRepo::ReportNames(const ReportScope& scope) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  model::ReportNames names;
  // Issue names are read first, then worker names, each into its own collection, since an issue
  // and a user may share an id. If the second query fails, the names already read are discarded
  // too.
  for (const bool workers : {false, true}) {
    const BoundStatement stmt = workers ? ReportWorkerNamesStatement(scope) : ReportIssueNamesStatement(scope);
    auto rows = co_await (*db)->Query(stmt.text, stmt.params);
    if (!rows) co_return errors::Fail(rows.error());
    auto& into = workers ? names.Workers : names.Issues;
    into.reserve(rows->size());
    for (const sql::Row& row : *rows) {
      std::uint64_t id = 0;
      std::string name;
      if (auto r = row.Scan(id, name); !r) co_return errors::Fail(r.error());
      into.emplace(id, std::move(name));
    }
  }
  co_return names;
}

async::Task<errors::Result<IssueRows>> ReportRepo::ReadIssues(std::uint64_t repo, std::uint64_t year,
                                                              std::uint64_t quarter) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  // Shares its builder with Issues, so a change to the filter or the order reaches the pages and
  // the export alike.
  const BoundStatement stmt = IssuesStatement(repo, year, quarter);
  auto cursor = co_await (*db)->OpenCursor(stmt.text, stmt.params);
  if (!cursor) co_return errors::Fail(cursor.error());
  co_return IssueRows(std::move(*cursor));
}

async::Task<errors::Result<std::vector<IssueTimeSummary>>> IssueRows::Next() {
  auto rows = co_await cursor_.Next();
  if (!rows) co_return errors::Fail(rows.error());
  const UnixRange dates = ReportableDates();
  std::vector<IssueTimeSummary> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto issue = ScanIssue(row, dates);
    if (!issue) {
      // An issue created outside the reportable years ends up here as well as an unreadable
      // column, so one such issue ends the export. Rows of earlier fetches have already gone to
      // the caller.
      co_await cursor_.Close();
      co_return errors::Fail(issue.error());
    }
    out.push_back(std::move(*issue));
  }
  co_return out;
}

async::Task<void> IssueRows::Close() { co_await cursor_.Close(); }

BoundStatement ReportRepo::RepositoriesStatement(std::uint64_t userID) {
  return {"SELECT repo_id FROM customer_repo_accesses WHERE user_id = ?", {userID}};
}

// DISTINCT folds repeated grants into one row, and the inner join drops grants whose repository no
// longer has a row. The id ends the ordering so that equal owner and name pairs keep a fixed
// order.
BoundStatement ReportRepo::RepositoryNamesStatement(std::uint64_t userID) {
  return {
      "SELECT DISTINCT r.id, r.owner_name, r.name FROM customer_repo_accesses a"
      " JOIN repository r ON r.id = a.repo_id WHERE a.user_id = ? ORDER BY r.owner_name, r.name, r.id",
      {userID}};
}

BoundStatement ReportRepo::RepositoryStatement(std::uint64_t repo) {
  return {"SELECT id, owner_name, name FROM repository WHERE id = ?", {repo}};
}

// An entry is tied to its repository only through its issue, hence the join.
BoundStatement ReportRepo::YearSpanStatement(std::uint64_t repo) {
  return {
      "SELECT MIN(tt.created_unix), MAX(tt.created_unix)"
      " FROM tracked_time tt JOIN issue i ON tt.issue_id = i.id"
      " WHERE i.repo_id = ? AND tt.deleted = FALSE",
      {repo}};
}

BoundStatement ReportRepo::QuarterSumsStatement(std::uint64_t repo, std::uint64_t year) {
  using utils::calendar::QuarterRange;
  // The year's range and the starts of Q2 to Q4 in local time; an empty range matches nothing.
  const UnixRange y = utils::calendar::YearRange(year);
  const UnixRange q2 = QuarterRange(year, 2);
  const UnixRange q3 = QuarterRange(year, 3);
  const UnixRange q4 = QuarterRange(year, 4);
  // CASE takes the first branch that holds, so an upper limit per quarter is enough: an entry
  // exactly at q2.from fails the first test and counts as 2. ELSE 4 relies on WHERE having cut off
  // everything from y.to on. The CASE placeholders come first in the text, so the quarter starts
  // are bound before the year and the repository.
  return {
      "SELECT CASE WHEN tt.created_unix < ? THEN 1 WHEN tt.created_unix < ? THEN 2"
      " WHEN tt.created_unix < ? THEN 3 ELSE 4 END AS q, SUM(tt.time) AS seconds"
      " FROM tracked_time tt"
      " JOIN issue i ON i.id = tt.issue_id"
      " JOIN repository r ON i.repo_id = r.id"
      " WHERE tt.created_unix >= ? AND tt.created_unix < ? AND r.id = ? AND tt.deleted = FALSE"
      " GROUP BY q",
      {q2.from, q3.from, q4.from, y.from, y.to, repo}};
}

BoundStatement ReportRepo::IssuesStatement(std::uint64_t repo, std::uint64_t year, std::uint64_t quarter) {
  const UnixRange q = utils::calendar::QuarterRange(year, quarter);
  // i.created_unix joins the grouping only so the ordering column is grouped too (it depends on
  // i.id); the rows are those of issue and tracker user. Issue and user ids break ties, so that
  // pages of the same report neither repeat nor skip rows.
  return {
      "SELECT i.id AS issue_id, i.name AS issue_name, i.created_unix AS issue_created_at,"
      " ROUND(SUM(tt.time) / 3600.0, 2) AS total_hours_spent, tt.user_id AS user_id,"
      " MAX(" KELVRA_TRACKER_USER_NAME
      ") AS user_name"
      " FROM issue i"
      " JOIN tracked_time tt ON tt.issue_id = i.id"
      " LEFT JOIN `user` u ON u.id = tt.user_id"
      " WHERE i.repo_id = ? AND tt.created_unix >= ? AND tt.created_unix < ? AND tt.deleted = FALSE"
      " GROUP BY i.id, i.name, i.created_unix, tt.user_id"
      " ORDER BY i.created_unix, i.id, tt.user_id",
      {repo, q.from, q.to}};
}

BoundStatement ReportRepo::ReportPeriodsStatement(const ReportScope& scope, const std::vector<std::int64_t>& starts) {
  BoundStatement stmt;
  // INTERVAL(N, N1, ...) answers how many of the ascending Ni are <= N, by bisection; with one
  // period the end of the range stands in for the missing start, which no entry reaches.
  stmt.text = "SELECT INTERVAL(tt.created_unix";
  // With starts 100 and 200, an entry at 50 gets k 0, one at 150 gets 1 and one at 200 gets 2.
  // Starts out of order would break the bisection and put entries in the wrong period.
  const std::vector<std::int64_t> bounds = starts.empty() ? std::vector<std::int64_t>{scope.to} : starts;
  for (const std::int64_t start : bounds) {
    stmt.text += ", ?";
    stmt.params.emplace_back(start);
  }
  // SUM over integers is a DECIMAL in MariaDB; the cast turns it back into an integer for the
  // 64-bit seconds field.
  stmt.text += ") AS k, CAST(SUM(tt.time) AS SIGNED) AS seconds, COUNT(*) AS entries";
  AppendScope(stmt, scope, false);
  stmt.text += " GROUP BY k";
  return stmt;
}

BoundStatement ReportRepo::ReportIssuesStatement(const ReportScope& scope, std::uint64_t limit) {
  BoundStatement stmt{
      "SELECT i.id AS issue_id, i.name AS issue_name, CAST(SUM(tt.time) AS SIGNED) AS seconds,"
      " COUNT(*) AS entries",
      {}};
  AppendScope(stmt, scope, false);
  // The id settles ties, so LIMIT always cuts at the same place: of issues 7 and 9 with equal
  // seconds, a limit of 1 keeps 7.
  stmt.text += " GROUP BY i.id, i.name ORDER BY seconds DESC, i.id LIMIT ?";
  stmt.params.emplace_back(limit);
  return stmt;
}

BoundStatement ReportRepo::ReportWorkersStatement(const ReportScope& scope, std::uint64_t limit) {
  BoundStatement stmt{"SELECT tt.user_id AS worker_id, MAX(" KELVRA_TRACKER_USER_NAME
                      ") AS worker_name, CAST(SUM(tt.time) AS SIGNED) AS seconds, COUNT(*) AS entries",
                      {}};
  // The select list reads u, so this builder needs the user join. Grouping by tt.user_id and not
  // u.id keeps users without a row apart; by u.id they would merge into one NULL group.
  AppendScope(stmt, scope, true);
  stmt.text += " GROUP BY tt.user_id ORDER BY seconds DESC, tt.user_id LIMIT ?";
  stmt.params.emplace_back(limit);
  return stmt;
}

BoundStatement ReportRepo::ReportEntriesStatement(const ReportScope& scope) {
  BoundStatement stmt{"SELECT tt.id, tt.created_unix, tt.issue_id, tt.user_id, tt.time", {}};
  AppendScope(stmt, scope, false);
  // Entries of the same second are ordered by id, which makes the order repeatable.
  stmt.text += " ORDER BY tt.created_unix, tt.id";
  return stmt;
}

// Inside the parentheses `i` is the alias that AppendScope introduces, which hides the outer one,
// so the scope's filters act on the subquery. IN gives each issue once, however many entries it
// has.
BoundStatement ReportRepo::ReportIssueNamesStatement(const ReportScope& scope) {
  BoundStatement stmt{"SELECT i.id, i.name FROM issue i WHERE i.id IN (SELECT tt.issue_id", {}};
  AppendScope(stmt, scope, false);
  stmt.text += ")";
  return stmt;
}

BoundStatement ReportRepo::ReportWorkerNamesStatement(const ReportScope& scope) {
  BoundStatement stmt{"SELECT u.id, " KELVRA_TRACKER_USER_NAME " FROM `user` u WHERE u.id IN (SELECT tt.user_id", {}};
  // The user join stays off because the outer query supplies the name. A tracker user without a
  // row gets no name here, so a lookup by an entry's worker id can miss.
  AppendScope(stmt, scope, false);
  stmt.text += ")";
  return stmt;
}

}  // namespace repository
