#pragma once

// The authentication service: access and refresh tokens and the local account flows
// (registration, verification, log-in, password reset). Immutable after construction and shared
// by any number of request threads; it knows nothing of HTTP.

#include "config/config.h"
#include "model/customer.h"
#include "service/authService/customer_repo.h"
#include "service/authService/jwt.h"
#include "service/authService/refresh_token_repo.h"
#include "service/emailService/service.h"

#include <errors/error.h>
#include <sql/pool.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace service::authService {

// What every sign-in returns: the reply body and the raw refresh token (for the cookie only).
struct SignInResult {
  model::AuthResponse Response;
  std::string RefreshToken;
};

class AuthService {
 public:
  // `db` may be null (every operation then fails as a database error). `auth` and `app` must
  // outlive the service and its copies (the process-wide configuration does). Runs the refresh-
  // token table migration when `db` is set and ignores its result.
  AuthService(std::shared_ptr<sql::Pool> db, const config::AuthConfig& auth, const config::AppConfig& app,
              emailService::EmailService email);

  // ---- Tokens ------------------------------------------------------------------------------

  // HS256 token with the customer's claims, exp = now + JWTExpiration and iat = now, both
  // truncated to the second. Fails (ErrNoJWTSecret) when no secret is configured.
  errors::Result<std::string> generateAccessToken(const model::Customer& customer) const;
  // The claims of a valid token; ErrTokenExpired or ErrInvalidToken otherwise. No database.
  errors::Result<JWTClaims> ValidateToken(std::string_view tokenString) const;
  // A new raw refresh token for the customer; only its digest is stored.
  errors::Result<std::string> createRefreshToken(std::uint64_t customerID) const;
  // A new access token, a new refresh token and the reply body for the customer.
  errors::Result<SignInResult> SignIn(const model::Customer& customer) const;
  // Rotation: the presented token is used up and a new pair issued. ErrInvalidToken for an
  // unknown (or concurrently used) token, ErrTokenExpired for an expired one (which is deleted),
  // ErrUserNotFound, ErrUserInactive or ErrEmailNotVerified for its owner (the token then stays).
  errors::Result<SignInResult> RefreshToken(std::string_view rawRefreshToken) const;
  // Deletes the token's row; an empty token and every failure are ignored.
  void RevokeRefreshToken(std::string_view rawRefreshToken) const;
  // Deletes every refresh token of the customer; failures are ignored.
  void RevokeAllRefreshTokens(std::uint64_t customerID) const;

  // ---- Local account flows -----------------------------------------------------------------

  // Addresses are taken in normal form (normalEmail) and every field is checked against its
  // column first (ErrInvalidBody, ErrNameTooLong, ErrEmailTooLong, ErrLangTooLong).
  // Then ErrEmailExists (soft-deleted accounts included), ErrPasswordsDoNotMatch,
  // ErrInvalidPassword (also over 72 bytes), in that order; then a new unverified customer and the
  // verification mail (whose failure is ignored). An unverified local account whose link has
  // expired is taken over by the new registration instead of answering ErrEmailExists.
  errors::Result<void> Register(const model::RegisterRequest& request) const;
  // ErrInvalidVerificationToken (also for the loser of two uses at once),
  // ErrVerificationTokenExpired; then the e-mail is verified, the administrator is notified and
  // the customer signed in, unless inactive (ErrUserInactive).
  errors::Result<SignInResult> CompleteRegistration(const model::CompleteRegistrationRequest& request) const;
  // ErrInvalidCredentials for an unknown address or a wrong password, whatever the account's
  // state, in about the same time either way; only with the right password ErrUserInactive or
  // ErrEmailNotVerified. A reset or deactivation that lands during the log-in wins over it.
  errors::Result<SignInResult> Login(const model::LoginRequest& request) const;
  // Success whether or not a mail goes out: only an active, verified, local account whose last
  // request is an hour old or more gets a new reset token and mail. ErrEmailTooLong and
  // ErrInvalidBody for an address no account can have.
  errors::Result<void> RequestPasswordReset(std::string_view email) const;
  // ErrInvalidResetToken (also for the loser of two uses at once), ErrResetTokenExpired,
  // ErrInvalidPassword; then the new password is stored, the reset token cleared and every
  // refresh token of the customer revoked.
  errors::Result<void> ResetPassword(std::string_view token, std::string_view newPassword) const;
  // ErrUserNotFound (soft-deleted rows included) or "database error: %w".
  errors::Result<model::Customer> GetUserByID(std::uint64_t id) const;

  // ---- For other sign-in flows of this service ----------------------------------------------
  const CustomerRepo& Customers() const { return customers_; }
  const emailService::EmailService& Email() const { return email_; }
  const config::AuthConfig& Auth() const { return *auth_; }
  const config::AppConfig& App() const { return *app_; }

 private:
  CustomerRepo customers_;
  RefreshTokenRepo refreshTokens_;
  const config::AuthConfig* auth_;
  const config::AppConfig* app_;
  emailService::EmailService email_;
};

// A service on the process-wide configuration and database handle, with a new mail sender on
// the e-mail settings. Each call builds an independent instance.
AuthService NewAuthService();

}  // namespace service::authService
