#pragma once

// The queries over kelvra_customers. Every lookup leaves soft-deleted rows out and takes the
// matching row with the lowest id. Errors come as the database layer gives them: sql::ErrNoRows
// when no row matches, db::ErrNoDatabase without a handle; callers add their context. Every call
// is a task; its arguments must live until it is awaited.

#include "db/repo_handle.h"
#include "model/account.h"
#include "model/customer.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/queryer.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace repository {

class CustomerRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit CustomerRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  async::Task<errors::Result<model::Customer>> ByID(std::uint64_t id) const;
  // As ByID, and in the same statement whether the customer's session `sessionID` is live at
  // `now` (see SessionRepo), so that checking an access token's session costs no extra query.
  async::Task<errors::Result<std::pair<model::Customer, bool>>> ByIDWithSession(std::uint64_t id,
                                                                                std::uint64_t sessionID,
                                                                                model::TimePoint now) const;
  // By the exact stored address: callers pass it in normal form (NormalEmail).
  async::Task<errors::Result<model::Customer>> FirstByEmail(std::string_view email) const;
  // As FirstByEmail, soft-deleted rows included: whether an address is taken at all.
  async::Task<errors::Result<model::Customer>> FirstByEmailEvenDeleted(std::string_view email) const;
  // By the stored digest of a pending token.
  async::Task<errors::Result<model::Customer>> FirstByEmailVerificationToken(std::string_view digest) const;
  async::Task<errors::Result<model::Customer>> FirstByPasswordResetToken(std::string_view digest) const;
  // By the outside provider's account id ("google" and Google's user id).
  async::Task<errors::Result<model::Customer>> FirstByProvider(std::string_view provider,
                                                               std::string_view providerID) const;

  // Inserts `c`. Empty role, provider and lang and a false is_active take the column defaults
  // ("user", "local", "en", true); created_at and updated_at are now. On success `c` holds the
  // stored values, its new ID included (times to the millisecond). A taken e-mail (also that of a
  // soft-deleted row) fails with sql::ErrDuplicateKey.
  async::Task<errors::Result<void>> Create(model::Customer& c) const;

  // The updates below write only the columns they name, plus updated_at, so that requests racing
  // on one customer cannot undo each other's changes. None touches a soft-deleted row. Those
  // returning bool tell whether the row was changed: false when its condition no longer held.

  async::Task<void> RecordLogin(std::uint64_t id, model::TimePoint at) const;
  async::Task<void> SetAvatarURL(std::uint64_t id, std::string_view avatarURL) const;
  // Provider "google" with that id and picture, e-mail verified. `dropLocalSecrets` also clears
  // the password and any pending verification token.
  async::Task<errors::Result<void>> LinkGoogle(std::uint64_t id, std::string_view providerID,
                                               std::string_view avatarURL, bool dropLocalSecrets) const;
  // Verifies the e-mail and clears the pending token, while the row still holds `digest`.
  async::Task<errors::Result<bool>> ConsumeVerificationToken(std::uint64_t id, std::string_view digest) const;
  // A new pending reset token, for an active, verified, local account whose last request is no
  // later than `requestedBefore`.
  async::Task<errors::Result<bool>> StoreResetToken(std::uint64_t id, std::string_view digest, model::TimePoint expires,
                                                    model::TimePoint requestedAt,
                                                    model::TimePoint requestedBefore) const;
  // The new password hash, the pending reset token cleared, while the row still holds `digest`.
  async::Task<errors::Result<bool>> ConsumeResetToken(std::uint64_t id, std::string_view digest,
                                                      std::string_view passwordHash) const;
  // A new registration over an unverified local account whose pending verification token is
  // still `oldDigest`: password, names, language and a new pending token from `c` (c.ID names the
  // row); role back to "user", any reset token dropped. is_active is left as it is.
  async::Task<errors::Result<bool>> ReplaceUnverified(const model::Customer& c, std::string_view oldDigest) const;

  // The profile members that `change` names; lang and time_zone as given (empty: none).
  async::Task<errors::Result<bool>> UpdateProfile(std::uint64_t id, const model::ProfileChange& change) const;
  // The new password hash while the row still holds `oldHash`; a pending reset token is dropped.
  async::Task<errors::Result<bool>> ChangePassword(std::uint64_t id, std::string_view oldHash,
                                                   std::string_view newHash) const;
  // A pending change of address with its link's digest, replacing any earlier one.
  async::Task<errors::Result<bool>> StoreEmailChange(std::uint64_t id, std::string_view newEmail,
                                                     std::string_view digest, model::TimePoint expires) const;
  async::Task<errors::Result<model::Customer>> FirstByEmailChangeToken(std::string_view digest) const;
  // The pending address becomes the address (verified, any reset token dropped), while the row
  // still holds `digest` unexpired at `now`. A taken address fails with sql::ErrDuplicateKey.
  async::Task<errors::Result<bool>> ConfirmEmailChange(std::uint64_t id, std::string_view digest,
                                                       model::TimePoint now) const;

 private:
  async::Task<errors::Result<model::Customer>> First(std::string_view sqlText, sql::Params params) const;
  async::Task<errors::Result<bool>> Update(std::string_view sqlText, sql::Params params) const;

  db::RepoHandle db_;
};

}  // namespace repository
