#pragma once

// The report queries over the issue tracker's tables (customer_repo_accesses, repository, issue,
// tracked_time, user), which are only read. Errors come as the database layer gives them;
// callers add their context. Every call is a task; its arguments must live until it is awaited.
// The statements are public so that benchmarks can run exactly what the repository runs.

#include "db/repo_handle.h"
#include "model/report_records.h"
#include "utils/pagination/pagination.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/cursor.h>
#include <sql/rows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace repository {

// What a report of any period reads: the repository's entries with created_unix in [from, to),
// not deleted, optionally of one tracker user and one issue.
struct ReportScope {
  std::uint64_t repo = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::uint64_t> worker{};
  std::optional<std::uint64_t> issue{};
};

// The sums of one period of a report: its index among the periods, seconds and entries.
struct PeriodSum {
  std::int64_t index = 0;
  std::int64_t seconds = 0;
  std::int64_t entries = 0;
};

// MIN and MAX of created_unix over a repository's tracked time; absent when it has none.
struct TrackedSpan {
  std::optional<std::int64_t> First;
  std::optional<std::int64_t> Last;
};

// The rows of the issues report over all pages (IssuesStatement), read a fetch at a time and
// scanned as ReportRepo::Issues scans them, for an export. Holds a database connection until the
// last row was read, Close, or its end.
class IssueRows {
 public:
  // The next rows, none after the last. A row that cannot be scanned fails and ends the rest.
  async::Task<errors::Result<std::vector<model::IssueTimeSummary>>> Next();
  // Ends the statement before its last row.
  async::Task<void> Close();

 private:
  friend class ReportRepo;
  explicit IssueRows(sql::Cursor cursor) : cursor_(std::move(cursor)) {}
  sql::Cursor cursor_;
};

// A report's entries by time then id (ReportEntriesStatement), read a fetch at a time. Holds a
// database connection until the last row was read, Close, or its end.
class ReportEntryRows {
 public:
  // The next rows, none after the last. A row that cannot be scanned fails and ends the rest.
  async::Task<errors::Result<std::vector<model::ReportEntry>>> Next();
  async::Task<void> Close();

 private:
  friend class ReportRepo;
  explicit ReportEntryRows(sql::Cursor cursor) : cursor_(std::move(cursor)) {}
  sql::Cursor cursor_;
};

class ReportRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit ReportRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  // repo_id of every grant of the customer, as stored, duplicates included.
  async::Task<errors::Result<std::vector<std::uint64_t>>> GrantedRepositoryIDs(std::uint64_t userID) const;
  // The existing repositories granted to the customer, once each, by owner and name.
  async::Task<errors::Result<std::vector<model::Repository>>> GrantedRepositories(std::uint64_t userID) const;
  // One repository; absent when it does not exist.
  async::Task<errors::Result<std::optional<model::Repository>>> RepositoryByID(std::uint64_t repo) const;
  // Over the repository's entries that are not deleted.
  async::Task<errors::Result<TrackedSpan>> YearSpan(std::uint64_t repo) const;
  // The seconds of the repository's entries that are not deleted, per quarter (Q1 first) of the
  // local year; 0 for a quarter without any.
  async::Task<errors::Result<std::array<double, 4>>> QuarterSeconds(std::uint64_t repo, std::uint64_t year) const;
  // One page of the issues report (see IssuesStatement); an issue created outside the years that
  // utils/calendar covers fails the whole page.
  async::Task<errors::Result<utils::pagination::Found<model::IssueTimeSummary>>> Issues(
      std::uint64_t repo, std::uint64_t year, std::uint64_t quarter, const utils::pagination::Paging& p) const;
  // Every row of the issues report, as the pages of Issues give them, a fetch at a time; fails
  // when the statement cannot start.
  async::Task<errors::Result<IssueRows>> ReadIssues(std::uint64_t repo, std::uint64_t year,
                                                    std::uint64_t quarter) const;

  // The sums of the scope per period, where `starts` are the first instants of the second to
  // the last period, ascending; periods without entries have no row.
  async::Task<errors::Result<std::vector<PeriodSum>>> ReportPeriodSums(const ReportScope& scope,
                                                                       const std::vector<std::int64_t>& starts) const;
  // The sums of the scope per issue or per tracker user, by seconds descending then id, at most
  // `limit` rows.
  async::Task<errors::Result<std::vector<model::ReportRow>>> ReportIssueSums(const ReportScope& scope,
                                                                             std::uint64_t limit) const;
  async::Task<errors::Result<std::vector<model::ReportRow>>> ReportWorkerSums(const ReportScope& scope,
                                                                              std::uint64_t limit) const;
  // The entries of the scope by time then id; fails when the statement cannot start. The names
  // come apart (ReportNames): joined into every row, they made the database sort rows three times
  // as wide.
  async::Task<errors::Result<ReportEntryRows>> ReadReportEntries(const ReportScope& scope) const;
  // The names of the issues and tracker users with entries in the scope.
  async::Task<errors::Result<model::ReportNames>> ReportNames(const ReportScope& scope) const;

  // The statements behind the calls above, with their bound values, in MariaDB's dialect.
  static utils::pagination::BoundStatement RepositoriesStatement(std::uint64_t userID);
  static utils::pagination::BoundStatement RepositoryNamesStatement(std::uint64_t userID);
  static utils::pagination::BoundStatement RepositoryStatement(std::uint64_t repo);
  static utils::pagination::BoundStatement YearSpanStatement(std::uint64_t repo);
  // Per quarter number (column q, 1-4) of the local year, the sum of the seconds (column seconds);
  // quarters without entries have no row.
  static utils::pagination::BoundStatement QuarterSumsStatement(std::uint64_t repo, std::uint64_t year);
  // The issues report before paging: issue_id, issue_name, issue_created_at (Unix seconds),
  // total_hours_spent, user_id and user_name (NULL without a tracker user row), one row per issue
  // and tracker user with time booked in the quarter that is not deleted, ordered by the issue's
  // creation.
  static utils::pagination::BoundStatement IssuesStatement(std::uint64_t repo, std::uint64_t year,
                                                           std::uint64_t quarter);
  // k (the period's index: INTERVAL over `starts`), seconds, entries.
  static utils::pagination::BoundStatement ReportPeriodsStatement(const ReportScope& scope,
                                                                  const std::vector<std::int64_t>& starts);
  // issue_id, issue_name, seconds, entries.
  static utils::pagination::BoundStatement ReportIssuesStatement(const ReportScope& scope, std::uint64_t limit);
  // worker_id, worker_name (NULL without a tracker user row), seconds, entries.
  static utils::pagination::BoundStatement ReportWorkersStatement(const ReportScope& scope, std::uint64_t limit);
  // id, created_unix, issue_id, issue_name, worker_id, worker_name, seconds.
  static utils::pagination::BoundStatement ReportEntriesStatement(const ReportScope& scope);
  static utils::pagination::BoundStatement ReportIssueNamesStatement(const ReportScope& scope);
  static utils::pagination::BoundStatement ReportWorkerNamesStatement(const ReportScope& scope);

 private:
  db::RepoHandle db_;
};

// A row of id, owner_name and name (also the administrator's list of repositories).
errors::Result<model::Repository> ScanRepository(const sql::Row& row);

}  // namespace repository
