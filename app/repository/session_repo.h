#pragma once

// The table of sign-in sessions (kelvra_sessions), which the server creates itself like the
// refresh-token table. A session ends by losing its row; its refresh tokens are deleted after it,
// never before, so that a rotation racing with the end cannot leave a live token behind (see
// RefreshTokenRepo::Create). Errors come as the database layer gives them.

#include "db/repo_handle.h"
#include "model/auth_session.h"
#include "model/customer.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace repository {

class SessionRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit SessionRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}
  // Inside a transaction: every statement runs on `tx`, which must outlive the repository.
  explicit SessionRepo(sql::AsyncQueryer& tx) : tx_(&tx) {}

  // Creates the table when it is missing. Safe to run again and from several instances.
  async::Task<errors::Result<void>> Migrate() const;

  // Inserts `s` (created and last used now); on success `s` holds its new ID and stored times.
  async::Task<errors::Result<void>> Create(model::AuthSession& s) const;
  // Locks the customer's session FOR UPDATE (inside a transaction), so that the rotations of one
  // session follow each other; false when it has ended.
  async::Task<errors::Result<bool>> Lock(std::uint64_t id, std::uint64_t customerID) const;
  // The customer's sessions that have not expired by `now`, newest first.
  async::Task<errors::Result<std::vector<model::AuthSession>>> ListLive(std::uint64_t customerID,
                                                                        model::TimePoint now) const;
  // A refresh: last used now, from this address and agent, expiring at `expires` or later.
  async::Task<errors::Result<void>> Touch(std::uint64_t id, model::TimePoint now, model::TimePoint expires,
                                          std::string_view ip, std::string_view userAgent) const;

  // The number of sessions deleted.
  async::Task<errors::Result<std::uint64_t>> Delete(std::uint64_t id, std::uint64_t customerID) const;
  async::Task<errors::Result<std::uint64_t>> DeleteByCustomer(std::uint64_t customerID) const;
  // The customer's sessions but `keep`; returns the ids of those it ended.
  async::Task<errors::Result<std::vector<std::uint64_t>>> DeleteOthers(std::uint64_t customerID,
                                                                       std::uint64_t keep) const;
  async::Task<errors::Result<std::uint64_t>> DeleteExpiredOfCustomer(std::uint64_t customerID,
                                                                     model::TimePoint now) const;

 private:
  // The transaction's queryer when there is one, else the handle's.
  errors::Result<sql::AsyncQueryer*> Db() const;

  db::RepoHandle db_;
  sql::AsyncQueryer* tx_ = nullptr;
};

}  // namespace repository
