#pragma once

// The statements of the administration API over kelvra_customers, customer_repo_accesses,
// repository, kelvra_refresh_tokens and kelvra_admin_guard. Each takes the Queryer to run on, the pool or a
// transaction. Soft-deleted customers are never found. Errors come as the database gives them.

#include "model/admin_records.h"
#include "model/report_records.h"
#include "utils/pagination/pagination.h"

#include <errors/error.h>
#include <sql/queryer.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace service::adminService {

using utils::pagination::Found;
using utils::pagination::Paging;

// Customers whose e-mail, first name, last name or "first last" contains `search` (letter case
// ignored; every customer for an empty text), by id.
errors::Result<Found<CustomerSummary>> SelectCustomers(sql::Queryer& q, std::string_view search, const Paging& p);
// One customer; absent when there is none. `lock` reads it FOR UPDATE (inside a transaction).
errors::Result<std::optional<CustomerSummary>> SelectCustomer(sql::Queryer& q, std::uint64_t id, bool lock = false);
// Creates kelvra_admin_guard as db/schema.sql defines it, unless it exists.
errors::Result<void> MigrateAdminGuard(sql::Queryer& q);
// Writes the guard row (inside a transaction), making it if it is missing: two transactions that
// both do so cannot both commit, on one server or across the nodes of a Galera cluster.
errors::Result<void> TakeAdminGuard(sql::Queryer& q);
// The ids of the active administrators, their rows locked FOR UPDATE (inside a transaction).
errors::Result<std::vector<std::uint64_t>> LockActiveAdministrators(sql::Queryer& q);
errors::Result<void> UpdateCustomer(sql::Queryer& q, std::uint64_t id, bool isActive, std::string_view role);
// Ends every sign-in session of the customer, with its refresh tokens.
errors::Result<void> EndSessions(sql::Queryer& q, std::uint64_t customerID);

// Repositories whose owner, name or "owner/name" contains `search`, by owner and name.
errors::Result<Found<repoService::Repository>> SelectRepositories(sql::Queryer& q, std::string_view search,
                                                                  const Paging& p);
errors::Result<bool> RepositoryExists(sql::Queryer& q, std::uint64_t repoID);
// Records the grant unless it is recorded already; whether it recorded it.
errors::Result<bool> InsertGrant(sql::Queryer& q, std::uint64_t customerID, std::uint64_t repoID);
// Removes every record of the grant; the number of rows removed.
errors::Result<std::uint64_t> DeleteGrant(sql::Queryer& q, std::uint64_t customerID, std::uint64_t repoID);

}  // namespace service::adminService
