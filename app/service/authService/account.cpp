/*
 * Carries out what signed-in customers do to their own account. Changing the password, requesting
 * a new address and deleting the account each load the customer and pass Prove before anything is
 * altered. An address change spans two calls: the first stores a digest and mails the token, the
 * second finds the customer by that digest and switches the address. Deletion is one transaction,
 * built so that it can run again from its start. The audit event of a completed change follows its
 * write, and failures of the mails after it are dropped.
 */
#include "service/authService/account.h"

#include "db/transaction.h"
#include "repository/admin_repo.h"
#include "repository/totp_repo.h"
#include "service/authService/account_fields.h"
#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "service/langsService/service.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/tz/zone.h"

#include <async/blocking.h>
#include <sql/errors.h>

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace service::authService {

namespace {

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;
using Clock = std::chrono::system_clock;

constexpr std::string_view kDefaultLang = "en";

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// The view points into `c` or at the constant, so the customer must outlive its use. A stored tag
// that is not well formed falls back to the default.
std::string_view MailLang(const model::Customer& c) { return IsLangTag(c.Lang) ? c.Lang : kDefaultLang; }

// A first or last name as registration takes it.
errors::Result<void> CheckName(const std::optional<std::string>& name) {
  // An absent name means the request leaves it alone, which is different from an empty one,
  // refused below.
  if (!name) return {};
  // With npos as the limit, length cannot cause this refusal, so it concerns the text itself; the
  // second call, with kNameMaxChars, gives length its own error.
  if (!FitsColumn(*name, std::string::npos)) return errors::Fail(rerr::ErrInvalidBody);
  if (name->empty()) return errors::Fail(rerr::ErrFirstLastNameRequired);
  if (!FitsColumn(*name, kNameMaxChars)) return errors::Fail(rerr::ErrNameTooLong);
  return {};
}

// A malformed code is refused without loading the languages. A list that cannot be loaded counts
// as no match, so UpdateProfile then answers ErrUnknownLanguage.
async::Task<bool> ActiveLanguage(std::string_view code) {
  if (!IsLangTag(code)) co_return false;
  auto active = co_await langsService::LangSrv.GetActive();
  if (!active) co_return false;
  co_return std::any_of(active->begin(), active->end(), [&](const model::Language& l) { return l.ISOCode == code; });
}

// Fills all eight bytes of the integer at random and draws again on zero, so the caller gets a
// nonzero token or an error. RAND_bytes reports success only with 1; its other results, 0 and -1,
// both count as failure.
errors::Result<std::uint64_t> GuardToken() {
  std::uint64_t token = 0;
  while (token == 0) {  // 0 is the column's default
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof token) != 1) {
      return errors::Fail(errors::Error::New("random source failed"));
    }
  }
  return token;
}

// The deletion's statements, inside the transaction `tx`. Every deletion writes the
// administrators' guard row first, as the administrators' changes do, so that two administrators
// deleting themselves at once cannot both see the other still active.
async::Task<errors::Result<void>> DeleteIn(sql::AsyncQueryer& tx, std::uint64_t id) {
  // Built on `tx`, as are the other repositories here, so that every statement belongs to the one
  // transaction; one built on the service's handle would write outside it.
  const repository::AdminRepo admins(tx);
  auto token = GuardToken();
  if (!token) co_return errors::Fail(token.error());
  if (auto ok = co_await admins.TakeAdminGuard(*token); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  // Read after the guard is taken and under lock, so the list still holds when the
  // last-administrator test below uses it.
  auto active = co_await admins.LockActiveAdministrators();
  if (!active) co_return errors::Fail(DatabaseError(active.error()));
  const repository::AccountRepo account(tx);
  auto locked = co_await account.LockCustomer(id);
  if (!locked) co_return errors::Fail(DatabaseError(locked.error()));
  if (!*locked) co_return errors::Fail(rerr::ErrUserNotFound);
  // With 7 and 9 active, 7 may go; with only 7 active, 7 is refused. When only 9 is active,
  // customer 7 is not in the list and may go, whatever the list's size.
  const bool isActiveAdmin = std::find(active->begin(), active->end(), id) != active->end();
  if (isActiveAdmin && active->size() == 1) co_return errors::Fail(rerr::ErrLastAdministrator);

  // The refusals are all behind this point, so nothing belonging to the customer is removed for a
  // request that is turned down. Each step returns its error at once and the later ones do not
  // run.
  if (auto ok = co_await account.DeleteSessionsAndTokens(id); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  if (auto ok = co_await account.DeleteGrants(id); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  if (auto ok = co_await repository::TotpRepo(tx).Delete(id); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  auto anonymised = co_await account.Anonymise(id, Clock::now());
  if (!anonymised) co_return errors::Fail(DatabaseError(anonymised.error()));
  // The row was found locked in this transaction, so a write that missed it means the server
  // dropped the transaction without a word (a Galera node may): the whole deletion runs again.
  if (!*anonymised) co_return errors::Fail(sql::ErrRolledBack);
  if (auto ok = co_await account.ScrubEvents(id); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  co_return errors::Result<void>{};
}

}  // namespace

// db_ is declared before account_, so it takes its copy before the handle is moved away. Keep that
// order if the members are rearranged.
AccountService::AccountService(AuthService auth, db::RepoHandle db)
    : auth_(std::move(auth)), db_(db), account_(std::move(db)) {}

AccountService NewAccountService() { return AccountService(NewAuthService()); }

async::Task<errors::Result<model::Customer>> AccountService::Profile(std::uint64_t customerID) const {
  co_return co_await auth_.GetUserByID(customerID);
}

async::Task<errors::Result<model::Customer>> AccountService::UpdateProfile(const AccountCaller& caller,
                                                                           const model::ProfileChange& change) const {
  // Every check comes before the single write, so a request with one bad member changes none of
  // them.
  if (auto ok = CheckName(change.FirstName); !ok) co_return errors::Fail(ok.error());
  if (auto ok = CheckName(change.LastName); !ok) co_return errors::Fail(ok.error());
  if (change.Lang && !co_await ActiveLanguage(*change.Lang)) co_return errors::Fail(rerr::ErrUnknownLanguage);
  // An empty zone skips the look-up and goes on to the write, where it clears the stored one.
  if (change.TimeZone && !change.TimeZone->empty()) {
    const std::string& zone = *change.TimeZone;
    // The look-up runs on the blocking pool to keep it off the io threads. The lambda borrows
    // `zone` from `change`, which stays valid because the task is awaited here.
    const bool known = co_await async::Blocking([&zone] { return utils::tz::Find(zone) != nullptr; });
    if (!known) co_return errors::Fail(rerr::ErrInvalidTimeZone);
  }
  auto updated = co_await auth_.Customers().UpdateProfile(caller.CustomerID, change);
  if (!updated) co_return errors::Fail(DatabaseError(updated.error()));
  if (!*updated) co_return errors::Fail(rerr::ErrUserNotFound);
  co_await auth_.Audit(authEvent::kProfileChanged, caller.CustomerID, caller.Client);
  // Read again after the write, so the caller gets the stored profile and not an echo of the
  // request.
  co_return co_await auth_.GetUserByID(caller.CustomerID);
}

async::Task<errors::Result<void>> AccountService::Prove(const model::Customer& customer, const AccountCaller& caller,
                                                        std::string_view password,
                                                        std::optional<GuessRefusal>* refusal) const {
  if (customer.Password.empty()) {
    // Only Google signs such an account in: its session must be that recent.
    auto sessions = co_await auth_.ListSessions(customer.ID);
    if (!sessions) co_return errors::Fail(sessions.error());
    // Only the session of this request counts: a fresh sign-in on another device does not help,
    // and a session no longer listed is refused like an old one. One created 9 minutes ago passes,
    // one created 11 minutes ago does not.
    const auto it = std::find_if(sessions->begin(), sessions->end(),
                                 [&](const model::AuthSession& s) { return s.ID == caller.SessionID; });
    if (it == sessions->end() || Clock::now() - it->CreatedAt > kRecentSignIn)
      co_return errors::Fail(rerr::ErrRecentSignInRequired);
    co_return errors::Result<void>{};
  }
  const auto& limits = auth_.Limits();
  // Asked before the password is compared, so a locked-out caller learns nothing about whether it
  // was right. The limits are keyed by the stored address and the client's IP, not by anything
  // typed in this request.
  auto refused = co_await limits.BeginLogin(customer.Email, caller.Client.IP);
  if (!refused) co_return errors::Fail(DatabaseError(refused.error()));
  if (*refused) {
    // `refusal` may be null for a caller that needs only the error; otherwise it is filled before
    // the error is returned.
    if (refusal != nullptr) *refusal = **refused;
    co_await auth_.Audit(authEvent::kSignInLocked, customer.ID, caller.Client, "current_password");
    co_return errors::Fail(*(*refused)->Err);
  }
  // The comparison is handed to the blocking pool because password hashing is slow by design.
  // `hash` is a local that lives in the coroutine's frame until the result is back.
  const std::string hash = customer.Password;
  const bool matches =
      co_await async::Blocking([&hash, password] { return ComparePassword(hash, password).has_value(); });
  // Reached for a right and a wrong password alike, so an attempt BeginLogin admitted is reported
  // with its outcome. A new early return between the two calls would leave it unreported.
  co_await limits.EndLogin(customer.Email, caller.Client.IP, !matches, matches);
  if (!matches) {
    co_await auth_.Audit(authEvent::kSignInFailed, customer.ID, caller.Client, "current_password");
    co_return errors::Fail(rerr::ErrWrongCurrentPassword);
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountService::ChangePassword(const AccountCaller& caller,
                                                                 const PasswordChange& change,
                                                                 std::optional<GuessRefusal>* refusal) const {
  auto customer = co_await auth_.GetUserByID(caller.CustomerID);
  if (!customer) co_return errors::Fail(customer.error());
  // Must precede Prove, which would otherwise accept a recent session for an account without a
  // password and let this call go on.
  if (customer->Password.empty()) co_return errors::Fail(rerr::ErrNoPasswordSet);
  if (auto ok = co_await Prove(*customer, caller, change.CurrentPassword, refusal); !ok)
    co_return errors::Fail(ok.error());
  // The new password is judged only after the proof, so a request wrong in both respects gets the
  // error about the current one, and the failed guess is counted.
  if (change.NewPassword != change.ConfirmPassword) co_return errors::Fail(rerr::ErrPasswordsDoNotMatch);
  if (auto ok = CheckNewPassword(change.NewPassword); !ok) co_return errors::Fail(ok.error());

  const std::string& plain = change.NewPassword;
  auto hash = co_await async::Blocking([&plain] { return HashPassword(plain); });
  if (!hash) co_return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  // Only over the hash that was checked: a reset that committed meanwhile wins.
  auto changed = co_await auth_.Customers().ChangePassword(customer->ID, customer->Password, *hash);
  if (!changed) co_return errors::Fail(errors::Wrapf(changed.error(), "failed to update password"));
  // The query worked but matched no row: the stored hash is no longer the one Prove compared, so
  // the password given as current is out of date.
  if (!*changed) co_return errors::Fail(rerr::ErrWrongCurrentPassword);

  // The new password is in force from here on. Ending the other sessions and sending the mail are
  // attempted, but their failure is not returned, as an error would suggest that the old password
  // still holds.
  co_await auth_.Audit(authEvent::kPasswordChanged, customer->ID, caller.Client);
  (void)co_await auth_.EndOtherSessions(customer->ID, caller.SessionID, caller.Client);
  (void)co_await auth_.Email().SendPasswordChangedEmail(customer->Email, MailLang(*customer));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountService::RequestEmailChange(const AccountCaller& caller,
                                                                     std::string_view rawEmail, const OwnerProof& proof,
                                                                     std::optional<GuessRefusal>* refusal) const {
  // The normal form is used throughout: for the comparison with the current address, the search
  // for another holder, the stored value and the mail.
  const std::string email = NormalEmail(rawEmail);
  if (email.empty()) co_return errors::Fail(rerr::ErrEmailRequired);
  if (auto ok = CheckMailableEmail(email); !ok) co_return errors::Fail(ok.error());
  auto customer = co_await auth_.GetUserByID(caller.CustomerID);
  if (!customer) co_return errors::Fail(customer.error());
  if (auto ok = co_await Prove(*customer, caller, proof.CurrentPassword, refusal); !ok)
    co_return errors::Fail(ok.error());
  // After the proof, so that only the owner learns whether an address is taken.
  if (email == customer->Email) co_return errors::Fail(rerr::ErrEmailExists);
  // Here success is the refusal: a row found, even a deleted customer's, means the address is
  // taken. ErrNoRows is the answer that lets the request go on, and any other error is a database
  // failure.
  if (auto taken = co_await auth_.Customers().FirstByEmailEvenDeleted(email); taken) {
    co_return errors::Fail(rerr::ErrEmailExists);
  } else if (!errors::Is(taken.error(), sql::ErrNoRows)) {
    co_return errors::Fail(DatabaseError(taken.error()));
  }

  auto token = generateVerificationToken();
  if (!token) co_return errors::Fail(errors::Wrapf(token.error(), "failed to generate email change token"));
  // Only the digest is stored, while the token itself goes out in the mail. The current address
  // stays in use until ConfirmEmailChange is called with that token.
  auto stored = co_await auth_.Customers().StoreEmailChange(customer->ID, email, hashToken(*token),
                                                            Clock::now() + kEmailChangeLifetime);
  if (!stored) co_return errors::Fail(errors::Wrapf(stored.error(), "failed to save email change"));
  if (!*stored) co_return errors::Fail(rerr::ErrUserNotFound);

  co_await auth_.Audit(authEvent::kEmailChangeRequested, customer->ID, caller.Client);
  const std::string_view lang = MailLang(*customer);
  (void)co_await auth_.Email().SendEmailChangeEmail(email, *token, auth_.App().BaseURL, lang);
  (void)co_await auth_.Email().SendEmailChangeNotice(customer->Email, lang);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountService::ConfirmEmailChange(std::string_view token,
                                                                     const ClientInfo& client) const {
  // The token alone names the customer here; no session is asked for, so the link also works in a
  // browser that is not signed in.
  if (token.empty()) co_return errors::Fail(rerr::ErrInvalidEmailChangeToken);
  const std::string digest = hashToken(token);
  auto customer = co_await auth_.Customers().FirstByEmailChangeToken(digest);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidEmailChangeToken);
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  const auto now = Clock::now();
  // A link requested at 09:00 is refused from 09:00 the next day, that instant included. A record
  // without an expiry is treated as expired.
  if (!customer->EmailChangeExpires || *customer->EmailChangeExpires <= now)
    co_return errors::Fail(rerr::ErrEmailChangeTokenExpired);
  // The unique index decides between two accounts confirming one address.
  auto switched = co_await auth_.Customers().ConfirmEmailChange(customer->ID, digest, now);
  if (!switched) {
    if (errors::Is(switched.error(), sql::ErrDuplicateKey)) co_return errors::Fail(rerr::ErrEmailExists);
    co_return errors::Fail(errors::Wrapf(switched.error(), "failed to update email"));
  }
  // The digest is passed to the write as well as to the read, so of two requests using the same
  // link at once, the one that comes too late gets false here and the answer for an unknown token.
  if (!*switched) co_return errors::Fail(rerr::ErrInvalidEmailChangeToken);
  co_await auth_.Audit(authEvent::kEmailChanged, customer->ID, client);
  // There is no calling session to spare, unlike in ChangePassword, so all of them end.
  co_await auth_.RevokeAllRefreshTokens(customer->ID);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountService::DeleteAccount(const AccountCaller& caller, const OwnerProof& proof,
                                                                std::optional<GuessRefusal>* refusal) const {
  auto customer = co_await auth_.GetUserByID(caller.CustomerID);
  if (!customer) co_return errors::Fail(customer.error());
  if (auto ok = co_await Prove(*customer, caller, proof.CurrentPassword, refusal); !ok)
    co_return errors::Fail(ok.error());
  // May run more than once, so it carries nothing over from one attempt to the next; each run of
  // DeleteIn draws its own guard token and reads the administrators afresh. The captured customer
  // outlives the attempts because the transaction is awaited below.
  auto attempt = [&](sql::AsyncQueryer& tx) { return DeleteIn(tx, customer->ID); };
  if (auto deleted = co_await db::InTransaction(db_, attempt, DatabaseError); !deleted)
    co_return errors::Fail(deleted.error());
  // The trail keeps the id, never the client's address.
  const ClientInfo noClient;
  // Written after the transaction, so ScrubEvents has not passed over this row; the empty client
  // is what keeps the address out of it.
  co_await auth_.Audit(authEvent::kAccountDeleted, customer->ID, noClient);
  co_return errors::Result<void>{};
}

// Four reads one after another, not a single snapshot, so a change made between them may show in
// the later parts only. The first failure ends the export, and a partial copy is never returned.
async::Task<errors::Result<AccountExport>> AccountService::Export(std::uint64_t customerID) const {
  auto customer = co_await auth_.GetUserByID(customerID);
  if (!customer) co_return errors::Fail(customer.error());
  auto repos = co_await account_.GrantedRepositoryNames(customerID);
  if (!repos) co_return errors::Fail(DatabaseError(repos.error()));
  auto sessions = co_await auth_.ListSessions(customerID);
  if (!sessions) co_return errors::Fail(sessions.error());
  auto events = co_await account_.EventsOf(customerID);
  if (!events) co_return errors::Fail(DatabaseError(events.error()));
  // Designated initialisers must follow the order in which AccountExport declares its members.
  co_return AccountExport{.Profile = std::move(*customer),
                          .Repositories = std::move(*repos),
                          .Sessions = std::move(*sessions),
                          .Events = std::move(*events)};
}

}  // namespace service::authService
