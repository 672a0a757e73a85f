/*
 * Runs the second step of a customer's sign-in and the account settings around it. Setup stores a
 * sealed secret that stays pending until Enable sees a code made from it; from then on Check is
 * the shared gate for Disable, RenewRecoveryCodes and CompleteSignIn. Codes are checked between
 * BeginLogin and EndLogin of the guessing limits, and single use rests on repository calls that
 * answer whether this request was the one to spend the code. An opened secret is wiped from memory
 * right after its check, while recovery codes are looked up by digest alone.
 */
#include "service/authService/two_factor.h"

#include "config/config.h"
#include "db/transaction.h"
#include "repository/auth_event_repo.h"
#include "service/authService/tokens.h"
#include "service/authService/totp.h"
#include "utils/responseErrors/response_errors.h"

#include <qrsvg/qrsvg.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <utility>

namespace service::authService {

namespace {

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;
using Clock = std::chrono::system_clock;

// Changing a label changes its key: stored secrets would no longer open, recovery codes no longer match.
constexpr std::string_view kSealLabel = "kelvra totp secret key v1";
// A label of its own gives recovery digests a different key from the one that seals secrets,
// though both derive from the same setting.
constexpr std::string_view kRecoveryLabel = "kelvra totp recovery code key v1";

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// An empty setting gives no key at all instead of a key derived from nothing; Available() then
// answers false and the operations that need a key stop early.
std::optional<emailService::OutboxKey> KeyFor(std::string_view label, std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  return emailService::DeriveKey(label, setting);
}

// The secret is bound to its owner: a sealed secret copied to another row does not open.
std::string SealData(std::uint64_t customerID) { return fmt::format("kelvra totp {}", customerID); }

}  // namespace

// Members are built in their declared order, auth_ first. It copies `auth`, which the next
// initializer moves from, so everything after it reads the database and the key setting through
// auth_ and not through the parameter.
TwoFactorService::TwoFactorService(AuthService auth)
    : auth_(auth),
      account_(std::move(auth), auth_.Database()),
      db_(auth_.Database()),
      totp_(auth_.Database()),
      sealKey_(KeyFor(kSealLabel, auth_.Auth().TOTPKey)),
      recoveryKey_(KeyFor(kRecoveryLabel, auth_.Auth().TOTPKey)) {}

TwoFactorService NewTwoFactorService() { return TwoFactorService(NewAuthService()); }

// The owner's id comes from the record itself and must give the same SealData string that Setup
// sealed with. Wiping the opened secret is left to the caller.
std::optional<std::string> TwoFactorService::OpenSecret(const model::TotpRecord& record) const {
  if (!sealKey_) return std::nullopt;
  return emailService::OpenText(*sealKey_, SealData(record.CustomerID), record.SealedSecret);
}

// HMAC-SHA256 over text such as 42:abcdefghij, written as 64 hex characters. The id in the message
// makes the same code digest differently for two customers. Callers must pass the form
// ParseRecoveryCode gives and treat an empty result as a failure, never as a digest to store or
// look up.
std::string TwoFactorService::RecoveryDigest(std::uint64_t customerID, std::string_view canonicalCode) const {
  const std::string message = fmt::format("{}:{}", customerID, canonicalCode);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (!recoveryKey_ ||
      HMAC(EVP_sha256(), recoveryKey_->data(), static_cast<int>(recoveryKey_->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size) == nullptr) {
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

// Reads only the database and needs no key. A pending setup is reported as not enabled with zero
// codes left, and the codes are not counted for it.
async::Task<errors::Result<TotpStatus>> TwoFactorService::Status(std::uint64_t customerID) const {
  auto record = co_await totp_.Find(customerID);
  if (!record) co_return errors::Fail(DatabaseError(record.error()));
  TotpStatus status;
  status.Enabled = *record && (*record)->EnabledAt.has_value();
  if (status.Enabled) {
    auto left = co_await totp_.UnusedRecoveryCodes(customerID);
    if (!left) co_return errors::Fail(DatabaseError(left.error()));
    status.RecoveryCodesLeft = *left;
  }
  co_return status;
}

async::Task<errors::Result<TotpSetup>> TwoFactorService::Setup(const AccountCaller& caller) const {
  // Beyond the early answer, this check is what allows sealKey_ to be dereferenced below.
  if (!Available()) co_return errors::Fail(rerr::ErrTotpUnavailable);
  auto customer = co_await auth_.GetUserByID(caller.CustomerID);
  if (!customer) co_return errors::Fail(customer.error());
  std::string secret = totp::NewSecret();
  if (secret.empty()) co_return errors::Fail(errors::Error::New("random source failed"));
  auto sealed = emailService::SealText(*sealKey_, SealData(customer->ID), secret);
  if (!sealed) {
    OPENSSL_cleanse(secret.data(), secret.size());
    co_return errors::Fail(errors::Error::New("secret not sealed"));
  }
  // Twenty bytes make exactly 32 base32 symbols. The raw bytes have no further use once this text
  // and the sealed form exist, so they are wiped next.
  TotpSetup setup{.Secret = totp::Base32(secret)};
  OPENSSL_cleanse(secret.data(), secret.size());
  // Saved before the URI and the picture are made: if drawing fails, the pending secret is already
  // stored, and another Setup replaces it.
  auto saved = co_await totp_.SaveSetup(customer->ID, *sealed, Clock::now());
  if (!saved) co_return errors::Fail(DatabaseError(saved.error()));
  if (!*saved) co_return errors::Fail(rerr::ErrTotpAlreadyEnabled);
  setup.OtpauthURI = totp::OtpauthURI(auth_.App().Name, customer->Email, setup.Secret);
  auto svg = qrsvg::Render(setup.OtpauthURI);
  if (!svg) co_return errors::Fail(errors::Error::New("QR code not drawn"));
  setup.QRSvg = std::move(*svg);
  co_return setup;
}

// Writes through the caller's transaction, so the exchange of old codes for new ones stands or
// falls with it. All codes and digests are made before the single write, so a failure while making
// them changes nothing. The readable codes exist only in the returned vector.
async::Task<errors::Result<std::vector<std::string>>> TwoFactorService::StoreNewCodes(sql::AsyncQueryer& tx,
                                                                                      std::uint64_t customerID) const {
  std::vector<std::string> codes;
  std::vector<std::string> digests;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    std::string code = totp::NewRecoveryCode();
    // The digest is taken of the dashless form, abcdefghij for abcde-fghij, because Check digests
    // what ParseRecoveryCode makes of the typed text.
    auto canonical = totp::ParseRecoveryCode(code);
    if (code.empty() || !canonical) co_return errors::Fail(errors::Error::New("random source failed"));
    std::string digest = RecoveryDigest(customerID, *canonical);
    if (digest.empty()) co_return errors::Fail(errors::Error::New("recovery code not hashed"));
    codes.push_back(std::move(code));
    digests.push_back(std::move(digest));
  }
  if (auto ok = co_await repository::TotpRepo(tx).ReplaceRecoveryCodes(customerID, digests); !ok)
    co_return errors::Fail(DatabaseError(ok.error()));
  co_return codes;
}

// Has the customer prove that the authenticator holds the pending secret before sign-in starts to
// demand it. The code is checked outside any transaction against the record read here; the write
// that follows names that same sealed secret, so a newer setup in between is noticed instead of
// being enabled unconfirmed.
async::Task<errors::Result<std::vector<std::string>>> TwoFactorService::Enable(
    const AccountCaller& caller, std::string_view code, std::optional<GuessRefusal>* refusal) const {
  if (!Available()) co_return errors::Fail(rerr::ErrTotpUnavailable);
  auto customer = co_await auth_.GetUserByID(caller.CustomerID);
  if (!customer) co_return errors::Fail(customer.error());
  auto record = co_await totp_.Find(customer->ID);
  if (!record) co_return errors::Fail(DatabaseError(record.error()));
  if (!*record) co_return errors::Fail(rerr::ErrTotpNotSetUp);
  if ((*record)->EnabledAt) co_return errors::Fail(rerr::ErrTotpAlreadyEnabled);

  const auto& limits = auth_.Limits();
  // Asked before the code is looked at, so a refused caller does not learn whether the code was
  // right.
  auto refused = co_await limits.BeginLogin(customer->Email, caller.Client.IP);
  if (!refused) co_return errors::Fail(DatabaseError(refused.error()));
  if (*refused) {
    if (refusal != nullptr) *refusal = **refused;
    co_await auth_.Audit(authEvent::kSignInLocked, customer->ID, caller.Client, "totp");
    co_return errors::Fail(*(*refused)->Err);
  }
  const auto parsed = totp::ParseCode(code);
  auto secret = OpenSecret(**record);
  std::optional<std::uint64_t> step;
  // No last step is passed, as a pending secret has not been used for a sign-in yet. The step
  // matched here is handed to TotpRepo::Enable below.
  if (parsed && secret) step = totp::MatchingStep(*secret, *parsed, Clock::now(), std::nullopt);
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  co_await limits.EndLogin(customer->Email, caller.Client.IP, !step, false);
  if (!secret) co_return errors::Fail(errors::Error::New("stored secret does not open"));
  if (!step) {
    co_await auth_.Audit(authEvent::kSignInFailed, customer->ID, caller.Client, "totp");
    co_return errors::Fail(rerr::ErrInvalidTotpCode);
  }

  const std::string sealed = (*record)->SealedSecret;
  // This lambda is a coroutine that captures by reference, so `attempt` itself and the locals it
  // uses must live until InTransaction is done; they do, because this frame waits for it. Enabling
  // and storing the recovery codes share one transaction, so the two belong together.
  auto attempt = [&](sql::AsyncQueryer& tx) -> async::Task<errors::Result<std::vector<std::string>>> {
    auto enabled = co_await repository::TotpRepo(tx).Enable(customer->ID, sealed, *step, Clock::now());
    if (!enabled) co_return errors::Fail(DatabaseError(enabled.error()));
    // Another setup or enabling won meanwhile: the code was for a secret that is no longer pending.
    if (!*enabled) co_return errors::Fail(rerr::ErrTotpNotSetUp);
    co_return co_await StoreNewCodes(tx, customer->ID);
  };
  auto codes = co_await db::InTransaction(db_, attempt, DatabaseError);
  if (!codes) co_return errors::Fail(codes.error());
  co_await auth_.Audit(authEvent::kTotpEnabled, customer->ID, caller.Client);
  co_return codes;
}

// The customer is looked up first, so an unknown id answers as a missing user and not as
// two-factor being off. Both objects are moved out to the caller, which keeps them in its own
// frame while Check holds references to them.
async::Task<errors::Result<std::pair<model::Customer, model::TotpRecord>>> TwoFactorService::EnabledOf(
    std::uint64_t customerID) const {
  if (!Available()) co_return errors::Fail(rerr::ErrTotpUnavailable);
  auto customer = co_await auth_.GetUserByID(customerID);
  if (!customer) co_return errors::Fail(customer.error());
  auto record = co_await totp_.Find(customerID);
  if (!record) co_return errors::Fail(DatabaseError(record.error()));
  if (!*record || !(*record)->EnabledAt) co_return errors::Fail(rerr::ErrTotpNotEnabled);
  co_return std::pair{std::move(*customer), std::move(**record)};
}

// A wrong code, one already spent and text that does not parse all end in the same
// ErrInvalidTotpCode, while database and key failures come back as themselves. The code is spent
// in here, so a caller that fails after a passed Check needs a fresh one from the customer.
async::Task<errors::Result<void>> TwoFactorService::Check(const model::Customer& customer,
                                                          const model::TotpRecord& record, const SecondFactor& factor,
                                                          const ClientInfo& client,
                                                          std::optional<GuessRefusal>* refusal) const {
  const auto& limits = auth_.Limits();
  auto refused = co_await limits.BeginLogin(customer.Email, client.IP);
  if (!refused) co_return errors::Fail(DatabaseError(refused.error()));
  if (*refused) {
    if (refusal != nullptr) *refusal = **refused;
    co_await auth_.Audit(authEvent::kSignInLocked, customer.ID, client, "totp");
    co_return errors::Fail(*(*refused)->Err);
  }
  // Code wins when both fields are filled. `typed` is only a view into `factor`, which therefore
  // has to outlive this coroutine.
  const std::string_view typed = factor.Code.empty() ? std::string_view(factor.RecoveryCode) : factor.Code;
  std::optional<errors::Error> failure;
  bool passed = false;
  bool byRecovery = false;
  // Six digits and ten base32 characters cannot be confused: 123 456 takes this branch,
  // abcde-fghij the recovery branch. Once six digits have parsed, a mismatch is final and is not
  // tried as a recovery code.
  if (auto code = factor.Code.empty() ? std::nullopt : totp::ParseCode(typed)) {
    auto secret = OpenSecret(record);
    if (!secret) {
      failure = errors::Error::New("stored secret does not open");
    } else if (auto step = totp::MatchingStep(*secret, *code, Clock::now(), record.LastStep)) {
      // Racing requests with one code: only one moves the step on.
      auto used = co_await totp_.UseStep(customer.ID, *step);
      if (!used) failure = DatabaseError(used.error());
      passed = used && *used;
    }
    if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  } else if (auto recovery = factor.CodeOnly ? std::nullopt : totp::ParseRecoveryCode(typed)) {
    const std::string digest = RecoveryDigest(customer.ID, *recovery);
    if (digest.empty()) {
      failure = errors::Error::New("recovery code not hashed");
    } else {
      auto used = co_await totp_.UseRecoveryCode(customer.ID, digest, Clock::now());
      if (!used) failure = DatabaseError(used.error());
      passed = used && *used;
      byRecovery = passed;
    }
  }
  // The third argument is true only for a wrong guess: a database error or a secret that does not
  // open sets `failure` and is not reported as one. A recovery code under CodeOnly enters neither
  // branch, leaves both unset and so is reported as wrong.
  co_await limits.EndLogin(customer.Email, client.IP, !passed && !failure, false);
  if (failure) co_return errors::Fail(*failure);
  if (!passed) {
    co_await auth_.Audit(authEvent::kSignInFailed, customer.ID, client, "totp");
    co_return errors::Fail(rerr::ErrInvalidTotpCode);
  }
  if (byRecovery) co_await auth_.Audit(authEvent::kRecoveryCodeUsed, customer.ID, client);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> TwoFactorService::Disable(const AccountCaller& caller,
                                                            std::string_view currentPassword, std::string_view code,
                                                            std::optional<GuessRefusal>* refusal) const {
  auto enabled = co_await EnabledOf(caller.CustomerID);
  if (!enabled) co_return errors::Fail(enabled.error());
  auto& [customer, record] = *enabled;
  // The password is proved before the code is looked at, so a wrong password does not use up a
  // code.
  if (auto ok = co_await account_.Prove(customer, caller, currentPassword, refusal); !ok)
    co_return errors::Fail(ok.error());
  const SecondFactor factor{.Code = std::string(code)};
  if (auto ok = co_await Check(customer, record, factor, caller.Client, refusal); !ok)
    co_return errors::Fail(ok.error());
  if (auto ok = co_await totp_.Delete(customer.ID); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  co_await auth_.Audit(authEvent::kTotpDisabled, customer.ID, caller.Client);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::vector<std::string>>> TwoFactorService::RenewRecoveryCodes(
    const AccountCaller& caller, std::string_view code, std::optional<GuessRefusal>* refusal) const {
  auto enabled = co_await EnabledOf(caller.CustomerID);
  if (!enabled) co_return errors::Fail(enabled.error());
  auto& [customer, record] = *enabled;
  // Only the authenticator's code: a recovery code would renew the set it belongs to.
  const SecondFactor factor{.Code = std::string(code), .CodeOnly = true};
  if (auto ok = co_await Check(customer, record, factor, caller.Client, refusal); !ok)
    co_return errors::Fail(ok.error());
  // A plain local for the lambda to capture by reference; StoreNewCodes receives it by value.
  const std::uint64_t id = customer.ID;
  auto attempt = [&](sql::AsyncQueryer& tx) { return StoreNewCodes(tx, id); };
  // The authenticator's code was spent before this transaction began. If step 100 was used and the
  // transaction fails, trying again takes the code of a later step.
  auto codes = co_await db::InTransaction(db_, attempt, DatabaseError);
  if (!codes) co_return errors::Fail(codes.error());
  co_await auth_.Audit(authEvent::kRecoveryCodesRenewed, id, caller.Client);
  co_return codes;
}

// Does not ask Available(): without the key setting an enrolled customer still reads as enabled,
// and CompleteSignIn then ends in ErrTotpUnavailable.
async::Task<errors::Result<bool>> TwoFactorService::Enabled(std::uint64_t customerID) const {
  auto record = co_await totp_.Find(customerID);
  if (!record) co_return errors::Fail(DatabaseError(record.error()));
  co_return *record && (*record)->EnabledAt.has_value();
}

// The order carries the guarantees: take an attempt on the challenge, check the factor, end the
// challenge, and only then sign in. A failed check leaves the challenge in place, so the customer
// can try again with the same token while attempts remain.
async::Task<errors::Result<SignInResult>> TwoFactorService::CompleteSignIn(std::string_view mfaToken,
                                                                           const SecondFactor& factor,
                                                                           const ClientInfo& client,
                                                                           std::optional<GuessRefusal>* refusal) const {
  if (mfaToken.empty()) co_return errors::Fail(rerr::ErrInvalidMfaToken);
  // The raw token is hashed once, and this digest names the challenge for both TakeAttempt and
  // EndChallenge.
  const std::string digest = hashToken(mfaToken);
  auto owner = co_await totp_.TakeAttempt(digest, Clock::now(), kChallengeMaxFailures);
  if (!owner) co_return errors::Fail(DatabaseError(owner.error()));
  if (!*owner) co_return errors::Fail(rerr::ErrInvalidMfaToken);
  auto enabled = co_await EnabledOf(**owner);
  if (!enabled) {
    // Disabled or deleted since the password was right: that log-in is over.
    if (errors::Is(enabled.error(), rerr::ErrTotpNotEnabled) || errors::Is(enabled.error(), rerr::ErrUserNotFound))
      co_return errors::Fail(rerr::ErrInvalidMfaToken);
    co_return errors::Fail(enabled.error());
  }
  auto& [customer, record] = *enabled;
  if (auto ok = co_await Check(customer, record, factor, client, refusal); !ok) co_return errors::Fail(ok.error());
  // Ending the challenge must answer true before anyone is signed in: a request that finds it
  // already gone is turned away even though its code was right.
  auto ended = co_await totp_.EndChallenge(digest);
  if (!ended) co_return errors::Fail(DatabaseError(ended.error()));
  if (!*ended) co_return errors::Fail(rerr::ErrInvalidMfaToken);
  // These look at the customer as read during this request, not at the time of the password.
  // Coming after Check, they reveal the account's state only to someone who passed the second
  // step; token and code are used up by then.
  if (!customer.IsActive) co_return errors::Fail(rerr::ErrUserInactive);
  if (!customer.EmailVerified) co_return errors::Fail(rerr::ErrEmailNotVerified);
  auto signedIn = co_await auth_.SignIn(customer, client);
  if (!signedIn) co_return signedIn;
  co_await auth_.Customers().RecordLogin(customer.ID, Clock::now());
  co_await auth_.Audit(authEvent::kSignInSucceeded, customer.ID, client, "totp");
  co_return signedIn;
}

}  // namespace service::authService
