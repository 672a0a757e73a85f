#pragma once

// The table of issued refresh tokens (kelvra_refresh_tokens), which the server creates and
// completes itself. A rotated token keeps its row, marked, until its session ends or it expires,
// so that a replay can be told from an unknown token. Rows are deleted outright. Errors come as the database layer
// gives them (sql::ErrNoRows, db::ErrNoDatabase without a handle).

#include "db/repo_handle.h"
#include "model/customer.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>
#include <sql/queryer.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace repository {

class RefreshTokenRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit RefreshTokenRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}
  // Inside a transaction: every statement runs on `tx`, which must outlive the repository.
  explicit RefreshTokenRepo(sql::AsyncQueryer& tx) : tx_(&tx) {}

  // Creates the table when it is missing and adds any missing column or index; never drops or
  // narrows anything. Safe to run again and from several instances.
  async::Task<errors::Result<void>> Migrate() const;

  // Inserts `t` (created_at is now, not rotated); on success `t` holds its new ID and the stored
  // times. With a session id the row is only written while that session of the customer exists
  // (sql::ErrNoRows otherwise).
  async::Task<errors::Result<void>> Create(model::RefreshToken& t) const;
  async::Task<errors::Result<model::RefreshToken>> FirstByHash(std::string_view tokenHash) const;
  // Marks the token used (rotated at `at`, not superseded), unless it already was: true for
  // exactly one of any number of callers racing on one token.
  async::Task<errors::Result<bool>> MarkRotated(std::uint64_t id, model::TimePoint at) const;
  // Marks every token of the session but `keep` that is not yet rotated as superseded at `at`: a
  // session holds one live token. The number marked.
  async::Task<errors::Result<std::uint64_t>> RotateOthersInSession(std::uint64_t sessionID, std::uint64_t keep,
                                                                   model::TimePoint at) const;
  // The session's tokens but `except` that were created at `since` or later.
  async::Task<errors::Result<std::int64_t>> CountCreatedInSessionSince(std::uint64_t sessionID, std::uint64_t except,
                                                                       model::TimePoint since) const;

  // The number of rows deleted.
  async::Task<errors::Result<std::uint64_t>> DeleteByID(std::uint64_t id) const;
  async::Task<errors::Result<std::uint64_t>> DeleteByHash(std::string_view tokenHash) const;
  async::Task<errors::Result<std::uint64_t>> DeleteByCustomer(std::uint64_t customerID) const;
  async::Task<errors::Result<std::uint64_t>> DeleteBySession(std::uint64_t sessionID) const;
  // The customer's tokens that expired before `now`, rotated or not.
  async::Task<errors::Result<std::uint64_t>> DeleteExpiredOfCustomer(std::uint64_t customerID,
                                                                     model::TimePoint now) const;

 private:
  // The transaction's queryer when there is one, else the handle's.
  errors::Result<sql::AsyncQueryer*> Db() const;

  async::Task<errors::Result<std::uint64_t>> Delete(std::string_view sqlText, sql::Params params) const;

  db::RepoHandle db_;
  sql::AsyncQueryer* tx_ = nullptr;
};

}  // namespace repository
