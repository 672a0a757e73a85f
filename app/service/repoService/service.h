#pragma once

// The time-tracking reports over the issue tracker's tables, for one signed-in customer: the
// repositories granted to the customer (customer_repo_accesses), the years with tracked time, the
// hours per quarter and the issues with their hours, a page at a time. The tracker's tables are
// only read.
//
// Years and quarters are those of the process's local time zone; their bounds are computed here
// as Unix seconds and compared with the raw created_unix columns.

#include "db/repo_handle.h"
#include "model/report_records.h"
#include "repository/report_repo.h"
#include "service/repoService/report_query.h"
#include "utils/pagination/pagination.h"
#include "utils/tz/zone.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace service::repoService {

using utils::pagination::Found;
using utils::pagination::Paging;

// A report of any period, with what its exports need to read its entries.
struct ReportResult {
  model::Report Body;
  repository::ReportScope Scope;
  std::shared_ptr<const utils::tz::Zone> TimeZone;
};

class RepoService {
 public:
  // Over `db`; the default handle is the process-wide database. Without a database every call
  // fails with db::ErrNoDatabase (wrapped as a database error where the queries below wrap theirs).
  explicit RepoService(db::RepoHandle db = {}) : reports_(std::move(db)) {}

  // The repository ids granted to the customer, as the database returns them, duplicates
  // included. Errors: "database error: %w".
  async::Task<errors::Result<std::vector<std::uint64_t>>> GetRepositoriesForUser(std::uint64_t userID) const;
  // The granted repositories that exist in the tracker, with owner and name, once each, ordered by
  // owner and name. Errors: "database error: %w".
  async::Task<errors::Result<std::vector<model::Repository>>> GetRepositoryNamesForUser(std::uint64_t userID) const;
  // The repository behind an access check; absent when the grant names a repository the tracker
  // no longer has. Errors: those of UserHasAccessToRepo, "database error: %w".
  async::Task<errors::Result<std::optional<model::Repository>>> GetRepositoryForUser(std::uint64_t userID,
                                                                                     std::uint64_t repoID) const;
  // True when the repository is among the customer's grants; otherwise utils::responseErrors::
  // ErrInvalidRepoID, or the error of GetRepositoriesForUser.
  async::Task<errors::Result<bool>> UserHasAccessToRepo(std::uint64_t userID, std::uint64_t repoID) const;

  // The report queries behind an access check: a refused check's error is returned unchanged
  // and no report query runs.
  async::Task<errors::Result<std::vector<std::uint64_t>>> GetYearsForUser(std::uint64_t userID,
                                                                          std::uint64_t repoID) const;
  async::Task<errors::Result<std::vector<model::QuarterData>>> GetQuartersForUser(std::uint64_t userID,
                                                                                  std::uint64_t repoID,
                                                                                  std::uint64_t year) const;
  async::Task<errors::Result<Found<model::IssueTimeSummary>>> GetIssuesForUser(std::uint64_t userID,
                                                                               std::uint64_t repoID, std::uint64_t year,
                                                                               std::uint64_t quarter,
                                                                               const Paging& p) const;

  // Every year from the first to the last with tracked time that is not deleted, both included
  // (years without entries between them too), ascending; empty when there is none.
  // Errors: "database error: %w".
  async::Task<errors::Result<std::vector<std::uint64_t>>> GetYears(std::uint64_t repo) const;
  // Four rows, Q1 to Q4 of the year, labelled "<year>_Q<n>": the hours (seconds / 3600, not
  // rounded) of the entries that are not deleted, 0 for a quarter without any.
  // Errors: "database error: %w".
  async::Task<errors::Result<std::vector<model::QuarterData>>> GetQuarters(std::uint64_t repo,
                                                                           std::uint64_t year) const;
  // One row per issue and tracker user with time booked in the quarter (deleted entries do not
  // count; entries without a tracker user row do, under a null name), hours rounded to 2 places,
  // ordered by the issue's creation (then issue and tracker user); Count is the number of such
  // rows over all pages. Database errors are returned as they are.
  async::Task<errors::Result<Found<model::IssueTimeSummary>>> GetIssues(std::uint64_t repoId, std::uint64_t year,
                                                                        std::uint64_t quarter, const Paging& p) const;
  // The rows of GetIssues over all pages, read a fetch at a time (for an export). Database
  // errors are returned as they are.
  async::Task<errors::Result<repository::IssueRows>> ReadIssues(std::uint64_t repoId, std::uint64_t year,
                                                                std::uint64_t quarter) const;

  // The report of the query: every period of a calendar grouping (empty ones with 0), or the
  // issues or workers by seconds descending then id, of the entries that are not deleted, with
  // tracker user rows or not, from 00:00 of the first day to 24:00 of the last in the query's
  // zone. Errors, in order: ErrUnknownTimeZone (not in the tz database), ErrReportTooLong (more
  // than kMaxReportRows periods), those of UserHasAccessToRepo, "database error: %w",
  // ErrReportTooLong (more than kMaxReportRows issues or workers). The zone is found off the
  // loop the first time a thread meets it.
  async::Task<errors::Result<ReportResult>> GetReportForUser(std::uint64_t userID, const ReportQuery& q) const;
  // A report's entries by time then id, a fetch at a time, and the names they refer to.
  // Errors: "database error: %w" (the rows' own: as they are).
  async::Task<errors::Result<repository::ReportEntryRows>> ReadReportEntries(
      const repository::ReportScope& scope) const;
  async::Task<errors::Result<model::ReportNames>> GetReportNames(const repository::ReportScope& scope) const;

 private:
  repository::ReportRepo reports_;
};

// The service over `db` (by default the process-wide database).
RepoService New(db::RepoHandle db = {});

}  // namespace service::repoService
