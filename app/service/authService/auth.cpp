#include "service/authService/auth.h"

#include "repository/totp_repo.h"

#include "db/transaction.h"
#include "model/stored_user_agent.h"
#include "service/authService/account_fields.h"
#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/telemetry/telemetry.h"

#include <async/blocking.h>
#include <sql/errors.h>

#include <chrono>
#include <optional>
#include <utility>

namespace service::authService {

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kVerificationLifetime = std::chrono::hours(24);
constexpr auto kResetLifetime = std::chrono::hours(1);
// As long as kResetLifetime, so the earlier link has run out by about the time another request is
// accepted.
constexpr auto kResetRequestInterval = std::chrono::hours(1);
constexpr std::string_view kDefaultLang = "en";

std::string_view OrDefaultLang(std::string_view lang) { return IsLangTag(lang) ? lang : kDefaultLang; }

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

}  // namespace

AuthService::AuthService(const db::RepoHandle& db, const config::AuthConfig& auth, const config::AppConfig& app,
                         emailService::EmailService email)
    : db_(db),
      customers_(db),
      refreshTokens_(db),
      sessions_(db),
      limits_(db, auth),
      events_(db),
      auth_(&auth),
      app_(&app),
      email_(std::move(email)) {}

AuthService NewAuthService() {
  const auto& cfg = config::Get();
  return AuthService(db::RepoHandle{}, cfg.Auth, cfg.App, emailService::NewEmailService());
}

// ---- Tokens ----------------------------------------------------------------------------------

errors::Result<std::string> AuthService::generateAccessToken(const model::Customer& customer,
                                                             std::uint64_t sessionID) const {
  // Both times are whole seconds and expiry counts from the floored one: issued at 12:00:00.9 with
  // a JWTExpiration of 900, the token ends at 12:15:00.
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // Role and names are a snapshot taken at issue. Authenticate loads the customer anew by UserID
  // and SessionID, so those two are the claims it works from.
  JWTClaims claims{
      .UserID = customer.ID,
      .Email = customer.Email,
      .Username = customer.Email,
      .Role = customer.Role,
      .FirstName = customer.FirstName,
      .LastName = customer.LastName,
      .SessionID = sessionID,
      .Registered = {},
  };
  claims.Registered.ExpiresAt = now + std::chrono::seconds(auth_->JWTExpiration);
  claims.Registered.IssuedAt = now;
  return SignToken(claims, auth_->JWTSecret);
}

// Judges the token by the secret and the clock, without the database. Whether its session still
// exists is for Authenticate to find out from the claims.
errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view tokenString) const {
  return ParseToken(tokenString, auth_->JWTSecret, Clock::now());
}

namespace {

errors::Error StoreFailure(const errors::Error& cause) { return errors::Wrapf(cause, "failed to store refresh token"); }

// A new refresh token of the session, stored through `tokens`; the raw text goes to the client.
struct StoredToken {
  std::string Raw;
  std::uint64_t ID = 0;
};
async::Task<errors::Result<StoredToken>> StoreNewToken(const repository::RefreshTokenRepo& tokens,
                                                       std::uint64_t customerID, std::uint64_t sessionID,
                                                       Clock::time_point expires) {
  auto raw = RandomToken();
  if (!raw) co_return errors::Fail(raw.error());
  model::RefreshToken row{
      .ID = 0,
      .CustomerID = customerID,
      .TokenHash = hashToken(*raw),
      .ExpiresAt = expires,
      .CreatedAt = {},
      .SessionID = sessionID,
      .RotatedAt = std::nullopt,
      .Superseded = false,
  };
  if (auto stored = co_await tokens.Create(row); !stored) {
    if (errors::Is(stored.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidToken);
    co_return errors::Fail(StoreFailure(stored.error()));
  }
  co_return StoredToken{.Raw = std::move(*raw), .ID = row.ID};
}

}  // namespace

async::Task<errors::Result<std::string>> AuthService::createRefreshToken(std::uint64_t customerID,
                                                                         std::uint64_t sessionID) const {
  auto stored = co_await StoreNewToken(refreshTokens_, customerID, sessionID,
                                       Clock::now() + std::chrono::seconds(auth_->RefreshExpiration));
  if (!stored) co_return errors::Fail(stored.error());
  co_return std::move(stored->Raw);
}

namespace {

// Joins two results that were computed beforehand, so a failed access token is reported even
// though a refresh token may already be stored. Clearing up after a failure is left to the caller.
errors::Result<SignInResult> PairFor(const model::Customer& customer, std::uint64_t sessionID,
                                     errors::Result<std::string> access, errors::Result<std::string> refresh,
                                     std::int64_t expiresIn) {
  if (!access) return errors::Fail(errors::Wrapf(access.error(), "failed to generate access token"));
  if (!refresh) {
    // Passed on without wrapping, so that callers see the same refusal that createRefreshToken
    // gave.
    if (errors::Is(refresh.error(), rerr::ErrInvalidToken)) return errors::Fail(refresh.error());
    return errors::Fail(errors::Wrapf(refresh.error(), "failed to create refresh token"));
  }
  return SignInResult{
      .Response =
          model::AuthResponse{
              .AccessToken = std::move(*access),
              .TokenType = "Bearer",
              .ExpiresIn = expiresIn,
              .User = customer.ToSession(),
          },
      .RefreshToken = std::move(*refresh),
      .SessionID = sessionID,
  };
}

}  // namespace

async::Task<errors::Result<SignInResult>> AuthService::SignIn(const model::Customer& customer,
                                                              const ClientInfo& client) const {
  const auto now = Clock::now();
  // Housekeeping on the customer's own rows, through the customer index.
  (void)co_await refreshTokens_.DeleteExpiredOfCustomer(customer.ID, now);
  (void)co_await sessions_.DeleteExpiredOfCustomer(customer.ID, now);

  model::AuthSession session{
      .ID = 0,
      .CustomerID = customer.ID,
      .CreatedAt = {},
      .LastUsedAt = {},
      .ExpiresAt = now + std::chrono::seconds(auth_->RefreshExpiration),
      .UserAgent = model::StoredUserAgent(client.UserAgent),
      .IP = client.IP,
  };
  if (auto created = co_await sessions_.Create(session); !created) {
    co_return errors::Fail(errors::Wrapf(created.error(), "failed to create session"));
  }
  auto refresh = co_await createRefreshToken(customer.ID, session.ID);
  auto pair = PairFor(customer, session.ID, generateAccessToken(customer, session.ID), std::move(refresh),
                      auth_->JWTExpiration);
  // No session without a way to use it.
  if (!pair) (void)co_await CloseSession(session.ID, customer.ID);
  co_return pair;
}

namespace {

// The presented token was marked by another request while this one waited for the session.
const errors::Error kRotatedMeanwhile = errors::Error::New("refresh token rotated meanwhile");

// One rotation in the session, in one transaction under the session row's lock, so that the
// rotations of a session follow each other: the presented token is marked used, the new token is
// stored and every other token of the session stops being live. A replay reads the mark only once
// the whole rotation has committed, so it never ends the session under a rotation still issuing
// its token. For `replayed`, a rotated token presented again within the reuse interval, only while
// at most one token was issued in the session since it was rotated (the one of that rotation): a
// client that lost the reply gets a token once, and a flood of replays multiplies nothing.
// ErrInvalidToken when the session has ended or the replay had its token, kRotatedMeanwhile when
// `presented` lost the mark to another request.
async::Task<errors::Result<std::string>> RotateIn(sql::AsyncQueryer& tx, std::uint64_t customerID,
                                                  std::uint64_t sessionID, Clock::time_point expires,
                                                  const model::RefreshToken* presented,
                                                  const model::RefreshToken* replayed) {
  auto live = co_await repository::SessionRepo(tx).Lock(sessionID, customerID);
  if (!live) co_return errors::Fail(StoreFailure(live.error()));
  if (!*live) co_return errors::Fail(rerr::ErrInvalidToken);
  const repository::RefreshTokenRepo tokens(tx);
  // Before the new row is made, so that its creation is never earlier than the others' rotation.
  const auto at = Clock::now();
  if (presented != nullptr) {
    // Of requests racing with one token only the one that marks it rotates; the others wait here
    // for the session and then find it marked.
    auto marked = co_await tokens.MarkRotated(presented->ID, at);
    if (!marked) co_return errors::Fail(StoreFailure(marked.error()));
    if (!*marked) {
      // On a Galera node a transaction aborted without a word changes nothing: the row then shows
      // no mark of anyone, and the attempt is made again.
      auto seen = co_await tokens.FirstByHash(presented->TokenHash);
      if (seen && (!seen->RotatedAt || seen->Superseded)) co_return errors::Fail(sql::ErrRolledBack);
      co_return errors::Fail(kRotatedMeanwhile);
    }
  }
  if (replayed != nullptr) {
    auto issued = co_await tokens.CountCreatedInSessionSince(sessionID, replayed->ID, *replayed->RotatedAt);
    if (!issued) co_return errors::Fail(StoreFailure(issued.error()));
    if (*issued > 1) co_return errors::Fail(rerr::ErrInvalidToken);
  }
  auto stored = co_await StoreNewToken(tokens, customerID, sessionID, expires);
  if (!stored) co_return errors::Fail(stored.error());
  if (auto others = co_await tokens.RotateOthersInSession(sessionID, stored->ID, at); !others)
    co_return errors::Fail(StoreFailure(others.error()));
  co_return std::move(stored->Raw);
}

}  // namespace

async::Task<errors::Result<SignInResult>> AuthService::IssueInSession(const model::Customer& customer,
                                                                      std::uint64_t sessionID, const ClientInfo& client,
                                                                      const model::RefreshToken* presented,
                                                                      const model::RefreshToken* replayed) const {
  // Signed first: a failure here leaves the presented token unused.
  auto access = generateAccessToken(customer, sessionID);
  if (!access) co_return errors::Fail(errors::Wrapf(access.error(), "failed to generate access token"));
  const auto expires = Clock::now() + std::chrono::seconds(auth_->RefreshExpiration);
  auto attempt = [&](sql::AsyncQueryer& tx) {
    return RotateIn(tx, customer.ID, sessionID, expires, presented, replayed);
  };
  auto refresh = co_await db::InTransaction(db_, attempt, StoreFailure);
  if (!refresh && errors::Is(refresh.error(), kRotatedMeanwhile)) co_return errors::Fail(refresh.error());
  auto pair = PairFor(customer, sessionID, std::move(access), std::move(refresh), auth_->JWTExpiration);
  if (!pair) co_return pair;
  const auto now = Clock::now();
  const std::string agent = model::StoredUserAgent(client.UserAgent);
  (void)co_await sessions_.Touch(sessionID, now, now + std::chrono::seconds(auth_->RefreshExpiration), client.IP,
                                 agent);
  co_return pair;
}

namespace {

// A session ends with its tokens in one transaction, so that no crash leaves a token whose session
// is gone. The row goes first: a rotation racing with the end then finds no session and stores no
// token (RefreshTokenRepo::Create). `onlyIfFound` keeps the tokens when no row of the customer went.
async::Task<errors::Result<std::uint64_t>> EndSessionIn(sql::AsyncQueryer& tx, std::uint64_t sessionID,
                                                        std::uint64_t customerID, bool onlyIfFound) {
  auto gone = co_await repository::SessionRepo(tx).Delete(sessionID, customerID);
  if (!gone) co_return errors::Fail(gone.error());
  if (*gone == 0 && onlyIfFound) co_return 0;
  if (auto tokens = co_await repository::RefreshTokenRepo(tx).DeleteBySession(sessionID); !tokens)
    co_return errors::Fail(tokens.error());
  co_return *gone;
}

async::Task<errors::Result<std::vector<std::uint64_t>>> EndOthersIn(sql::AsyncQueryer& tx, std::uint64_t customerID,
                                                                    std::uint64_t keep) {
  auto ended = co_await repository::SessionRepo(tx).DeleteOthers(customerID, keep);
  if (!ended) co_return errors::Fail(ended.error());
  const repository::RefreshTokenRepo tokens(tx);
  for (const std::uint64_t id : *ended) {
    if (auto gone = co_await tokens.DeleteBySession(id); !gone) co_return errors::Fail(gone.error());
  }
  co_return ended;
}

async::Task<errors::Result<std::uint64_t>> EndAllIn(sql::AsyncQueryer& tx, std::uint64_t customerID) {
  auto ended = co_await repository::SessionRepo(tx).DeleteByCustomer(customerID);
  if (!ended) co_return errors::Fail(ended.error());
  if (auto gone = co_await repository::RefreshTokenRepo(tx).DeleteByCustomer(customerID); !gone)
    co_return errors::Fail(gone.error());
  co_return ended;
}

}  // namespace

async::Task<errors::Result<void>> AuthService::CloseSession(std::uint64_t sessionID, std::uint64_t customerID) const {
  auto attempt = [&](sql::AsyncQueryer& tx) { return EndSessionIn(tx, sessionID, customerID, false); };
  if (auto ended = co_await db::InTransaction(db_, attempt); !ended)
    co_return errors::Fail(DatabaseError(ended.error()));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<model::Customer>> AuthService::RefreshingCustomer(std::uint64_t customerID) const {
  // A failed lookup is a refusal only when the customer is really gone: a database failure must
  // not sign the browser out (the handler clears its cookies on refusals only).
  auto customer = co_await GetUserByID(customerID);
  if (!customer) co_return errors::Fail(customer.error());
  // Inactive is reported before unverified. Both refusals leave the presented token unmarked,
  // because RefreshToken calls this before it uses the token up.
  if (!customer->IsActive) co_return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) co_return errors::Fail(rerr::ErrEmailNotVerified);
  co_return customer;
}

async::Task<errors::Result<SignInResult>> AuthService::RefreshToken(std::string_view rawRefreshToken,
                                                                    const ClientInfo& client) const {
  const std::string hash = hashToken(rawRefreshToken);
  auto row = co_await refreshTokens_.FirstByHash(hash);
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidToken);
    co_return errors::Fail(DatabaseError(row.error()));
  }
  const auto now = Clock::now();
  if (row->ExpiresAt < now) {
    (void)co_await refreshTokens_.DeleteByID(row->ID);
    co_return errors::Fail(rerr::ErrTokenExpired);
  }
  // A superseded token was never presented: another tab's branch of the session, rotated as usual.
  if (row->RotatedAt && !row->Superseded) co_return co_await Replayed(*row, client);

  auto customer = co_await RefreshingCustomer(row->CustomerID);
  if (!customer) co_return errors::Fail(customer.error());

  if (row->SessionID == 0) {
    // A token from before sessions: used up by its deletion, and the browser gets a session.
    auto removed = co_await refreshTokens_.DeleteByID(row->ID);
    if (!removed) co_return errors::Fail(DatabaseError(removed.error()));
    if (*removed == 0) co_return errors::Fail(rerr::ErrInvalidToken);
    co_return co_await SignIn(*customer, client);
  }

  // Marking the row, in the rotation's transaction, is what uses the token up: of requests racing
  // with the same token only the one that marked it rotates; the others are replays, answered as
  // such once the rotation is whole.
  auto issued = co_await IssueInSession(*customer, row->SessionID, client, &*row);
  if (issued || !errors::Is(issued.error(), kRotatedMeanwhile)) co_return issued;
  auto again = co_await refreshTokens_.FirstByHash(hash);
  if (!again) {
    if (errors::Is(again.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidToken);
    co_return errors::Fail(DatabaseError(again.error()));
  }
  if (!again->RotatedAt || again->Superseded)
    co_return errors::Fail(DatabaseError(errors::Error::New("refresh token not marked")));
  co_return co_await Replayed(*again, client);
}

async::Task<errors::Result<SignInResult>> AuthService::Replayed(const model::RefreshToken& row,
                                                                const ClientInfo& client) const {
  const auto grace = std::chrono::duration_cast<Clock::duration>(auth_->RefreshReuseInterval);
  // Every replay counts against the client's limit on requests; within the interval one beyond it
  // is refused before any work, after it the session ends all the same.
  auto counted = co_await limits_.CountRequest("refresh_replay", client.IP);
  if (row.SessionID != 0 && Clock::now() - *row.RotatedAt < grace) {
    if (!counted) co_return errors::Fail(DatabaseError(counted.error()));
    if (*counted) co_return errors::Fail(*(*counted)->Err);
    auto customer = co_await RefreshingCustomer(row.CustomerID);
    if (!customer) co_return errors::Fail(customer.error());
    co_return co_await IssueInSession(*customer, row.SessionID, client, nullptr, &row);
  }
  // A rotated token presented again after the grace was copied: whoever holds the session's
  // newest token may be the thief, so the whole session ends.
  if (row.SessionID != 0) {
    if (auto ended = co_await CloseSession(row.SessionID, row.CustomerID); !ended)
      co_return errors::Fail(ended.error());
    co_await Audit(authEvent::kRefreshReuseDetected, row.CustomerID, client);
  }
  co_return errors::Fail(rerr::ErrInvalidToken);
}

// Returns no result: an unknown token and a failed lookup both end quietly, so a sign-out does not
// fail because of them.
async::Task<void> AuthService::RevokeRefreshToken(std::string_view rawRefreshToken, const ClientInfo& client) const {
  if (rawRefreshToken.empty()) co_return;
  const std::string hash = hashToken(rawRefreshToken);
  auto row = co_await refreshTokens_.FirstByHash(hash);
  if (!row) co_return;
  if (row->SessionID != 0) {
    // The entry is written when closing met no database error, even if another request had removed
    // the session row already.
    if (co_await CloseSession(row->SessionID, row->CustomerID))
      co_await Audit(authEvent::kSessionEnded, row->CustomerID, client, "logout");
  } else {
    (void)co_await refreshTokens_.DeleteByHash(hash);
  }
}

async::Task<void> AuthService::RevokeAllRefreshTokens(std::uint64_t customerID) const {
  auto attempt = [&](sql::AsyncQueryer& tx) { return EndAllIn(tx, customerID); };
  auto ended = co_await db::InTransaction(db_, attempt);
  const ClientInfo noClient;
  if (ended && *ended > 0) co_await Audit(authEvent::kSessionEnded, customerID, noClient, "all");
}

async::Task<void> AuthService::Audit(std::string_view event, std::uint64_t customerID, const ClientInfo& client,
                                     std::string_view detail) const {
  utils::telemetry::CountAuthEvent(event);
  const repository::AuthEvent e{
      .Event = event, .CustomerID = customerID, .Detail = detail, .IP = client.IP, .UserAgent = client.UserAgent};
  (void)co_await events_.Record(e);
}

// ---- Sessions ---------------------------------------------------------------------------------

async::Task<errors::Result<model::Customer>> AuthService::Authenticate(const JWTClaims& claims) const {
  // Tokens from before sessions carry none; their browsers refresh into one.
  if (claims.SessionID == 0) co_return errors::Fail(rerr::ErrInvalidToken);
  // One lookup brings the customer as stored now and whether the session is live, so a role
  // changed since the token was issued takes effect without a new token.
  auto found = co_await customers_.ByIDWithSession(claims.UserID, claims.SessionID, Clock::now());
  if (!found) {
    if (errors::Is(found.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrUserNotFound);
    co_return errors::Fail(DatabaseError(found.error()));
  }
  // The customer exists but the session has ended or expired. This is what cuts off an access
  // token before its own expiry.
  if (!found->second) co_return errors::Fail(rerr::ErrInvalidToken);
  co_return std::move(found->first);
}

async::Task<errors::Result<std::vector<model::AuthSession>>> AuthService::ListSessions(std::uint64_t customerID) const {
  auto sessions = co_await sessions_.ListLive(customerID, Clock::now());
  if (!sessions) co_return errors::Fail(DatabaseError(sessions.error()));
  co_return sessions;
}

async::Task<errors::Result<void>> AuthService::EndSession(std::uint64_t customerID, std::uint64_t sessionID,
                                                          const ClientInfo& client) const {
  auto attempt = [&](sql::AsyncQueryer& tx) { return EndSessionIn(tx, sessionID, customerID, true); };
  auto gone = co_await db::InTransaction(db_, attempt);
  if (!gone) co_return errors::Fail(DatabaseError(gone.error()));
  if (*gone == 0) co_return errors::Fail(rerr::ErrSessionNotFound);
  co_await Audit(authEvent::kSessionEnded, customerID, client, "ended");
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::size_t>> AuthService::EndOtherSessions(std::uint64_t customerID, std::uint64_t current,
                                                                       const ClientInfo& client) const {
  auto attempt = [&](sql::AsyncQueryer& tx) { return EndOthersIn(tx, customerID, current); };
  auto ended = co_await db::InTransaction(db_, attempt);
  if (!ended) co_return errors::Fail(DatabaseError(ended.error()));
  for (std::size_t i = 0; i < ended->size(); ++i)
    co_await Audit(authEvent::kSessionEnded, customerID, client, "revoke_others");
  co_return ended->size();
}

// ---- Local account flows ---------------------------------------------------------------------

namespace {

// An address held by a registration that nobody confirmed in time is free for a new one.
bool AbandonedRegistration(const model::Customer& c, Clock::time_point now) {
  // A row without an expiry does not count as abandoned, and a deleted customer keeps the address
  // taken. Registered on Monday at 10:00 and not confirmed, an address is free again once Tuesday
  // 10:00 has passed.
  return !c.DeletedAt && c.Provider == model::kProviderLocal && !c.EmailVerified && c.EmailVerificationExpires &&
         *c.EmailVerificationExpires < now;
}

}  // namespace

async::Task<errors::Result<void>> AuthService::Register(const model::RegisterRequest& raw) const {
  model::RegisterRequest request = raw;
  request.Email = NormalEmail(raw.Email);
  if (request.Email.empty()) co_return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = CheckRegistration(request); !ok) co_return errors::Fail(ok.error());

  // Any failed lookup counts as a free address; the unique index has the last word.
  std::optional<model::Customer> abandoned;
  if (auto existing = co_await customers_.FirstByEmailEvenDeleted(request.Email)) {
    if (!AbandonedRegistration(*existing, Clock::now())) co_return errors::Fail(rerr::ErrEmailExists);
    abandoned = std::move(*existing);
  }
  if (request.Password != request.ConfirmPassword) co_return errors::Fail(rerr::ErrPasswordsDoNotMatch);
  if (auto ok = CheckNewPassword(request.Password); !ok) co_return errors::Fail(ok.error());

  auto hash = co_await async::Blocking([&request] { return HashPassword(request.Password); });
  if (!hash) co_return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  auto token = generateVerificationToken();
  if (!token) co_return errors::Fail(errors::Wrapf(token.error(), "failed to generate verification token"));

  model::Customer customer;
  customer.Email = request.Email;
  customer.Password = std::move(*hash);
  customer.FirstName = request.FirstName;
  customer.LastName = request.LastName;
  customer.Role = model::kRoleUser;
  customer.Provider = model::kProviderLocal;
  // Only the digest is kept: the raw token exists in the mailed link alone.
  customer.EmailVerificationToken = hashToken(*token);
  customer.EmailVerificationExpires = Clock::now() + kVerificationLifetime;
  customer.Lang = KnownLangOrEmpty(request.Lang);
  if (abandoned) {
    customer.ID = abandoned->ID;
    auto replaced = co_await customers_.ReplaceUnverified(customer, abandoned->EmailVerificationToken);
    if (!replaced) co_return errors::Fail(errors::Wrapf(replaced.error(), "failed to create user"));
    // Another registration of the address came first.
    if (!*replaced) co_return errors::Fail(rerr::ErrEmailExists);
  } else if (auto created = co_await customers_.Create(customer); !created) {
    if (errors::Is(created.error(), sql::ErrDuplicateKey)) co_return errors::Fail(rerr::ErrEmailExists);
    co_return errors::Fail(errors::Wrapf(created.error(), "failed to create user"));
  }

  (void)co_await email_.SendVerificationEmail(customer.Email, *token, app_->BaseURL, OrDefaultLang(request.Lang));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<SignInResult>> AuthService::CompleteRegistration(
    const model::CompleteRegistrationRequest& request, const ClientInfo& client) const {
  if (request.Token.empty()) co_return errors::Fail(rerr::ErrInvalidVerificationToken);
  const std::string digest = hashToken(request.Token);
  auto customer = co_await customers_.FirstByEmailVerificationToken(digest);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidVerificationToken);
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  // Tested before the token is consumed, so an expired link leaves the row as it is, for Register
  // to recognise as abandoned.
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < Clock::now()) {
    co_return errors::Fail(rerr::ErrVerificationTokenExpired);
  }

  // Of two uses of one link only the one that still finds the digest in the row goes on.
  auto consumed = co_await customers_.ConsumeVerificationToken(customer->ID, digest);
  if (!consumed) co_return errors::Fail(errors::Wrapf(consumed.error(), "failed to update user"));
  if (!*consumed) co_return errors::Fail(rerr::ErrInvalidVerificationToken);
  // Brings the loaded customer into line with the row just updated, because the sign-in response
  // below is built from it.
  customer->EmailVerified = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();

  (void)co_await email_.SendNewUserAdminNotification(customer->Email, customer->FullName(), app_->BaseURL);
  // The address is proven, but a deactivated account stays closed.
  if (!customer->IsActive) co_return errors::Fail(rerr::ErrUserInactive);
  // If this fails, the address stays verified and the link stays used up; the customer can still
  // log in with the password.
  auto signedIn = co_await SignIn(*customer, client);
  if (signedIn) co_await Audit(authEvent::kSignInSucceeded, customer->ID, client, "registration");
  co_return signedIn;
}

async::Task<errors::Result<SignInResult>> AuthService::Login(const model::LoginRequest& request,
                                                             const ClientInfo& client) const {
  const std::string email = NormalEmail(request.Email);
  if (email.empty()) co_return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = CheckEmail(email); !ok) co_return errors::Fail(ok.error());
  auto customer = co_await customers_.FirstByEmail(email);
  if (!customer) {
    if (!errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(DatabaseError(customer.error()));
    // As long as a real comparison, so that the time of the answer does not tell whether the
    // address has an account.
    co_await async::Blocking([&request] { CompareWithDummyHash(request.Password); });
    co_await Audit(authEvent::kSignInFailed, 0, client, "unknown");
    co_return errors::Fail(rerr::ErrInvalidCredentials);
  }
  // The reason a log-in with an account fails, audited.
  std::optional<std::pair<errors::Error, std::string_view>> failure;
  if (customer->Password.empty()) {
    co_await async::Blocking([&request] { CompareWithDummyHash(request.Password); });
    failure.emplace(rerr::ErrInvalidCredentials, "no_password");
  } else {
    // The password first: without it nobody learns whether the account is active or verified.
    const bool matches =
        co_await async::Blocking([&] { return ComparePassword(customer->Password, request.Password).has_value(); });
    if (!matches) {
      failure.emplace(rerr::ErrInvalidCredentials, "password");
    } else if (!customer->IsActive) {
      failure.emplace(rerr::ErrUserInactive, "inactive");
    } else if (!customer->EmailVerified) {
      failure.emplace(rerr::ErrEmailNotVerified, "unverified");
    }
  }
  if (failure) {
    co_await Audit(authEvent::kSignInFailed, customer->ID, client, failure->second);
    co_return errors::Fail(failure->first);
  }

  // The password was right; an account with two-factor sign-in gets its second step instead.
  auto second = co_await SecondStep(customer->ID);
  if (!second) co_return errors::Fail(second.error());
  if (*second) {
    co_await Audit(authEvent::kSecondStepRequired, customer->ID, client, "password");
    SignInResult pending;
    pending.MfaToken = std::move(**second);
    co_return pending;
  }

  auto signedIn = co_await SignIn(*customer, client);
  // A session that ended before its first token was stored was ended by a reset or a
  // deactivation of this customer; the second look below tells which.
  if (!signedIn && !errors::Is(signedIn.error(), rerr::ErrInvalidToken)) co_return signedIn;
  // A reset, deactivation or deletion may have committed while the password was compared. The
  // session is stored before this second look, so a reset after it ends the session too.
  auto current = co_await customers_.ByID(customer->ID);
  if (!current || current->Password != customer->Password || !current->IsActive || !current->EmailVerified) {
    if (signedIn) (void)co_await CloseSession(signedIn->SessionID, customer->ID);
    if (!current && !errors::Is(current.error(), sql::ErrNoRows))
      co_return errors::Fail(DatabaseError(current.error()));
    if (current && current->Password == customer->Password && !current->IsActive) {
      co_return errors::Fail(rerr::ErrUserInactive);
    }
    co_return errors::Fail(rerr::ErrInvalidCredentials);
  }
  if (!signedIn) co_return signedIn;
  co_await customers_.RecordLogin(customer->ID, Clock::now());
  co_await Audit(authEvent::kSignInSucceeded, customer->ID, client, "password");
  co_return signedIn;
}

async::Task<errors::Result<void>> AuthService::RequestPasswordReset(std::string_view rawEmail,
                                                                    const ClientInfo& client) const {
  const std::string email = NormalEmail(rawEmail);
  if (email.empty()) co_return errors::Fail(rerr::ErrEmailRequired);
  if (auto ok = CheckMailableEmail(email); !ok) co_return errors::Fail(ok.error());
  auto customer = co_await customers_.FirstByEmail(email);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Result<void>{};
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  if (!customer->IsActive || !customer->EmailVerified || customer->Provider != model::kProviderLocal) {
    co_return errors::Result<void>{};
  }
  const auto now = Clock::now();
  if (customer->LastPasswordResetRequest && now - *customer->LastPasswordResetRequest < kResetRequestInterval) {
    co_return errors::Result<void>{};
  }

  auto token = generateVerificationToken();
  if (!token) co_return errors::Fail(errors::Wrapf(token.error(), "failed to generate reset token"));
  // The same conditions once more, in the statement: of two requests at once only one mails, and
  // an account changed meanwhile gets nothing.
  const std::string digest = hashToken(*token);
  auto stored =
      co_await customers_.StoreResetToken(customer->ID, digest, now + kResetLifetime, now, now - kResetRequestInterval);
  if (!stored) co_return errors::Fail(errors::Wrapf(stored.error(), "failed to save reset token"));
  if (!*stored) co_return errors::Result<void>{};

  co_await Audit(authEvent::kResetRequested, customer->ID, client);
  (void)co_await email_.SendPasswordResetEmail(customer->Email, *token, app_->BaseURL, OrDefaultLang(customer->Lang));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AuthService::ResetPassword(std::string_view token, std::string_view newPassword,
                                                             const ClientInfo& client) const {
  if (token.empty()) co_return errors::Fail(rerr::ErrInvalidResetToken);
  const std::string digest = hashToken(token);
  auto customer = co_await customers_.FirstByPasswordResetToken(digest);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrInvalidResetToken);
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < Clock::now()) {
    co_return errors::Fail(rerr::ErrResetTokenExpired);
  }
  if (auto ok = CheckNewPassword(newPassword); !ok) co_return errors::Fail(ok.error());

  auto hash = co_await async::Blocking([newPassword] { return HashPassword(newPassword); });
  if (!hash) co_return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  // Single use also when two requests bring the token at once: only one still finds it.
  auto consumed = co_await customers_.ConsumeResetToken(customer->ID, digest, *hash);
  if (!consumed) co_return errors::Fail(errors::Wrapf(consumed.error(), "failed to update password"));
  if (!*consumed) co_return errors::Fail(rerr::ErrInvalidResetToken);

  co_await Audit(authEvent::kResetCompleted, customer->ID, client);
  co_await RevokeAllRefreshTokens(customer->ID);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<model::Customer>> AuthService::GetUserByID(std::uint64_t id) const {
  auto customer = co_await customers_.ByID(id);
  if (!customer) {
    // Keeps a missing customer apart from a failed lookup; RefreshingCustomer relies on that
    // difference.
    if (errors::Is(customer.error(), sql::ErrNoRows)) co_return errors::Fail(rerr::ErrUserNotFound);
    co_return errors::Fail(DatabaseError(customer.error()));
  }
  co_return customer;
}

async::Task<errors::Result<std::optional<std::string>>> AuthService::SecondStep(std::uint64_t customerID) const {
  const repository::TotpRepo totp(db_);
  auto record = co_await totp.Find(customerID);
  if (!record) co_return errors::Fail(DatabaseError(record.error()));
  if (!*record || !(*record)->EnabledAt) co_return std::optional<std::string>{};
  auto token = RandomToken();
  if (!token) co_return errors::Fail(token.error());
  if (auto saved = co_await totp.SaveChallenge(hashToken(*token), customerID, Clock::now() + kSecondStepLifetime);
      !saved)
    co_return errors::Fail(DatabaseError(saved.error()));
  co_return std::optional<std::string>(std::move(*token));
}

}  // namespace service::authService
