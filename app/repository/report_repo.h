#pragma once

// The statements of the report queries with their bound values, in MariaDB's dialect, and the
// scan of their repository rows. Kept apart from the service so that benchmarks can run exactly
// what the service runs.

#include "model/report_records.h"
#include "utils/pagination/pagination.h"

#include <errors/error.h>
#include <sql/rows.h>

#include <cstdint>

namespace service::repoService {

using utils::pagination::Statement;

// repo_id of every grant of the customer.
Statement RepositoriesStatement(std::uint64_t userID);
// id, owner_name and name of every existing repository granted to the customer, once each, by
// owner and name.
Statement RepositoryNamesStatement(std::uint64_t userID);
// id, owner_name and name of one repository (no row when it does not exist).
Statement RepositoryStatement(std::uint64_t repo);
// MIN and MAX of created_unix over the repository's entries that are not deleted (NULLs when none).
Statement YearSpanStatement(std::uint64_t repo);
// Per quarter number (column q, 1-4) of the local year, the sum of the seconds (column seconds) of
// the repository's entries that are not deleted; quarters without entries have no row.
Statement QuarterSumsStatement(std::uint64_t repo, std::uint64_t year);
// The issues report before paging: issue_id, issue_name, issue_created_at (Unix seconds) and
// total_hours_spent, one row per issue and tracker user, ordered by the issue's creation.
Statement IssuesStatement(std::uint64_t repo, std::uint64_t year, std::uint64_t quarter);

// A row of id, owner_name and name.
errors::Result<Repository> ScanRepository(const sql::Row& row);

}  // namespace service::repoService
