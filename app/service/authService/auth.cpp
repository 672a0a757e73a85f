#include "service/authService/auth.h"

#include "db/mariadb.h"
#include "service/authService/account_fields.h"
#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"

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

std::string_view orDefaultLang(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

errors::Error databaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

}  // namespace

AuthService::AuthService(std::shared_ptr<sql::Pool> db, const config::AuthConfig& auth, const config::AppConfig& app,
                         emailService::EmailService email)
    : customers_(db), refreshTokens_(db), auth_(&auth), app_(&app), email_(std::move(email)) {
  // A failure shows later, as a failed sign-in.
  if (db) (void)refreshTokens_.Migrate();
}

AuthService NewAuthService() {
  const auto& cfg = config::Get();
  return AuthService(db::Get(), cfg.Auth, cfg.App, emailService::NewEmailService());
}

// ---- Tokens ----------------------------------------------------------------------------------

errors::Result<std::string> AuthService::generateAccessToken(const model::Customer& customer) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  JWTClaims claims{
      .UserID = customer.ID,
      .Email = customer.Email,
      .Username = customer.Email,
      .Role = customer.Role,
      .FirstName = customer.FirstName,
      .LastName = customer.LastName,
      .Registered = {},
  };
  claims.Registered.ExpiresAt = now + std::chrono::seconds(auth_->JWTExpiration);
  claims.Registered.IssuedAt = now;
  return signToken(claims, auth_->JWTSecret);
}

errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view tokenString) const {
  return parseToken(tokenString, auth_->JWTSecret, Clock::now());
}

errors::Result<std::string> AuthService::createRefreshToken(std::uint64_t customerID) const {
  auto raw = randomToken();
  if (!raw) return errors::Fail(raw.error());
  model::RefreshToken row{
      .ID = 0,
      .CustomerID = customerID,
      .TokenHash = hashToken(*raw),
      .ExpiresAt = Clock::now() + std::chrono::seconds(auth_->RefreshExpiration),
      .CreatedAt = {},
  };
  if (auto stored = refreshTokens_.Create(row); !stored) {
    return errors::Fail(errors::Wrapf(stored.error(), "failed to store refresh token"));
  }
  return std::move(*raw);
}

errors::Result<SignInResult> AuthService::SignIn(const model::Customer& customer) const {
  auto access = generateAccessToken(customer);
  if (!access) return errors::Fail(errors::Wrapf(access.error(), "failed to generate access token"));
  auto refresh = createRefreshToken(customer.ID);
  if (!refresh) return errors::Fail(errors::Wrapf(refresh.error(), "failed to create refresh token"));
  return SignInResult{
      .Response =
          model::AuthResponse{
              .AccessToken = std::move(*access),
              .TokenType = "Bearer",
              .ExpiresIn = auth_->JWTExpiration,
              .User = customer.ToSession(),
          },
      .RefreshToken = std::move(*refresh),
  };
}

errors::Result<SignInResult> AuthService::RefreshToken(std::string_view rawRefreshToken) const {
  const std::string hash = hashToken(rawRefreshToken);
  auto row = refreshTokens_.FirstByHash(hash);
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(databaseError(row.error()));
  }
  if (row->ExpiresAt < Clock::now()) {
    (void)refreshTokens_.DeleteByID(row->ID);
    return errors::Fail(rerr::ErrTokenExpired);
  }
  // A failed lookup is a refusal only when the customer is really gone: a database failure must
  // not sign the browser out (the handler clears its cookies on refusals only).
  auto customer = GetUserByID(row->CustomerID);
  if (!customer) return errors::Fail(customer.error());
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);

  // The delete is what uses the token up: of two requests racing with the same token only the
  // one that removed the row goes on.
  auto removed = refreshTokens_.DeleteByID(row->ID);
  if (!removed) return errors::Fail(databaseError(removed.error()));
  if (*removed == 0) return errors::Fail(rerr::ErrInvalidToken);
  return SignIn(*customer);
}

void AuthService::RevokeRefreshToken(std::string_view rawRefreshToken) const {
  if (rawRefreshToken.empty()) return;
  (void)refreshTokens_.DeleteByHash(hashToken(rawRefreshToken));
}

void AuthService::RevokeAllRefreshTokens(std::uint64_t customerID) const {
  (void)refreshTokens_.DeleteByCustomer(customerID);
}

// ---- Local account flows ---------------------------------------------------------------------

namespace {

// An address held by a registration that nobody confirmed in time is free for a new one.
bool abandonedRegistration(const model::Customer& c, Clock::time_point now) {
  return !c.DeletedAt && c.Provider == model::ProviderLocal && !c.EmailVerified && c.EmailVerificationExpires &&
         *c.EmailVerificationExpires < now;
}

}  // namespace

errors::Result<void> AuthService::Register(const model::RegisterRequest& raw) const {
  model::RegisterRequest request = raw;
  request.Email = normalEmail(raw.Email);
  if (request.Email.empty()) return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = checkRegistration(request); !ok) return errors::Fail(ok.error());

  // Any failed lookup counts as a free address; the unique index has the last word.
  std::optional<model::Customer> abandoned;
  if (auto existing = customers_.FirstByEmailEvenDeleted(request.Email)) {
    if (!abandonedRegistration(*existing, Clock::now())) return errors::Fail(rerr::ErrEmailExists);
    abandoned = std::move(*existing);
  }
  if (request.Password != request.ConfirmPassword) return errors::Fail(rerr::ErrPasswordsDoNotMatch);
  if (!checkNewPassword(request.Password)) return errors::Fail(rerr::ErrInvalidPassword);

  auto hash = hashPassword(request.Password);
  if (!hash) return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  auto token = generateVerificationToken();
  if (!token) return errors::Fail(errors::Wrapf(token.error(), "failed to generate verification token"));

  model::Customer customer;
  customer.Email = request.Email;
  customer.Password = std::move(*hash);
  customer.FirstName = request.FirstName;
  customer.LastName = request.LastName;
  customer.Role = model::RoleUser;
  customer.Provider = model::ProviderLocal;
  // Only the digest is kept: the raw token exists in the mailed link alone.
  customer.EmailVerificationToken = hashToken(*token);
  customer.EmailVerificationExpires = Clock::now() + kVerificationLifetime;
  customer.Lang = request.Lang;
  if (abandoned) {
    customer.ID = abandoned->ID;
    auto replaced = customers_.ReplaceUnverified(customer, abandoned->EmailVerificationToken);
    if (!replaced) return errors::Fail(errors::Wrapf(replaced.error(), "failed to create user"));
    // Another registration of the address came first.
    if (!*replaced) return errors::Fail(rerr::ErrEmailExists);
  } else if (auto created = customers_.Create(customer); !created) {
    if (errors::Is(created.error(), sql::ErrDuplicateKey)) return errors::Fail(rerr::ErrEmailExists);
    return errors::Fail(errors::Wrapf(created.error(), "failed to create user"));
  }

  (void)email_.SendVerificationEmail(customer.Email, *token, app_->BaseURL, orDefaultLang(request.Lang));
  return {};
}

errors::Result<SignInResult> AuthService::CompleteRegistration(
    const model::CompleteRegistrationRequest& request) const {
  if (request.Token.empty()) return errors::Fail(rerr::ErrInvalidVerificationToken);
  const std::string digest = hashToken(request.Token);
  auto customer = customers_.FirstByEmailVerificationToken(digest);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidVerificationToken);
    return errors::Fail(databaseError(customer.error()));
  }
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < Clock::now()) {
    return errors::Fail(rerr::ErrVerificationTokenExpired);
  }

  // Of two uses of one link only the one that still finds the digest in the row goes on.
  auto consumed = customers_.ConsumeVerificationToken(customer->ID, digest);
  if (!consumed) return errors::Fail(errors::Wrapf(consumed.error(), "failed to update user"));
  if (!*consumed) return errors::Fail(rerr::ErrInvalidVerificationToken);
  customer->EmailVerified = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();

  (void)email_.SendNewUserAdminNotification(customer->Email, customer->FullName(), app_->BaseURL);
  // The address is proven, but a deactivated account stays closed.
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  return SignIn(*customer);
}

errors::Result<SignInResult> AuthService::Login(const model::LoginRequest& request) const {
  const std::string email = normalEmail(request.Email);
  if (email.empty()) return errors::Fail(rerr::ErrEmailPasswordRequired);
  if (auto ok = checkEmail(email); !ok) return errors::Fail(ok.error());
  auto customer = customers_.FirstByEmail(email);
  if (!customer) {
    if (!errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(databaseError(customer.error()));
    // As long as a real comparison, so that the time of the answer does not tell whether the
    // address has an account.
    compareWithDummyHash(request.Password);
    return errors::Fail(rerr::ErrInvalidCredentials);
  }
  if (customer->Password.empty()) {
    compareWithDummyHash(request.Password);
    return errors::Fail(rerr::ErrInvalidCredentials);
  }
  // The password first: without it nobody learns whether the account is active or verified.
  if (!comparePassword(customer->Password, request.Password)) return errors::Fail(rerr::ErrInvalidCredentials);
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);

  auto signedIn = SignIn(*customer);
  if (!signedIn) return signedIn;
  // A reset, deactivation or deletion may have committed while the password was compared. The
  // refresh token is stored before this second look, so a reset after it revokes the token too.
  auto current = customers_.ByID(customer->ID);
  if (!current || current->Password != customer->Password || !current->IsActive || !current->EmailVerified) {
    RevokeRefreshToken(signedIn->RefreshToken);
    if (!current && !errors::Is(current.error(), sql::ErrNoRows)) return errors::Fail(databaseError(current.error()));
    if (current && current->Password == customer->Password && !current->IsActive) {
      return errors::Fail(rerr::ErrUserInactive);
    }
    return errors::Fail(rerr::ErrInvalidCredentials);
  }
  customers_.RecordLogin(customer->ID, Clock::now());
  return signedIn;
}

errors::Result<void> AuthService::RequestPasswordReset(std::string_view rawEmail) const {
  const std::string email = normalEmail(rawEmail);
  if (email.empty()) return errors::Fail(rerr::ErrEmailRequired);
  if (auto ok = checkEmail(email); !ok) return errors::Fail(ok.error());
  auto customer = customers_.FirstByEmail(email);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return {};
    return errors::Fail(databaseError(customer.error()));
  }
  if (!customer->IsActive || !customer->EmailVerified || customer->Provider != model::ProviderLocal) return {};
  const auto now = Clock::now();
  if (customer->LastPasswordResetRequest && now - *customer->LastPasswordResetRequest < kResetRequestInterval) {
    return {};
  }

  auto token = generateVerificationToken();
  if (!token) return errors::Fail(errors::Wrapf(token.error(), "failed to generate reset token"));
  // The same conditions once more, in the statement: of two requests at once only one mails, and
  // an account changed meanwhile gets nothing.
  auto stored = customers_.StoreResetToken(customer->ID, hashToken(*token), now + kResetLifetime, now,
                                           now - kResetRequestInterval);
  if (!stored) return errors::Fail(errors::Wrapf(stored.error(), "failed to save reset token"));
  if (!*stored) return {};

  (void)email_.SendPasswordResetEmail(customer->Email, *token, app_->BaseURL, orDefaultLang(customer->Lang));
  return {};
}

errors::Result<void> AuthService::ResetPassword(std::string_view token, std::string_view newPassword) const {
  if (token.empty()) return errors::Fail(rerr::ErrInvalidResetToken);
  const std::string digest = hashToken(token);
  auto customer = customers_.FirstByPasswordResetToken(digest);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidResetToken);
    return errors::Fail(databaseError(customer.error()));
  }
  if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < Clock::now()) {
    return errors::Fail(rerr::ErrResetTokenExpired);
  }
  if (!checkNewPassword(newPassword)) return errors::Fail(rerr::ErrInvalidPassword);

  auto hash = hashPassword(newPassword);
  if (!hash) return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  // Single use also when two requests bring the token at once: only one still finds it.
  auto consumed = customers_.ConsumeResetToken(customer->ID, digest, *hash);
  if (!consumed) return errors::Fail(errors::Wrapf(consumed.error(), "failed to update password"));
  if (!*consumed) return errors::Fail(rerr::ErrInvalidResetToken);

  RevokeAllRefreshTokens(customer->ID);
  return {};
}

errors::Result<model::Customer> AuthService::GetUserByID(std::uint64_t id) const {
  auto customer = customers_.ByID(id);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrUserNotFound);
    return errors::Fail(databaseError(customer.error()));
  }
  return customer;
}

}  // namespace service::authService
