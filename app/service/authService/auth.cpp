#include "service/authService/auth.h"

#include "model/stored_user_agent.h"
#include "service/authService/account_fields.h"
#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/telemetry/telemetry.h"

#include <async/run_sync.h>
#include <sql/errors.h>

#include <chrono>
#include <optional>
#include <utility>

namespace service::authService {

namespace rerr = utils::responseErrors;

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kVerificationLifetime = std::chrono::hours(24);
constexpr auto kResetLifetime = std::chrono::hours(1);
constexpr auto kResetRequestInterval = std::chrono::hours(1);
constexpr std::string_view kDefaultLang = "en";

std::string_view OrDefaultLang(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

}  // namespace

AuthService::AuthService(const std::shared_ptr<sql::Pool>& db, const config::AuthConfig& auth,
                         const config::AppConfig& app, emailService::EmailService email)
    : customers_(db),
      refreshTokens_(db),
      sessions_(db),
      limits_(db, auth),
      events_(db),
      auth_(&auth),
      app_(&app),
      email_(std::move(email)) {}

AuthService::AuthService(const config::AuthConfig& auth, const config::AppConfig& app, emailService::EmailService email)
    : limits_(auth), auth_(&auth), app_(&app), email_(std::move(email)) {}

AuthService NewAuthService() {
  const auto& cfg = config::Get();
  return AuthService(cfg.Auth, cfg.App, emailService::NewEmailService());
}

// ---- Tokens ----------------------------------------------------------------------------------

errors::Result<std::string> AuthService::generateAccessToken(const model::Customer& customer,
                                                             std::uint64_t sessionID) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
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

errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view tokenString) const {
  return ParseToken(tokenString, auth_->JWTSecret, Clock::now());
}

errors::Result<std::string> AuthService::createRefreshToken(std::uint64_t customerID, std::uint64_t sessionID) const {
  auto raw = RandomToken();
  if (!raw) return errors::Fail(raw.error());
  model::RefreshToken row{
      .ID = 0,
      .CustomerID = customerID,
      .TokenHash = hashToken(*raw),
      .ExpiresAt = Clock::now() + std::chrono::seconds(auth_->RefreshExpiration),
      .CreatedAt = {},
      .SessionID = sessionID,
      .RotatedAt = std::nullopt,
  };
  if (auto stored = async::RunSync(refreshTokens_.Create(row)); !stored) {
    if (errors::Is(stored.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(errors::Wrapf(stored.error(), "failed to store refresh token"));
  }
  return std::move(*raw);
}

namespace {

errors::Result<SignInResult> PairFor(const model::Customer& customer, std::uint64_t sessionID,
                                     errors::Result<std::string> access, errors::Result<std::string> refresh,
                                     std::int64_t expiresIn) {
  if (!access) return errors::Fail(errors::Wrapf(access.error(), "failed to generate access token"));
  if (!refresh) {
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

errors::Result<SignInResult> AuthService::SignIn(const model::Customer& customer, const ClientInfo& client) const {
  const auto now = Clock::now();
  // Housekeeping on the customer's own rows, through the customer index.
  (void)async::RunSync(refreshTokens_.DeleteExpiredOfCustomer(customer.ID, now));
  (void)async::RunSync(sessions_.DeleteExpiredOfCustomer(customer.ID, now));

  model::AuthSession session{
      .ID = 0,
      .CustomerID = customer.ID,
      .CreatedAt = {},
      .LastUsedAt = {},
      .ExpiresAt = now + std::chrono::seconds(auth_->RefreshExpiration),
      .UserAgent = StoredUserAgent(client.UserAgent),
      .IP = client.IP,
  };
  if (auto created = async::RunSync(sessions_.Create(session)); !created) {
    return errors::Fail(errors::Wrapf(created.error(), "failed to create session"));
  }
  auto pair = PairFor(customer, session.ID, generateAccessToken(customer, session.ID),
                      createRefreshToken(customer.ID, session.ID), auth_->JWTExpiration);
  // No session without a way to use it.
  if (!pair) (void)CloseSession(session.ID, customer.ID);
  return pair;
}

errors::Result<SignInResult> AuthService::IssueInSession(const model::Customer& customer, std::uint64_t sessionID,
                                                         const ClientInfo& client) const {
  auto pair = PairFor(customer, sessionID, generateAccessToken(customer, sessionID),
                      createRefreshToken(customer.ID, sessionID), auth_->JWTExpiration);
  if (!pair) return pair;
  const auto now = Clock::now();
  (void)async::RunSync(sessions_.Touch(sessionID, now, now + std::chrono::seconds(auth_->RefreshExpiration), client.IP,
                                       StoredUserAgent(client.UserAgent)));
  return pair;
}

errors::Result<void> AuthService::CloseSession(std::uint64_t sessionID, std::uint64_t customerID) const {
  if (auto gone = async::RunSync(sessions_.Delete(sessionID, customerID)); !gone)
    return errors::Fail(DatabaseError(gone.error()));
  if (auto gone = async::RunSync(refreshTokens_.DeleteBySession(sessionID)); !gone)
    return errors::Fail(DatabaseError(gone.error()));
  return {};
}

errors::Result<model::Customer> AuthService::RefreshingCustomer(std::uint64_t customerID) const {
  // A failed lookup is a refusal only when the customer is really gone: a database failure must
  // not sign the browser out (the handler clears its cookies on refusals only).
  auto customer = GetUserByID(customerID);
  if (!customer) return errors::Fail(customer.error());
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);
  return customer;
}

errors::Result<SignInResult> AuthService::RefreshToken(std::string_view rawRefreshToken,
                                                       const ClientInfo& client) const {
  const std::string hash = hashToken(rawRefreshToken);
  auto row = async::RunSync(refreshTokens_.FirstByHash(hash));
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(DatabaseError(row.error()));
  }
  const auto now = Clock::now();
  if (row->ExpiresAt < now) {
    (void)async::RunSync(refreshTokens_.DeleteByID(row->ID));
    return errors::Fail(rerr::ErrTokenExpired);
  }
  if (row->RotatedAt) return Replayed(*row, client);

  auto customer = RefreshingCustomer(row->CustomerID);
  if (!customer) return errors::Fail(customer.error());

  if (row->SessionID == 0) {
    // A token from before sessions: used up by its deletion, and the browser gets a session.
    auto removed = async::RunSync(refreshTokens_.DeleteByID(row->ID));
    if (!removed) return errors::Fail(DatabaseError(removed.error()));
    if (*removed == 0) return errors::Fail(rerr::ErrInvalidToken);
    return SignIn(*customer, client);
  }

  // Marking the row is what uses the token up: of requests racing with the same token only the
  // one that marked it rotates; the others are replays, answered as such.
  auto rotated = async::RunSync(refreshTokens_.MarkRotated(row->ID, now));
  if (!rotated) return errors::Fail(DatabaseError(rotated.error()));
  if (!*rotated) {
    auto again = async::RunSync(refreshTokens_.FirstByHash(hash));
    if (!again) {
      if (errors::Is(again.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
      return errors::Fail(DatabaseError(again.error()));
    }
    if (!again->RotatedAt) return errors::Fail(DatabaseError(errors::Error::New("refresh token not marked")));
    return Replayed(*again, client);
  }
  auto issued = IssueInSession(*customer, row->SessionID, client);
  // After an internal failure the browser keeps its cookies, and its token must still work.
  if (!issued && rerr::FindEntry(issued.error()) == nullptr)
    (void)async::RunSync(refreshTokens_.UnmarkRotated(row->ID, now));
  return issued;
}

errors::Result<SignInResult> AuthService::Replayed(const model::RefreshToken& row, const ClientInfo& client) const {
  const auto grace = std::chrono::duration_cast<Clock::duration>(auth_->RefreshReuseInterval);
  if (row.SessionID != 0 && Clock::now() - *row.RotatedAt < grace) {
    auto customer = RefreshingCustomer(row.CustomerID);
    if (!customer) return errors::Fail(customer.error());
    return IssueInSession(*customer, row.SessionID, client);
  }
  // A rotated token presented again after the grace was copied: whoever holds the session's
  // newest token may be the thief, so the whole session ends.
  if (row.SessionID != 0) {
    if (auto ended = CloseSession(row.SessionID, row.CustomerID); !ended) return errors::Fail(ended.error());
    Audit(authEvent::kRefreshReuseDetected, row.CustomerID, client);
  }
  return errors::Fail(rerr::ErrInvalidToken);
}

void AuthService::RevokeRefreshToken(std::string_view rawRefreshToken, const ClientInfo& client) const {
  if (rawRefreshToken.empty()) return;
  const std::string hash = hashToken(rawRefreshToken);
  auto row = async::RunSync(refreshTokens_.FirstByHash(hash));
  if (!row) return;
  if (row->SessionID != 0) {
    if (CloseSession(row->SessionID, row->CustomerID))
      Audit(authEvent::kSessionEnded, row->CustomerID, client, "logout");
  } else {
    (void)async::RunSync(refreshTokens_.DeleteByHash(hash));
  }
}

void AuthService::RevokeAllRefreshTokens(std::uint64_t customerID) const {
  // Sessions first: a rotation under way then finds its session gone and stores no token.
  auto ended = async::RunSync(sessions_.DeleteByCustomer(customerID));
  (void)async::RunSync(refreshTokens_.DeleteByCustomer(customerID));
  if (ended && *ended > 0) Audit(authEvent::kSessionEnded, customerID, {}, "all");
}

void AuthService::Audit(std::string_view event, std::uint64_t customerID, const ClientInfo& client,
                        std::string_view detail) const {
  utils::telemetry::CountAuthEvent(event);
  (void)async::RunSync(events_.Record(
      {.Event = event, .CustomerID = customerID, .Detail = detail, .IP = client.IP, .UserAgent = client.UserAgent}));
}

// ---- Sessions ---------------------------------------------------------------------------------

errors::Result<model::Customer> AuthService::Authenticate(const JWTClaims& claims) const {
  // Tokens from before sessions carry none; their browsers refresh into one.
  if (claims.SessionID == 0) return errors::Fail(rerr::ErrInvalidToken);
  auto found = async::RunSync(customers_.ByIDWithSession(claims.UserID, claims.SessionID, Clock::now()));
  if (!found) {
    if (errors::Is(found.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrUserNotFound);
    return errors::Fail(DatabaseError(found.error()));
  }
  if (!found->second) return errors::Fail(rerr::ErrInvalidToken);
  return std::move(found->first);
}

errors::Result<std::vector<model::AuthSession>> AuthService::ListSessions(std::uint64_t customerID) const {
  auto sessions = async::RunSync(sessions_.ListLive(customerID, Clock::now()));
  if (!sessions) return errors::Fail(DatabaseError(sessions.error()));
  return sessions;
}

errors::Result<void> AuthService::EndSession(std::uint64_t customerID, std::uint64_t sessionID,
                                             const ClientInfo& client) const {
  auto gone = async::RunSync(sessions_.Delete(sessionID, customerID));
  if (!gone) return errors::Fail(DatabaseError(gone.error()));
  if (*gone == 0) return errors::Fail(rerr::ErrSessionNotFound);
  if (auto tokens = async::RunSync(refreshTokens_.DeleteBySession(sessionID)); !tokens) {
    return errors::Fail(DatabaseError(tokens.error()));
  }
  Audit(authEvent::kSessionEnded, customerID, client, "ended");
  return {};
}

errors::Result<std::size_t> AuthService::EndOtherSessions(std::uint64_t customerID, std::uint64_t current,
                                                          const ClientInfo& client) const {
  auto ended = async::RunSync(sessions_.DeleteOthers(customerID, current));
  if (!ended) return errors::Fail(DatabaseError(ended.error()));
  for (const std::uint64_t id : *ended) {
    if (auto tokens = async::RunSync(refreshTokens_.DeleteBySession(id)); !tokens)
      return errors::Fail(DatabaseError(tokens.error()));
    Audit(authEvent::kSessionEnded, customerID, client, "revoke_others");
  }
  return ended->size();
}

// ---- Local account flows ---------------------------------------------------------------------

namespace {

// An address held by a registration that nobody confirmed in time is free for a new one.
bool AbandonedRegistration(const model::Customer& c, Clock::time_point now) {
  return !c.DeletedAt && c.Provider == model::kProviderLocal && !c.EmailVerified && c.EmailVerificationExpires &&
         *c.EmailVerificationExpires < now;
}

}  // namespace

errors::Result<void> AuthService::Register(const model::RegisterRequest& raw) const {
  model::RegisterRequest request = raw;
  request.Email = NormalEmail(raw.Email);
  if (request.Email.empty()) return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = CheckRegistration(request); !ok) return errors::Fail(ok.error());

  // Any failed lookup counts as a free address; the unique index has the last word.
  std::optional<model::Customer> abandoned;
  if (auto existing = async::RunSync(customers_.FirstByEmailEvenDeleted(request.Email))) {
    if (!AbandonedRegistration(*existing, Clock::now())) return errors::Fail(rerr::ErrEmailExists);
    abandoned = std::move(*existing);
  }
  if (request.Password != request.ConfirmPassword) return errors::Fail(rerr::ErrPasswordsDoNotMatch);
  if (!CheckNewPassword(request.Password)) return errors::Fail(rerr::ErrInvalidPassword);

  auto hash = HashPassword(request.Password);
  if (!hash) return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  auto token = generateVerificationToken();
  if (!token) return errors::Fail(errors::Wrapf(token.error(), "failed to generate verification token"));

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
  customer.Lang = request.Lang;
  if (abandoned) {
    customer.ID = abandoned->ID;
    auto replaced = async::RunSync(customers_.ReplaceUnverified(customer, abandoned->EmailVerificationToken));
    if (!replaced) return errors::Fail(errors::Wrapf(replaced.error(), "failed to create user"));
    // Another registration of the address came first.
    if (!*replaced) return errors::Fail(rerr::ErrEmailExists);
  } else if (auto created = async::RunSync(customers_.Create(customer)); !created) {
    if (errors::Is(created.error(), sql::ErrDuplicateKey)) return errors::Fail(rerr::ErrEmailExists);
    return errors::Fail(errors::Wrapf(created.error(), "failed to create user"));
  }

  (void)email_.SendVerificationEmail(customer.Email, *token, app_->BaseURL, OrDefaultLang(request.Lang));
  return {};
}

errors::Result<SignInResult> AuthService::CompleteRegistration(const model::CompleteRegistrationRequest& request,
                                                               const ClientInfo& client) const {
  if (request.Token.empty()) return errors::Fail(rerr::ErrInvalidVerificationToken);
  const std::string digest = hashToken(request.Token);
  auto customer = async::RunSync(customers_.FirstByEmailVerificationToken(digest));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidVerificationToken);
    return errors::Fail(DatabaseError(customer.error()));
  }
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < Clock::now()) {
    return errors::Fail(rerr::ErrVerificationTokenExpired);
  }

  // Of two uses of one link only the one that still finds the digest in the row goes on.
  auto consumed = async::RunSync(customers_.ConsumeVerificationToken(customer->ID, digest));
  if (!consumed) return errors::Fail(errors::Wrapf(consumed.error(), "failed to update user"));
  if (!*consumed) return errors::Fail(rerr::ErrInvalidVerificationToken);
  customer->EmailVerified = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();

  (void)email_.SendNewUserAdminNotification(customer->Email, customer->FullName(), app_->BaseURL);
  // The address is proven, but a deactivated account stays closed.
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  auto signedIn = SignIn(*customer, client);
  if (signedIn) Audit(authEvent::kSignInSucceeded, customer->ID, client, "registration");
  return signedIn;
}

errors::Result<SignInResult> AuthService::Login(const model::LoginRequest& request, const ClientInfo& client) const {
  const std::string email = NormalEmail(request.Email);
  if (email.empty()) return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = CheckEmail(email); !ok) return errors::Fail(ok.error());
  auto customer = async::RunSync(customers_.FirstByEmail(email));
  if (!customer) {
    if (!errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(DatabaseError(customer.error()));
    // As long as a real comparison, so that the time of the answer does not tell whether the
    // address has an account.
    CompareWithDummyHash(request.Password);
    Audit(authEvent::kSignInFailed, 0, client, "unknown");
    return errors::Fail(rerr::ErrInvalidCredentials);
  }
  const auto failed = [&](const errors::Error& err, std::string_view detail) -> errors::Result<SignInResult> {
    Audit(authEvent::kSignInFailed, customer->ID, client, detail);
    return errors::Fail(err);
  };
  if (customer->Password.empty()) {
    CompareWithDummyHash(request.Password);
    return failed(rerr::ErrInvalidCredentials, "no_password");
  }
  // The password first: without it nobody learns whether the account is active or verified.
  if (!ComparePassword(customer->Password, request.Password)) return failed(rerr::ErrInvalidCredentials, "password");
  if (!customer->IsActive) return failed(rerr::ErrUserInactive, "inactive");
  if (!customer->EmailVerified) return failed(rerr::ErrEmailNotVerified, "unverified");

  auto signedIn = SignIn(*customer, client);
  // A session that ended before its first token was stored was ended by a reset or a
  // deactivation of this customer; the second look below tells which.
  if (!signedIn && !errors::Is(signedIn.error(), rerr::ErrInvalidToken)) return signedIn;
  // A reset, deactivation or deletion may have committed while the password was compared. The
  // session is stored before this second look, so a reset after it ends the session too.
  auto current = async::RunSync(customers_.ByID(customer->ID));
  if (!current || current->Password != customer->Password || !current->IsActive || !current->EmailVerified) {
    if (signedIn) (void)CloseSession(signedIn->SessionID, customer->ID);
    if (!current && !errors::Is(current.error(), sql::ErrNoRows)) return errors::Fail(DatabaseError(current.error()));
    if (current && current->Password == customer->Password && !current->IsActive) {
      return errors::Fail(rerr::ErrUserInactive);
    }
    return errors::Fail(rerr::ErrInvalidCredentials);
  }
  if (!signedIn) return signedIn;
  async::RunSync(customers_.RecordLogin(customer->ID, Clock::now()));
  Audit(authEvent::kSignInSucceeded, customer->ID, client, "password");
  return signedIn;
}

errors::Result<void> AuthService::RequestPasswordReset(std::string_view rawEmail, const ClientInfo& client) const {
  const std::string email = NormalEmail(rawEmail);
  if (email.empty()) return errors::Fail(rerr::ErrEmailRequired);
  if (auto ok = CheckEmail(email); !ok) return errors::Fail(ok.error());
  auto customer = async::RunSync(customers_.FirstByEmail(email));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return {};
    return errors::Fail(DatabaseError(customer.error()));
  }
  if (!customer->IsActive || !customer->EmailVerified || customer->Provider != model::kProviderLocal) return {};
  const auto now = Clock::now();
  if (customer->LastPasswordResetRequest && now - *customer->LastPasswordResetRequest < kResetRequestInterval) {
    return {};
  }

  auto token = generateVerificationToken();
  if (!token) return errors::Fail(errors::Wrapf(token.error(), "failed to generate reset token"));
  // The same conditions once more, in the statement: of two requests at once only one mails, and
  // an account changed meanwhile gets nothing.
  auto stored = async::RunSync(customers_.StoreResetToken(customer->ID, hashToken(*token), now + kResetLifetime, now,
                                                          now - kResetRequestInterval));
  if (!stored) return errors::Fail(errors::Wrapf(stored.error(), "failed to save reset token"));
  if (!*stored) return {};

  Audit(authEvent::kResetRequested, customer->ID, client);
  (void)email_.SendPasswordResetEmail(customer->Email, *token, app_->BaseURL, OrDefaultLang(customer->Lang));
  return {};
}

errors::Result<void> AuthService::ResetPassword(std::string_view token, std::string_view newPassword,
                                                const ClientInfo& client) const {
  if (token.empty()) return errors::Fail(rerr::ErrInvalidResetToken);
  const std::string digest = hashToken(token);
  auto customer = async::RunSync(customers_.FirstByPasswordResetToken(digest));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidResetToken);
    return errors::Fail(DatabaseError(customer.error()));
  }
  if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < Clock::now()) {
    return errors::Fail(rerr::ErrResetTokenExpired);
  }
  if (!CheckNewPassword(newPassword)) return errors::Fail(rerr::ErrInvalidPassword);

  auto hash = HashPassword(newPassword);
  if (!hash) return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  // Single use also when two requests bring the token at once: only one still finds it.
  auto consumed = async::RunSync(customers_.ConsumeResetToken(customer->ID, digest, *hash));
  if (!consumed) return errors::Fail(errors::Wrapf(consumed.error(), "failed to update password"));
  if (!*consumed) return errors::Fail(rerr::ErrInvalidResetToken);

  Audit(authEvent::kResetCompleted, customer->ID, client);
  RevokeAllRefreshTokens(customer->ID);
  return {};
}

errors::Result<model::Customer> AuthService::GetUserByID(std::uint64_t id) const {
  auto customer = async::RunSync(customers_.ByID(id));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrUserNotFound);
    return errors::Fail(DatabaseError(customer.error()));
  }
  return customer;
}

}  // namespace service::authService
