#pragma once

// The public authentication API on /api/v1/public/auth: log-in, registration and its completion,
// password reset, log-out, token refresh, Google sign-in and /me. Replies are plain JSON objects:
// {"error": message} in the request's language for failures, {"message": text} for
// confirmations, the sign-in body itself for sign-ins. The credentials travel in HttpOnly cookies
// (see auth_cookies.h). Log-in, registration, its completion, forgot-password and reset-password
// are subject to the limits on guessing (see GuessLimits): 429 with Retry-After beyond them. The
// client is the socket's peer, or the X-Forwarded-For client behind SERVER_TRUSTED_PROXIES. The
// handlers are awaitable: they run on the request's io thread and hand bcrypt, the mails and the
// calls to Google to workers.

#include "config/config.h"
#include "delivery/client_address.h"
#include "service/authService/auth.h"
#include "service/authService/google_oauth.h"
#include "service/authService/two_factor.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <optional>
#include <string_view>

namespace delivery::web::api::public_ {

class AuthHandler {
 public:
  // `config` must outlive the handler (the process-wide configuration does). Google sign-in goes
  // through `google`, which should sit on the same settings.
  AuthHandler(service::authService::AuthService authService, service::authService::GoogleOAuth google,
              const config::Config& config);

  // POST /login: 200 and the sign-in body, cookies set; for an account with two-factor sign-in
  // 200 {"mfa_required": true, "mfa_token"} and no cookie.
  async::Task<::web::MaybeError> Login(::web::Ctx& c) const;
  // POST /login/totp {"mfa_token" (or the mfa_token cookie), "code" or "recovery_code"}: what
  // /login answers for an account without two-factor sign-in; the mfa_token cookie cleared.
  async::Task<::web::MaybeError> LoginTotp(::web::Ctx& c) const;
  // POST /register: 201 {"message"}; no cookies.
  async::Task<::web::MaybeError> Register(::web::Ctx& c) const;
  // POST /complete-registration: 201 and the sign-in body, cookies set.
  async::Task<::web::MaybeError> CompleteRegistration(::web::Ctx& c) const;
  // POST /forgot-password: 200 and the same message whatever became of the request.
  async::Task<::web::MaybeError> ForgotPassword(::web::Ctx& c) const;
  // POST /reset-password: 200 {"message"}; cookies untouched.
  async::Task<::web::MaybeError> ResetPassword(::web::Ctx& c) const;
  // POST /logout: revokes the cookie's refresh token, clears the cookies, always 200.
  async::Task<::web::MaybeError> Logout(::web::Ctx& c) const;
  // POST /refresh: the refresh_token cookie, else the body's refresh_token. A refused token
  // clears the cookies; an internal failure leaves them, since the token may still be good.
  async::Task<::web::MaybeError> RefreshToken(::web::Ctx& c) const;
  // GET /google: the oauth_state cookie and 303 to Google's authorisation address.
  // ErrGoogleNotConfigured (503) without a client id.
  async::Task<::web::MaybeError> GoogleLogin(::web::Ctx& c) const;
  // GET /google/callback: state and code checked, the customer signed in, cookies set and 303
  // to "<APP_BASE_URL>/<lang>"; for an account with two-factor sign-in only the mfa_token cookie,
  // and 303 to the back office's code page "<APP_BASE_URL>/<lang>/login/totp".
  async::Task<::web::MaybeError> GoogleCallback(::web::Ctx& c) const;
  // POST /confirm-email {"token"}: 200 {"message"}; the address is the new one and every session
  // of the customer has ended.
  async::Task<::web::MaybeError> ConfirmEmail(::web::Ctx& c) const;
  // GET /me (behind the authentication middleware): 200 {"user": session}.
  async::Task<::web::MaybeError> Me(::web::Ctx& c) const;

  // The reply of a request beyond the limit of `action` from its client (429, or 500 when the
  // count failed); nullopt to go on.
  async::Task<std::optional<::web::MaybeError>> Limited(::web::Ctx& c, std::string_view action) const;
  // The request's client address (see ClientAddress) and user agent.
  service::authService::ClientInfo ClientOf(const ::web::Ctx& c) const;

  // The three authentication cookies, with expiry times from now.
  void setAuthCookies(::web::Ctx& c, std::string_view accessToken, std::string_view rawRefreshToken) const;
  void clearAuthCookies(::web::Ctx& c) const;

  service::authService::AuthService authService;
  service::authService::GoogleOAuth google;
  const config::Config* config;
  TrustedProxies trustedProxies;
  service::authService::TwoFactorService twoFactor;  // on authService
};

// A handler with an authentication service of its own on the process-wide configuration and
// database handle.
AuthHandler NewAuthHandler();

// Registers on `router` (the /api/v1/public/auth group), in this order: POST /login, /register,
// /complete-registration, /forgot-password, /reset-password, /logout, /refresh, GET /google,
// /google/callback, /confirm-email; then, on a group without prefix carrying the authentication middleware
// (bound to a further service of its own), GET /me. That middleware therefore also answers every
// other request under the prefix. Returns `router`.
::web::Router AuthHandlerRoutes(::web::Router& router);
// The same with the given handler, and `meService` behind the middleware.
::web::Router AuthHandlerRoutes(::web::Router& router, AuthHandler handler,
                                service::authService::AuthService meService);

}  // namespace delivery::web::api::public_
