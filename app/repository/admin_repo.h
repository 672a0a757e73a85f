#pragma once

// The statements of the administration API over kelvra_customers, customer_repo_accesses,
// repository, kelvra_refresh_tokens and kelvra_admin_guard. Each takes the queryer to run on, a pool or a
// transaction (either kind, the blocking ones behind sql::QueryerAsAsync), and is awaited at once.
// Soft-deleted customers are never found. Errors come as the database gives them.

#include "model/admin_records.h"
#include "model/report_records.h"
#include "utils/pagination/pagination.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace service::adminService {

using utils::pagination::Found;
using utils::pagination::Paging;

// Customers whose e-mail, first name, last name or "first last" contains `search` (letter case
// ignored; every customer for an empty text), by id.
async::Task<errors::Result<Found<CustomerSummary>>> SelectCustomers(sql::AsyncQueryer& q, std::string_view search,
                                                                    const Paging& p);
// One customer; absent when there is none. `lock` reads it FOR UPDATE (inside a transaction).
async::Task<errors::Result<std::optional<CustomerSummary>>> SelectCustomer(sql::AsyncQueryer& q, std::uint64_t id,
                                                                           bool lock = false);
// Creates kelvra_admin_guard as db/schema.sql defines it, unless it exists.
async::Task<errors::Result<void>> MigrateAdminGuard(sql::AsyncQueryer& q);
// Writes the guard row (inside a transaction), making it if it is missing: two transactions that
// both do so cannot both commit, on one server or across the nodes of a Galera cluster. `token`,
// a random number, marks the row as this transaction's until it ends.
async::Task<errors::Result<void>> TakeAdminGuard(sql::AsyncQueryer& q, std::uint64_t token);
// The ids of the active administrators, their rows locked FOR UPDATE (inside a transaction).
async::Task<errors::Result<std::vector<std::uint64_t>>> LockActiveAdministrators(sql::AsyncQueryer& q);
// These two change nothing unless the guard row holds `guardToken`, which only the transaction that
// wrote it sees: a statement that a Galera node ran outside that transaction after rolling it back
// without a word (which it may do under prepared statements) cannot deactivate anyone on its own.
async::Task<errors::Result<void>> UpdateCustomer(sql::AsyncQueryer& q, std::uint64_t id, bool isActive,
                                                 std::string_view role, std::uint64_t guardToken);
// Ends every sign-in session of the customer, with its refresh tokens.
async::Task<errors::Result<void>> EndSessions(sql::AsyncQueryer& q, std::uint64_t customerID, std::uint64_t guardToken);

// Repositories whose owner, name or "owner/name" contains `search`, by owner and name.
async::Task<errors::Result<Found<repoService::Repository>>> SelectRepositories(sql::AsyncQueryer& q,
                                                                               std::string_view search,
                                                                               const Paging& p);
async::Task<errors::Result<bool>> RepositoryExists(sql::AsyncQueryer& q, std::uint64_t repoID);
// Records the grant unless it is recorded already; whether it recorded it.
async::Task<errors::Result<bool>> InsertGrant(sql::AsyncQueryer& q, std::uint64_t customerID, std::uint64_t repoID);
// Removes every record of the grant; the number of rows removed.
async::Task<errors::Result<std::uint64_t>> DeleteGrant(sql::AsyncQueryer& q, std::uint64_t customerID,
                                                       std::uint64_t repoID);

}  // namespace service::adminService
