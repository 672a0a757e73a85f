#pragma once

// Two-factor sign-in of a customer's own account: a TOTP secret set up, confirmed with a code
// (which enables it and makes ten recovery codes), disabled, and recovery codes made anew; and the
// log-in's second step, which turns a challenge (the mfa_token a right password earned) and a code
// into a sign-in. The secret is stored sealed under a key derived from AUTH_TOTP_KEY, the recovery
// codes as digests keyed by another key derived from it; without the setting every operation
// answers ErrTotpUnavailable. Every code checked counts against the log-in's guessing limits for
// the account's address and the client, as a password does. Immutable after construction; every
// operation is a task, awaited at once.

#include "db/repo_handle.h"
#include "model/customer.h"
#include "repository/totp_repo.h"
#include "service/authService/account.h"
#include "service/authService/auth.h"
#include "service/authService/client_info.h"
#include "service/authService/guess_limits.h"
#include "service/emailService/outbox_seal.h"

#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

struct TotpSetup {
  std::string Secret{};  // base32
  std::string OtpauthURI{};
  std::string QRSvg{};
};

struct TotpStatus {
  bool Enabled = false;
  std::int64_t RecoveryCodesLeft = 0;
};

// What a second step presents: Code holds a code of the authenticator or a recovery code,
// RecoveryCode only a recovery code (when Code is empty); CodeOnly refuses recovery codes.
struct SecondFactor {
  std::string Code{};
  std::string RecoveryCode{};
  bool CodeOnly = false;
};

class TwoFactorService {
 public:
  static constexpr int kRecoveryCodes = 10;
  static constexpr std::int64_t kChallengeMaxFailures = 5;

  // On the authentication service's database; the keys come from `auth`.Auth().TOTPKey.
  explicit TwoFactorService(AuthService auth);

  bool Available() const { return sealKey_.has_value(); }

  async::Task<errors::Result<TotpStatus>> Status(std::uint64_t customerID) const;
  // ErrTotpUnavailable, ErrUserNotFound, ErrTotpAlreadyEnabled; then a new secret replaces any
  // unconfirmed one.
  async::Task<errors::Result<TotpSetup>> Setup(const AccountCaller& caller) const;
  // ErrTotpUnavailable, ErrUserNotFound, ErrTotpAlreadyEnabled, ErrTotpNotSetUp, the guessing
  // limit (ErrTooManyLoginAttempts with *refusal set), ErrInvalidTotpCode; then it is enabled and
  // the recovery codes are returned, once.
  async::Task<errors::Result<std::vector<std::string>>> Enable(const AccountCaller& caller, std::string_view code,
                                                               std::optional<GuessRefusal>* refusal) const;
  // ErrTotpUnavailable, ErrUserNotFound, ErrTotpNotEnabled, the owner's proof (AccountService::Prove),
  // then `code` (a code or a recovery code) under the limit: ErrTooManyLoginAttempts,
  // ErrInvalidTotpCode. Then the secret and the recovery codes go.
  async::Task<errors::Result<void>> Disable(const AccountCaller& caller, std::string_view currentPassword,
                                            std::string_view code, std::optional<GuessRefusal>* refusal) const;
  // As Enable's checks for an enabled secret (ErrTotpNotEnabled); then a new set of recovery codes
  // voids the old one.
  async::Task<errors::Result<std::vector<std::string>>> RenewRecoveryCodes(const AccountCaller& caller,
                                                                           std::string_view code,
                                                                           std::optional<GuessRefusal>* refusal) const;

  // Whether the customer must pass a second step to sign in.
  async::Task<errors::Result<bool>> Enabled(std::uint64_t customerID) const;
  // The second step: ErrInvalidMfaToken for an unknown, expired, used or exhausted token (after
  // kChallengeMaxFailures wrong codes), then the limit (ErrTooManyLoginAttempts), then
  // ErrInvalidTotpCode (the token counts the failure); ErrUserInactive or ErrEmailNotVerified when
  // the account changed meanwhile. On success the token is used up and the customer signed in.
  async::Task<errors::Result<SignInResult>> CompleteSignIn(std::string_view mfaToken, const SecondFactor& factor,
                                                           const ClientInfo& client,
                                                           std::optional<GuessRefusal>* refusal) const;

 private:
  // `factor` checked for the enabled secret `record` of `customer`, under the guessing limit; a
  // code's step and a recovery code are used up.
  async::Task<errors::Result<void>> Check(const model::Customer& customer, const model::TotpRecord& record,
                                          const SecondFactor& factor, const ClientInfo& client,
                                          std::optional<GuessRefusal>* refusal) const;
  // The customer and its enabled record: ErrTotpUnavailable, ErrUserNotFound, ErrTotpNotEnabled.
  async::Task<errors::Result<std::pair<model::Customer, model::TotpRecord>>> EnabledOf(std::uint64_t customerID) const;
  std::optional<std::string> OpenSecret(const model::TotpRecord& record) const;
  std::string RecoveryDigest(std::uint64_t customerID, std::string_view canonicalCode) const;
  // kRecoveryCodes fresh codes, stored as digests in place of any earlier ones.
  async::Task<errors::Result<std::vector<std::string>>> StoreNewCodes(sql::AsyncQueryer& tx,
                                                                      std::uint64_t customerID) const;

  AuthService auth_;
  AccountService account_;
  db::RepoHandle db_;
  repository::TotpRepo totp_;
  std::optional<emailService::OutboxKey> sealKey_;
  std::optional<emailService::OutboxKey> recoveryKey_;
};

TwoFactorService NewTwoFactorService();

}  // namespace service::authService
