#pragma once

// The statements of the administration API over kelvra_customers, customer_repo_accesses,
// repository, kelvra_refresh_tokens and kelvra_admin_guard. Soft-deleted customers are never
// found. Errors come as the database gives them. Every call is a task, awaited at once.

#include "db/repo_handle.h"
#include "model/admin_records.h"
#include "model/customer_list.h"
#include "model/report_records.h"
#include "utils/pagination/pagination.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace repository {

class AdminRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit AdminRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}
  // Inside a transaction: every statement runs on `tx`, which must outlive the repository.
  explicit AdminRepo(sql::AsyncQueryer& tx) : tx_(&tx) {}

  // Customers whose e-mail, first name, last name or "first last" contains `search` (letter case
  // ignored; every customer for an empty text) and that pass the filters of `options`, in its
  // order (then by id).
  async::Task<errors::Result<utils::pagination::Found<model::CustomerSummary>>> SelectCustomers(
      std::string_view search, const utils::pagination::Paging& p,
      const model::CustomerListOptions& options = {}) const;
  // One customer; absent when there is none. `lock` reads it FOR UPDATE (inside a transaction).
  async::Task<errors::Result<std::optional<model::CustomerSummary>>> SelectCustomer(std::uint64_t id,
                                                                                    bool lock = false) const;
  // Creates kelvra_admin_guard as db/schema.sql defines it, unless it exists.
  async::Task<errors::Result<void>> MigrateAdminGuard() const;
  // Writes the guard row (inside a transaction), making it if it is missing: two transactions that
  // both do so cannot both commit, on one server or across the nodes of a Galera cluster. `token`,
  // a random number, marks the row as this transaction's until it ends.
  async::Task<errors::Result<void>> TakeAdminGuard(std::uint64_t token) const;
  // The ids of the active administrators, their rows locked FOR UPDATE (inside a transaction).
  async::Task<errors::Result<std::vector<std::uint64_t>>> LockActiveAdministrators() const;
  // These two change nothing unless the guard row holds `guardToken`, which only the transaction
  // that wrote it sees: a statement that a Galera node ran outside that transaction after rolling
  // it back without a word (which it may do under prepared statements) cannot deactivate anyone on
  // its own.
  async::Task<errors::Result<void>> UpdateCustomer(std::uint64_t id, bool isActive, std::string_view role,
                                                   std::uint64_t guardToken) const;
  // Ends every sign-in session of the customer, with its refresh tokens.
  async::Task<errors::Result<void>> EndSessions(std::uint64_t customerID, std::uint64_t guardToken) const;

  // Repositories whose owner, name or "owner/name" contains `search`, by owner and name.
  async::Task<errors::Result<utils::pagination::Found<model::Repository>>> SelectRepositories(
      std::string_view search, const utils::pagination::Paging& p) const;
  async::Task<errors::Result<bool>> RepositoryExists(std::uint64_t repoID) const;
  // Records the grant unless it is recorded already; whether it recorded it.
  async::Task<errors::Result<bool>> InsertGrant(std::uint64_t customerID, std::uint64_t repoID) const;
  // Removes every record of the grant; the number of rows removed.
  async::Task<errors::Result<std::uint64_t>> DeleteGrant(std::uint64_t customerID, std::uint64_t repoID) const;

 private:
  // The transaction's queryer when there is one, else the handle's.
  errors::Result<sql::AsyncQueryer*> Db() const;

  db::RepoHandle db_;
  sql::AsyncQueryer* tx_ = nullptr;
};

}  // namespace repository
