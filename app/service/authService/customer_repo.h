#pragma once

// The queries over kelvra_customers. Every lookup leaves soft-deleted rows out and takes the
// matching row with the lowest id. Errors come as the database layer gives them: sql::ErrNoRows
// when no row matches, db::ErrNoDatabase without a handle; callers add their context.

#include "model/customer.h"

#include <errors/error.h>
#include <sql/pool.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace service::authService {

class CustomerRepo {
 public:
  // `db` may be null: every call then fails with db::ErrNoDatabase.
  explicit CustomerRepo(std::shared_ptr<sql::Pool> db) : db_(std::move(db)) {}

  errors::Result<model::Customer> ByID(std::uint64_t id) const;
  errors::Result<model::Customer> FirstByEmail(std::string_view email) const;
  // By the stored digest of a pending token.
  errors::Result<model::Customer> FirstByEmailVerificationToken(std::string_view digest) const;
  errors::Result<model::Customer> FirstByPasswordResetToken(std::string_view digest) const;
  // By the outside provider's account id ("google" and Google's user id).
  errors::Result<model::Customer> FirstByProvider(std::string_view provider, std::string_view providerID) const;

  // Inserts `c`. Empty role, provider and lang and a false is_active take the column defaults
  // ("user", "local", "en", true); created_at and updated_at are now. On success `c` holds the
  // stored values, its new ID included (times to the millisecond). A taken e-mail (also that of a
  // soft-deleted row) fails with sql::ErrDuplicateKey.
  errors::Result<void> Create(model::Customer& c) const;

  // Writes every column of `c` to its row and refreshes updated_at (also in `c`). A row that was
  // soft-deleted meanwhile is left alone, so a save never brings a deleted customer back.
  errors::Result<void> Save(model::Customer& c) const;

 private:
  errors::Result<model::Customer> first(std::string_view sqlText, const sql::Params& params) const;

  std::shared_ptr<sql::Pool> db_;
};

}  // namespace service::authService
