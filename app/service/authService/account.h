#pragma once

// The signed-in customer's own account: profile, password, address, deletion and a copy of what
// is stored about it. Built on the authentication service, whose limits on guessing check the
// current password as a log-in would (a wrong one counts as a failed log-in of the address from
// the client), whose audit trail records every change and whose mail sender queues the notices.
// Immutable after construction; every operation is a task, awaited at once.

#include "db/repo_handle.h"
#include "model/account.h"
#include "model/auth_session.h"
#include "model/customer.h"
#include "repository/account_repo.h"
#include "service/authService/auth.h"
#include "service/authService/client_info.h"
#include "service/authService/guess_limits.h"

#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

// Who asks: the customer and the session of the request's access token.
struct AccountCaller {
  std::uint64_t CustomerID = 0;
  std::uint64_t SessionID = 0;
  ClientInfo Client;
};

// What proves the caller is the account's owner for a change that needs it: the current
// password; for an account without one, a sign-in (through Google) of the caller's session
// within kRecentSignIn.
struct OwnerProof {
  std::string CurrentPassword;
};

struct PasswordChange {
  std::string CurrentPassword;
  std::string NewPassword;
  std::string ConfirmPassword;
};

// Everything the export holds; nothing secret.
struct AccountExport {
  model::Customer Profile;
  std::vector<std::string> Repositories;  // "owner/name"
  std::vector<model::AuthSession> Sessions;
  std::vector<model::AccountEvent> Events;
};

class AccountService {
 public:
  static constexpr auto kRecentSignIn = std::chrono::minutes(10);
  static constexpr auto kEmailChangeLifetime = std::chrono::hours(24);

  // On `db` (the authentication service should sit on the same one).
  explicit AccountService(AuthService auth, db::RepoHandle db = {});

  // The customer: ErrUserNotFound for a deleted one.
  async::Task<errors::Result<model::Customer>> Profile(std::uint64_t customerID) const;
  // The members `change` names, checked in this order: names (ErrInvalidBody, ErrFirstLastNameRequired
  // for an empty one, ErrNameTooLong), lang (ErrUnknownLanguage unless an active language's code),
  // time_zone (ErrInvalidTimeZone unless an IANA name; empty clears it). Then the stored profile.
  async::Task<errors::Result<model::Customer>> UpdateProfile(const AccountCaller& caller,
                                                             const model::ProfileChange& change) const;
  // ErrNoPasswordSet for an account without a password; the current password as a log-in checks
  // it (ErrTooManyLoginAttempts with *refusal set, ErrWrongCurrentPassword); then
  // ErrPasswordsDoNotMatch, ErrPasswordTooManyBytes, ErrInvalidPassword. On success the password
  // and any pending reset link are replaced, every other session ends and a mail tells the
  // address. ErrWrongCurrentPassword also when the password changed meanwhile (a reset).
  async::Task<errors::Result<void>> ChangePassword(const AccountCaller& caller, const PasswordChange& change,
                                                   std::optional<GuessRefusal>* refusal) const;
  // The new address (ErrEmailRequired, ErrEmailTooLong, ErrInvalidBody, ErrInvalidEmail), the
  // proof (ErrTooManyLoginAttempts, ErrWrongCurrentPassword; ErrRecentSignInRequired without a
  // password), then ErrEmailExists for a taken one. A link to the new address replaces any
  // earlier one; the old address gets a notice without a link.
  async::Task<errors::Result<void>> RequestEmailChange(const AccountCaller& caller, std::string_view newEmail,
                                                       const OwnerProof& proof,
                                                       std::optional<GuessRefusal>* refusal) const;
  // ErrInvalidEmailChangeToken (also for a second use), ErrEmailChangeTokenExpired, ErrEmailExists
  // when the address was taken meanwhile; then the address is the new one (verified), a reset link
  // outstanding goes and every session of the customer ends.
  async::Task<errors::Result<void>> ConfirmEmailChange(std::string_view token, const ClientInfo& client) const;
  // The proof as for an address change; ErrLastAdministrator for the only active administrator.
  // Then in one transaction the sessions, refresh tokens, grants, pending tokens and two-factor
  // secret go, the row
  // loses every personal value (its address becomes repository::DeletedAddress) and the audit
  // rows lose the client's address.
  async::Task<errors::Result<void>> DeleteAccount(const AccountCaller& caller, const OwnerProof& proof,
                                                  std::optional<GuessRefusal>* refusal) const;
  async::Task<errors::Result<AccountExport>> Export(std::uint64_t customerID) const;

  // The caller owns the account (see OwnerProof): ErrTooManyLoginAttempts with *refusal set,
  // ErrWrongCurrentPassword; ErrRecentSignInRequired for an account without a password.
  async::Task<errors::Result<void>> Prove(const model::Customer& customer, const AccountCaller& caller,
                                          std::string_view password, std::optional<GuessRefusal>* refusal) const;

 private:
  AuthService auth_;
  db::RepoHandle db_;
  repository::AccountRepo account_;
};

AccountService NewAccountService();

}  // namespace service::authService
