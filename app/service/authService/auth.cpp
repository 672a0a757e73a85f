#include "service/authService/auth.h"

#include "db/mariadb.h"
#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"

#include <sql/errors.h>

#include <chrono>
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

errors::Result<void> AuthService::Register(const model::RegisterRequest& request) const {
  // Any failed lookup counts as a free address; the unique index has the last word.
  if (auto existing = customers_.FirstByEmail(request.Email)) return errors::Fail(rerr::ErrEmailExists);
  if (request.Password != request.ConfirmPassword) return errors::Fail(rerr::ErrPasswordsDoNotMatch);
  if (!validatePassword(request.Password)) return errors::Fail(rerr::ErrInvalidPassword);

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
  if (auto created = customers_.Create(customer); !created) {
    return errors::Fail(errors::Wrapf(created.error(), "failed to create user"));
  }

  (void)email_.SendVerificationEmail(customer.Email, *token, app_->BaseURL, orDefaultLang(request.Lang));
  return {};
}

errors::Result<SignInResult> AuthService::CompleteRegistration(
    const model::CompleteRegistrationRequest& request) const {
  if (request.Token.empty()) return errors::Fail(rerr::ErrInvalidVerificationToken);
  auto customer = customers_.FirstByEmailVerificationToken(hashToken(request.Token));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidVerificationToken);
    return errors::Fail(databaseError(customer.error()));
  }
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < Clock::now()) {
    return errors::Fail(rerr::ErrVerificationTokenExpired);
  }

  customer->IsActive = true;
  customer->EmailVerified = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();
  if (auto saved = customers_.Save(*customer); !saved) {
    return errors::Fail(errors::Wrapf(saved.error(), "failed to update user"));
  }

  (void)email_.SendNewUserAdminNotification(customer->Email, customer->FullName(), app_->BaseURL);
  return SignIn(*customer);
}

errors::Result<SignInResult> AuthService::Login(const model::LoginRequest& request) const {
  auto customer = customers_.FirstByEmail(request.Email);
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidCredentials);
    return errors::Fail(databaseError(customer.error()));
  }
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);
  if (!comparePassword(customer->Password, request.Password)) return errors::Fail(rerr::ErrInvalidCredentials);

  customer->LastLoginAt = Clock::now();
  (void)customers_.Save(*customer);
  return SignIn(*customer);
}

errors::Result<void> AuthService::RequestPasswordReset(std::string_view email) const {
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
  customer->PasswordResetToken = hashToken(*token);
  customer->PasswordResetExpires = now + kResetLifetime;
  customer->LastPasswordResetRequest = now;
  if (auto saved = customers_.Save(*customer); !saved) {
    return errors::Fail(errors::Wrapf(saved.error(), "failed to save reset token"));
  }

  (void)email_.SendPasswordResetEmail(customer->Email, *token, app_->BaseURL, orDefaultLang(customer->Lang));
  return {};
}

errors::Result<void> AuthService::ResetPassword(std::string_view token, std::string_view newPassword) const {
  if (token.empty()) return errors::Fail(rerr::ErrInvalidResetToken);
  auto customer = customers_.FirstByPasswordResetToken(hashToken(token));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidResetToken);
    return errors::Fail(databaseError(customer.error()));
  }
  if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < Clock::now()) {
    return errors::Fail(rerr::ErrResetTokenExpired);
  }
  if (!validatePassword(newPassword)) return errors::Fail(rerr::ErrInvalidPassword);

  auto hash = hashPassword(newPassword);
  if (!hash) return errors::Fail(errors::Wrapf(hash.error(), "failed to hash password"));
  customer->Password = std::move(*hash);
  customer->PasswordResetToken.clear();
  customer->PasswordResetExpires.reset();
  if (auto saved = customers_.Save(*customer); !saved) {
    return errors::Fail(errors::Wrapf(saved.error(), "failed to update password"));
  }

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
