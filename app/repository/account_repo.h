#pragma once

// The statements of a customer's own account that reach beyond its row in kelvra_customers: the
// columns added to that table since it was first made, the deletion of an account with
// everything that hangs on it, and what an export reads. Inside a transaction every statement
// runs on its queryer. Every call is a task, awaited at once.

#include "db/repo_handle.h"
#include "model/account.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace repository {

// The address a deleted account keeps: no mailable address has this form, so it never matches
// one, and the id keeps it unique.
std::string DeletedAddress(std::uint64_t customerID);

class AccountRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit AccountRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}
  // Inside a transaction: every statement runs on `tx`, which must outlive the repository.
  explicit AccountRepo(sql::AsyncQueryer& tx) : tx_(&tx) {}

  // Adds to an existing kelvra_customers what db/schema.sql has and an older table lacks; a
  // database without the table is left alone (the schema file makes it).
  async::Task<errors::Result<void>> MigrateCustomerColumns() const;

  // The customer's role and whether it is active, its row locked FOR UPDATE; absent for none or a
  // deleted one.
  struct Locked {
    std::string Role;
    bool IsActive = false;
  };
  async::Task<errors::Result<std::optional<Locked>>> LockCustomer(std::uint64_t id) const;
  // Empties every personal value of the row and marks it deleted; false when it was deleted already.
  async::Task<errors::Result<bool>> Anonymise(std::uint64_t id, std::chrono::system_clock::time_point now) const;
  // Sessions first, as the sign-in code does: a rotation under way then stores no new token. The
  // read-only access tokens go too.
  async::Task<errors::Result<void>> DeleteSessionsAndTokens(std::uint64_t id) const;
  async::Task<errors::Result<void>> DeleteGrants(std::uint64_t id) const;
  // The audit trail keeps its rows and ids, without the client's address and agent.
  async::Task<errors::Result<void>> ScrubEvents(std::uint64_t id) const;

  // "owner/name" of every repository granted to the customer, by name.
  async::Task<errors::Result<std::vector<std::string>>> GrantedRepositoryNames(std::uint64_t id) const;
  // The audit trail about the customer, oldest first.
  async::Task<errors::Result<std::vector<model::AccountEvent>>> EventsOf(std::uint64_t id) const;

 private:
  errors::Result<sql::AsyncQueryer*> Db() const;

  db::RepoHandle db_;
  sql::AsyncQueryer* tx_ = nullptr;
};

}  // namespace repository
