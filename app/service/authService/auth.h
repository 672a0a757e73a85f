#pragma once

// The authentication service: sign-in sessions with their access and refresh tokens, the local
// account flows (registration, verification, log-in, password reset), the limits on guessing
// and the audit trail. Immutable after construction and shared
// by any number of request threads; it knows nothing of HTTP. What touches the database is a
// task, to be awaited at once (its arguments must live until then); bcrypt and the mails run
// through async::Blocking, never on an event loop's own thread.

#include "config/config.h"
#include "db/repo_handle.h"
#include "model/customer.h"
#include "repository/auth_event_repo.h"
#include "repository/customer_repo.h"
#include "repository/refresh_token_repo.h"
#include "repository/session_repo.h"
#include "service/authService/client_info.h"
#include "service/authService/guess_limits.h"
#include "service/authService/jwt.h"
#include "service/emailService/service.h"

#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

// What every sign-in returns: the reply body and the raw refresh token (for the cookie only).
struct SignInResult {
  model::AuthResponse Response;
  std::string RefreshToken;
  std::uint64_t SessionID = 0;
  // Set instead of a session when the account has two-factor sign-in: the raw token of its
  // second step (TwoFactorService::CompleteSignIn); the response and tokens are then empty.
  std::string MfaToken{};
};

class AuthService {
 public:
  // On `db` (the default handle is the process-wide database; one without a database makes every
  // operation fail as a database error). `auth` and `app` must outlive the service and its copies
  // (the process-wide configuration does). Its tables are created at start-up
  // (repository/server_tables.h), not here.
  AuthService(const db::RepoHandle& db, const config::AuthConfig& auth, const config::AppConfig& app,
              emailService::EmailService email);

  // ---- Tokens ------------------------------------------------------------------------------

  // HS256 token with the customer's claims and the session id (sid, when not 0), exp = now +
  // JWTExpiration and iat = now, both truncated to the second. Fails (ErrNoJWTSecret) when no
  // secret is configured.
  errors::Result<std::string> generateAccessToken(const model::Customer& customer, std::uint64_t sessionID = 0) const;
  // The claims of a valid token; ErrTokenExpired or ErrInvalidToken otherwise. No database.
  errors::Result<JWTClaims> ValidateToken(std::string_view tokenString) const;
  // A new raw refresh token for the customer in the session; only its digest is stored.
  // ErrInvalidToken when the session has ended meanwhile.
  async::Task<errors::Result<std::string>> createRefreshToken(std::uint64_t customerID, std::uint64_t sessionID) const;
  // A new session for the customer, with an access token, a refresh token and the reply body.
  async::Task<errors::Result<SignInResult>> SignIn(const model::Customer& customer,
                                                   const ClientInfo& client = {}) const;
  // Rotation within the token's session: the presented token is used up and a new pair issued,
  // and the session's other tokens stop being live (a session holds one live token). Such a
  // superseded token, which another tab of the session holds, is still exchanged once as usual. A
  // token that was already used is a replay: within RefreshReuseInterval of its rotation it gets
  // a fresh pair of the same session once (a client that lost the reply, two tabs refreshing at
  // once), later it ends the whole session. Of racing requests with one token exactly one rotates
  // it, in one transaction that a replay sees only once it is whole; the others are answered as
  // replays. Every replay counts against the client's request limit
  // (GuessLimits, "refresh_replay"); within the interval one beyond it gets ErrTooManyRequests.
  // ErrInvalidToken for an unknown token, a replay after the interval or after its one token, or
  // an ended session, ErrTokenExpired for an expired one (which is deleted), ErrUserNotFound,
  // ErrUserInactive or ErrEmailNotVerified for its owner (the token then stays).
  async::Task<errors::Result<SignInResult>> RefreshToken(std::string_view rawRefreshToken,
                                                         const ClientInfo& client = {}) const;
  // Ends the token's session (log-out); an empty token and every failure are ignored.
  async::Task<void> RevokeRefreshToken(std::string_view rawRefreshToken, const ClientInfo& client = {}) const;
  // Ends every session of the customer and deletes all its refresh tokens; failures are ignored.
  async::Task<void> RevokeAllRefreshTokens(std::uint64_t customerID) const;

  // ---- Sessions ------------------------------------------------------------------------------

  // The customer behind a valid access token, in one statement: ErrUserNotFound, a database error,
  // or ErrInvalidToken when the token names no session or one that has ended.
  async::Task<errors::Result<model::Customer>> Authenticate(const JWTClaims& claims) const;
  // The customer's live sessions, newest first.
  async::Task<errors::Result<std::vector<model::AuthSession>>> ListSessions(std::uint64_t customerID) const;
  // Ends one session of the customer (ErrSessionNotFound for any other).
  async::Task<errors::Result<void>> EndSession(std::uint64_t customerID, std::uint64_t sessionID,
                                               const ClientInfo& client = {}) const;
  // Ends every session of the customer but `current`; the number ended.
  async::Task<errors::Result<std::size_t>> EndOtherSessions(std::uint64_t customerID, std::uint64_t current,
                                                            const ClientInfo& client = {}) const;

  // ---- Audit trail ---------------------------------------------------------------------------

  // Appends an event (see repository::AuthEventRepo); customer 0 when unknown. Failures are ignored.
  async::Task<void> Audit(std::string_view event, std::uint64_t customerID, const ClientInfo& client,
                          std::string_view detail = {}) const;

  // ---- Local account flows -----------------------------------------------------------------

  // Addresses are taken in normal form (NormalEmail) and every field is checked against its
  // column first (ErrInvalidBody, ErrNameTooLong, ErrEmailTooLong, ErrInvalidEmail, ErrLangTooLong);
  // a language that is no language code is stored as none. Then ErrEmailExists (soft-deleted
  // accounts included), ErrPasswordsDoNotMatch, ErrPasswordTooManyBytes (over 72 bytes),
  // ErrInvalidPassword, in that order; then a new unverified customer and the
  // verification mail (whose failure is ignored). An unverified local account whose link has
  // expired is taken over by the new registration instead of answering ErrEmailExists.
  async::Task<errors::Result<void>> Register(const model::RegisterRequest& request) const;
  // ErrInvalidVerificationToken (also for the loser of two uses at once),
  // ErrVerificationTokenExpired; then the e-mail is verified, the administrator is notified and
  // the customer signed in, unless inactive (ErrUserInactive).
  async::Task<errors::Result<SignInResult>> CompleteRegistration(const model::CompleteRegistrationRequest& request,
                                                                 const ClientInfo& client = {}) const;
  // ErrInvalidCredentials for an unknown address or a wrong password, whatever the account's
  // state, in about the same time either way; only with the right password ErrUserInactive or
  // ErrEmailNotVerified. A reset or deactivation that lands during the log-in wins over it.
  async::Task<errors::Result<SignInResult>> Login(const model::LoginRequest& request,
                                                  const ClientInfo& client = {}) const;
  // Success whether or not a mail goes out: only an active, verified, local account whose last
  // request is an hour old or more gets a new reset token and mail. ErrEmailTooLong,
  // ErrInvalidBody and ErrInvalidEmail for an address no account can have.
  async::Task<errors::Result<void>> RequestPasswordReset(std::string_view email, const ClientInfo& client = {}) const;
  // ErrInvalidResetToken (also for the loser of two uses at once), ErrResetTokenExpired,
  // ErrPasswordTooManyBytes, ErrInvalidPassword; then the new password is stored, the reset token cleared and every
  // session of the customer ended.
  async::Task<errors::Result<void>> ResetPassword(std::string_view token, std::string_view newPassword,
                                                  const ClientInfo& client = {}) const;
  // ErrUserNotFound (soft-deleted rows included) or "database error: %w".
  async::Task<errors::Result<model::Customer>> GetUserByID(std::uint64_t id) const;

  // ---- For other sign-in flows of this service ----------------------------------------------
  const repository::CustomerRepo& Customers() const { return customers_; }
  const GuessLimits& Limits() const { return limits_; }
  const emailService::EmailService& Email() const { return email_; }
  const config::AuthConfig& Auth() const { return *auth_; }
  const config::AppConfig& App() const { return *app_; }
  const db::RepoHandle& Database() const { return db_; }

  // ---- Two-factor sign-in ------------------------------------------------------------------

  static constexpr auto kSecondStepLifetime = std::chrono::minutes(5);
  // For a customer with two-factor sign-in enabled, a new second step alive kSecondStepLifetime:
  // its raw token, handed out once and stored as a digest; nullopt for any other customer.
  async::Task<errors::Result<std::optional<std::string>>> SecondStep(std::uint64_t customerID) const;

 private:
  // Ends one session with its tokens, in one transaction.
  async::Task<errors::Result<void>> CloseSession(std::uint64_t sessionID, std::uint64_t customerID) const;
  // A fresh pair in an existing session, which is marked used from `client`; the session's other
  // tokens stop being live. `presented` is marked rotated in the same transaction (an internal
  // error "refresh token rotated meanwhile" when another request marked it first). For a replay
  // within the reuse interval (`replayed`) only once.
  async::Task<errors::Result<SignInResult>> IssueInSession(const model::Customer& customer, std::uint64_t sessionID,
                                                           const ClientInfo& client,
                                                           const model::RefreshToken* presented,
                                                           const model::RefreshToken* replayed = nullptr) const;
  async::Task<errors::Result<SignInResult>> Replayed(const model::RefreshToken& row, const ClientInfo& client) const;
  // The owner of a refresh token, if it may still refresh.
  async::Task<errors::Result<model::Customer>> RefreshingCustomer(std::uint64_t customerID) const;

  db::RepoHandle db_;
  repository::CustomerRepo customers_;
  repository::RefreshTokenRepo refreshTokens_;
  repository::SessionRepo sessions_;
  GuessLimits limits_;
  repository::AuthEventRepo events_;
  const config::AuthConfig* auth_;
  const config::AppConfig* app_;
  emailService::EmailService email_;
};

// A service on the process-wide configuration and database, with a new mail sender on
// the e-mail settings. Each call builds an independent instance.
AuthService NewAuthService();

}  // namespace service::authService
