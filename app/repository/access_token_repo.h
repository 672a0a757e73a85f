#pragma once

// The customers' read-only access tokens (kelvra_access_tokens), by the SHA-256 digest of the
// token; the token itself is never stored. An ended token loses its row. The server creates the
// table itself.

#include "db/repo_handle.h"
#include "model/access_token.h"
#include "model/customer.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace repository {

class AccessTokenRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit AccessTokenRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  // Creates the table when it is missing. Safe to run again and from several instances.
  async::Task<errors::Result<void>> Migrate() const;

  // Inserts `t` with the digest `tokenHash`, created now; on success `t` holds its ID and stored times.
  async::Task<errors::Result<void>> Create(model::AccessToken& t, std::string_view tokenHash) const;
  // The customer's tokens, expired ones included, newest first.
  async::Task<errors::Result<std::vector<model::AccessToken>>> ListByCustomer(std::uint64_t customerID) const;
  // The number of the customer's tokens, expired ones included.
  async::Task<errors::Result<std::uint64_t>> CountByCustomer(std::uint64_t customerID) const;
  // The token with digest `tokenHash` that has not expired by `now` (ID and CustomerID set);
  // empty when there is none.
  async::Task<errors::Result<std::optional<model::AccessToken>>> LiveByHash(std::string_view tokenHash,
                                                                            model::TimePoint now) const;
  // Sets the last use to `now` unless it was set within the last minute; one conditional statement,
  // so that concurrent requests write it at most once a minute.
  async::Task<errors::Result<void>> Touch(std::uint64_t id, model::TimePoint now) const;
  // The number of tokens deleted (0 or 1): only the customer's own.
  async::Task<errors::Result<std::uint64_t>> Delete(std::uint64_t id, std::uint64_t customerID) const;

 private:
  db::RepoHandle db_;
};

}  // namespace repository
