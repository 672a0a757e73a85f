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

  // The statements behind the calls above, with their bound values, in MariaDB's dialect.
  static utils::pagination::BoundStatement RepositoriesStatement(std::uint64_t userID);
  static utils::pagination::BoundStatement RepositoryNamesStatement(std::uint64_t userID);
  static utils::pagination::BoundStatement RepositoryStatement(std::uint64_t repo);
  static utils::pagination::BoundStatement YearSpanStatement(std::uint64_t repo);
  // Per quarter number (column q, 1-4) of the local year, the sum of the seconds (column seconds);
  // quarters without entries have no row.
  static utils::pagination::BoundStatement QuarterSumsStatement(std::uint64_t repo, std::uint64_t year);
  // The issues report before paging: issue_id, issue_name, issue_created_at (Unix seconds) and
  // total_hours_spent, one row per issue and tracker user with time booked in the quarter
  // (deleted entries included), ordered by the issue's creation.
  static utils::pagination::BoundStatement IssuesStatement(std::uint64_t repo, std::uint64_t year,
                                                           std::uint64_t quarter);

 private:
  db::RepoHandle db_;
};

// A row of id, owner_name and name (also the administrator's list of repositories).
errors::Result<model::Repository> ScanRepository(const sql::Row& row);

}  // namespace repository
