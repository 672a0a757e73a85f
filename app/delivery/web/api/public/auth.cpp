/*
 * Serves sign-in, registration, password reset, sessions and Google sign-in over HTTP. Handlers
 * share a pattern: check the rate limit where there is one, bind and check the body, call the
 * authentication service, then turn the result into a translated reply. A finished sign-in sets
 * the access and refresh cookies; one that needs a second factor hands out an MFA token instead,
 * which LoginTotp exchanges for the session. The handler is shared read-only by the routes, so
 * what belongs to one request stays in that request's coroutine or in its context.
 */
#include "delivery/web/api/public/auth.h"

#include "delivery/locals.h"
#include "delivery/middleware/auth.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "delivery/request_text.h"
#include "delivery/web/api/public/auth_cookies.h"
#include "delivery/web/api/public/cookie_request_guard.h"
#include "model/customer.h"
#include "service/authService/account.h"
#include "service/authService/account_fields.h"
#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>
#include <web/bind.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace delivery::web::api::public_ {

namespace {

namespace rerr = utils::responseErrors;
using service::authService::SignInResult;

// Stands in the redirect path after a Google sign-in when the user's stored language is not a
// language tag.
constexpr std::string_view kDefaultLang = "en";

// The request body as the record `parse` makes of it; nullopt for a body that cannot be bound.
template <class Parse>
auto BindRequest(const ::web::Ctx& c, Parse parse)
    -> std::optional<typename decltype(parse(nlohmann::json{}))::value_type> {
  auto body = ::web::BindBody(c);
  if (!body) return std::nullopt;
  auto request = parse(*body);
  if (!request) return std::nullopt;
  return std::move(*request);
}

// One string member of a bound body: absent or null gives an empty text, another type fails.
errors::Result<std::string> StringMember(const nlohmann::json& body, const char* key) {
  // find() gives end() for a body that is not an object, so a JSON array reads as an absent
  // member. The caller then answers with its "required" error and not with "invalid body".
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string{};
  if (!it->is_string()) return errors::Fail(errors::Error::New(std::string("member ") + key + " is not a string"));
  return it->get<std::string>();
}

::web::MaybeError MessageReply(::web::Ctx& c, int status, std::string_view key) {
  // Takes a catalogue key and not a finished text; the translation happens here, in the request's
  // language.
  c.Status(status);
  return c.JSON(nlohmann::ordered_json{{"message", T_(c, key)}});
}

// 429 with the seconds to wait.
::web::MaybeError TooMany(::web::Ctx& c, const service::authService::GuessRefusal& refusal) {
  // Err must be set in a refusal, since it supplies both the status and the message of the reply.
  return reply::TooManyRequests(c, refusal.RetryAfter, *refusal.Err);
}

::web::MaybeError SignedIn(const AuthHandler& h, ::web::Ctx& c, int status, const SignInResult& result) {
  // The common end of a password sign-in, a second step, a completed registration and a refresh.
  // The refresh token is a member of the result beside Response, so it is passed to the cookies
  // separately from the body.
  h.setAuthCookies(c, result.Response.AccessToken, result.RefreshToken);
  c.Status(status);
  return c.JSON(nlohmann::ordered_json(result.Response));
}

}  // namespace

// The configuration is kept by pointer and must outlive the handler. twoFactor is built from
// this->authService because the parameter of that name has already been moved from; this needs
// authService to be declared before twoFactor in the class, as members are initialised in
// declaration order.
AuthHandler::AuthHandler(service::authService::AuthService authService, service::authService::GoogleOAuth google,
                         const config::Config& config)
    : authService(std::move(authService)),
      google(std::move(google)),
      config(&config),
      trustedProxies(),
      twoFactor(this->authService) {
  // Entries that cannot be parsed are collected and logged, and the rest still apply: a typo in
  // the list does not stop the start, but that proxy is then not trusted.
  std::vector<std::string> invalid;
  trustedProxies = TrustedProxies::Parse(config.Server.TrustedProxies, &invalid);
  for (const auto& entry : invalid)
    proclog::Printf("SERVER_TRUSTED_PROXIES: ignoring {:?}, neither an address nor a CIDR range", entry);
}

AuthHandler NewAuthHandler() {
  // google is built from auth first, since auth is moved into the handler afterwards.
  auto auth = service::authService::NewAuthService();
  auto google = service::authService::NewGoogleOAuth(auth);
  return AuthHandler(std::move(auth), std::move(google), config::Get());
}

// Limits, audit and sessions take the client from here, so they agree on its address behind a
// trusted proxy.
service::authService::ClientInfo AuthHandler::ClientOf(const ::web::Ctx& c) const {
  return RequestClient(c, trustedProxies);
}

// ---- Cookies ---------------------------------------------------------------------------------

void AuthHandler::setAuthCookies(::web::Ctx& c, std::string_view accessToken, std::string_view rawRefreshToken) const {
  for (const auto& cookie : AuthCookies(*config, accessToken, rawRefreshToken, std::chrono::system_clock::now())) {
    c.SetCookie(cookie);
  }
}

void AuthHandler::clearAuthCookies(::web::Ctx& c) const {
  for (const auto& cookie : ClearedAuthCookies(*config, std::chrono::system_clock::now())) c.SetCookie(cookie);
}

// ---- Local accounts --------------------------------------------------------------------------

async::Task<::web::MaybeError> AuthHandler::Login(::web::Ctx& c) const {
  // The order matters: the fields are checked first, then BeginLogin may refuse, then the password
  // is compared, and EndLogin reports the outcome before any reply to that comparison is made.
  const auto request = BindRequest(c, model::ParseLoginRequest);
  if (!request) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (request->Email.empty() || request->Password.empty())
    co_return reply::CatalogueError(c, rerr::ErrEmailPasswordRequired);
  const auto client = ClientOf(c);
  // BeginLogin and EndLogin must both get this normal form, so that an attempt is opened and
  // closed for the same address however the client typed it.
  const std::string email = service::authService::NormalEmail(request->Email);
  // Before the password is compared: a locked-out attempt costs no bcrypt.
  const auto refusal = co_await authService.Limits().BeginLogin(email, client.IP);
  // Three outcomes: an error means the limits could not be checked and the attempt is turned away,
  // a held refusal means locked out, and an empty optional lets the attempt go on.
  if (!refusal) co_return reply::LoggedCatalogueError(c, "log-in limits not checked", refusal.error());
  if (*refusal) {
    co_await authService.Audit(repository::authEvent::kSignInLocked, 0, client);
    co_return TooMany(c, **refusal);
  }
  // The result is kept until EndLogin has seen it. Its two flags are "wrong credentials" and
  // "fully signed in": a wrong password passes true and false, a complete sign-in false and true.
  // A right password awaiting a second step, or an internal failure, passes false and false, so it
  // is reported as neither.
  const auto result = co_await authService.Login(*request, client);
  // A right password with a second step to come clears no failures: the codes are guessed under
  // the same count.
  co_await authService.Limits().EndLogin(email, client.IP,
                                         !result && errors::Is(result.error(), rerr::ErrInvalidCredentials),
                                         result.has_value() && result->MfaToken.empty());
  if (!result) co_return reply::LoggedCatalogueError(c, "log-in failed", result.error());
  // The password was right but the sign-in is not complete, so no auth cookies are set. The client
  // sends the token back to LoginTotp, and no-store keeps it out of caches.
  if (!result->MfaToken.empty()) {
    c.SetHeader("Cache-Control", "no-store");
    co_return c.JSON(nlohmann::ordered_json{{"mfa_required", true}, {"mfa_token", result->MfaToken}});
  }
  co_return SignedIn(*this, c, 200, *result);
}

async::Task<::web::MaybeError> AuthHandler::LoginTotp(::web::Ctx& c) const {
  auto body = ::web::BindBody(c);
  // The loop and the value() calls below need an object; value() throws on any other JSON type.
  if (!body || !body->is_object()) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  for (const auto& [key, value] : body->items()) {
    // Unknown members and non-string values are refused here, null included, so value() cannot
    // meet a wrong type later. {"code": "123456"} passes, while {"code": 123456} is an invalid
    // body.
    if ((key != "mfa_token" && key != "code" && key != "recovery_code") || !value.is_string())
      co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  }
  std::string token = body->value("mfa_token", "");
  // A token in the body wins. The cookie serves the Google flow, where the callback answers with a
  // redirect and has no JSON body to carry the token.
  if (token.empty()) token = c.Cookie(kMfaTokenCookie);
  const service::authService::SecondFactor factor{.Code = body->value("code", ""),
                                                  .RecoveryCode = body->value("recovery_code", "")};
  // Filled by CompleteSignIn when the attempt was refused for too many guesses. It is looked at
  // before the error itself, because only the refusal knows how long to wait.
  std::optional<service::authService::GuessRefusal> refusal;
  const auto result = co_await twoFactor.CompleteSignIn(token, factor, ClientOf(c), &refusal);
  if (!result) {
    if (refusal) co_return TooMany(c, *refusal);
    co_return reply::LoggedCatalogueError(c, "second step failed", result.error());
  }
  // Cleared only after success, so a mistyped code leaves the cookie in place for another try. A
  // browser that sent no such cookie gets no clearing header.
  if (!c.Cookie(kMfaTokenCookie).empty())
    c.SetCookie(ClearedMfaTokenCookie(config->App, std::chrono::system_clock::now()));
  co_return SignedIn(*this, c, 200, *result);
}

async::Task<std::optional<::web::MaybeError>> AuthHandler::Limited(::web::Ctx& c, std::string_view action) const {
  // An empty result means the handler may go on; otherwise it holds the finished reply, which the
  // caller must return at once. Callers run this before reading the body, so malformed requests
  // count too. When the limit cannot be checked the request is turned away, not let through.
  const auto refusal = co_await authService.Limits().CountRequest(action, ClientOf(c).IP);
  if (!refusal) co_return reply::LoggedCatalogueError(c, "request limit not checked", refusal.error());
  if (*refusal) co_return TooMany(c, **refusal);
  co_return std::nullopt;
}

async::Task<::web::MaybeError> AuthHandler::Register(::web::Ctx& c) const {
  if (auto refused = co_await Limited(c, "register")) co_return *refused;
  const auto request = BindRequest(c, model::ParseRegisterRequest);
  if (!request) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (request->FirstName.empty() || request->LastName.empty()) {
    co_return reply::CatalogueError(c, rerr::ErrFirstLastNameRequired);
  }
  if (request->Email.empty() || request->Password.empty())
    co_return reply::CatalogueError(c, rerr::ErrEmailPasswordRequired);
  if (auto registered = co_await authService.Register(*request); !registered) {
    // Logged whatever its status, unlike LoggedCatalogueError, which logs only internal errors.
    proclog::Printf("Register error: {}", registered.error().Text());
    co_return reply::CatalogueError(c, registered.error());
  }
  // No cookies are set at this point; the session is opened by CompleteRegistration, which needs a
  // token.
  co_return MessageReply(c, 201, "auth.auth_registration_successful");
}

async::Task<::web::MaybeError> AuthHandler::CompleteRegistration(::web::Ctx& c) const {
  if (auto refused = co_await Limited(c, "complete_registration")) co_return *refused;
  const auto request = BindRequest(c, model::ParseCompleteRegistrationRequest);
  if (!request) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (request->Token.empty()) co_return reply::CatalogueError(c, rerr::ErrTokenRequired);
  const auto result = co_await authService.CompleteRegistration(*request, ClientOf(c));
  if (!result) co_return reply::CatalogueError(c, result.error());
  co_return SignedIn(*this, c, 201, *result);
}

async::Task<::web::MaybeError> AuthHandler::ForgotPassword(::web::Ctx& c) const {
  if (auto refused = co_await Limited(c, "forgot_password")) co_return *refused;
  // A missing or null email becomes an empty text and gets ErrEmailRequired below; a number or an
  // object fails the binding and gets ErrInvalidBody.
  const auto email = BindRequest(c, [](const nlohmann::json& body) { return StringMember(body, "email"); });
  if (!email) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (email->empty()) co_return reply::CatalogueError(c, rerr::ErrEmailRequired);
  if (auto requested = co_await authService.RequestPasswordReset(*email, ClientOf(c)); !requested) {
    // An address no account can have is a bad request; it tells nothing about accounts.
    if (rerr::GetErrorStatus(requested.error()) == 400) co_return reply::CatalogueError(c, requested.error());
    // There is deliberately no return here: the failure is only logged and control falls through
    // to the 200, since a different status could tell known addresses from unknown ones.
    proclog::Printf("Password reset request error: {}", requested.error().Text());
  }
  // The same answer whether or not the address has an account, so it reveals none.
  co_return MessageReply(c, 200, "auth.auth_if_account_exists");
}

async::Task<::web::MaybeError> AuthHandler::ResetPassword(::web::Ctx& c) const {
  if (auto refused = co_await Limited(c, "reset_password")) co_return *refused;
  const auto request = BindRequest(c, model::ParseResetPasswordRequest);
  if (!request) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (request->Token.empty() || request->Password.empty())
    co_return reply::CatalogueError(c, rerr::ErrTokenPasswordRequired);
  if (auto reset = co_await authService.ResetPassword(request->Token, request->Password, ClientOf(c)); !reset) {
    co_return reply::CatalogueError(c, reset.error());
  }
  // The reset sets no auth cookies, so the user still has to log in with the new password.
  co_return MessageReply(c, 200, "auth.auth_password_reset_successfully");
}

async::Task<::web::MaybeError> AuthHandler::ConfirmEmail(::web::Ctx& c) const {
  if (auto refused = co_await Limited(c, "confirm_email")) co_return *refused;
  const auto token = BindRequest(c, [](const nlohmann::json& body) { return StringMember(body, "token"); });
  if (!token) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  if (token->empty()) co_return reply::CatalogueError(c, rerr::ErrTokenRequired);
  // Built for this request over the handler's service; it lives in the coroutine frame and so
  // stays valid across the co_await.
  const service::authService::AccountService account(authService);
  const auto client = ClientOf(c);
  if (auto confirmed = co_await account.ConfirmEmailChange(*token, client); !confirmed)
    co_return reply::LoggedCatalogueError(c, "email change not confirmed", confirmed.error());
  co_return MessageReply(c, 200, "auth.auth_email_changed");
}

// ---- Sessions --------------------------------------------------------------------------------

async::Task<::web::MaybeError> AuthHandler::Logout(::web::Ctx& c) const {
  // Logging out without a refresh cookie works as well: there is nothing to revoke, but the
  // cookies are cleared and the answer is still 200.
  if (const std::string token = c.Cookie(kRefreshTokenCookie); !token.empty())
    co_await authService.RevokeRefreshToken(token, ClientOf(c));
  clearAuthCookies(c);
  co_return MessageReply(c, 200, "auth.auth_logged_out_successfully");
}

async::Task<::web::MaybeError> AuthHandler::RefreshToken(::web::Ctx& c) const {
  // The cookie has precedence; the body is read only when the cookie is absent or empty, for
  // clients that keep the token themselves.
  std::string token = c.Cookie(kRefreshTokenCookie);
  if (token.empty()) {
    // A body that cannot be bound counts as one without a token.
    if (auto fromBody =
            BindRequest(c, [](const nlohmann::json& body) { return StringMember(body, "refresh_token"); })) {
      token = std::move(*fromBody);
    }
  }
  if (token.empty()) co_return reply::CatalogueError(c, rerr::ErrRefreshTokenRequired);

  const auto result = co_await authService.RefreshToken(token, ClientOf(c));
  // Refusals are told from internal failures by the catalogue: FindEntry gives null for an error
  // it has no entry for, and then the cookies stay.
  if (!result) {
    // Only a refusal ends the browser's session: after an internal failure (the database, say)
    // the token may still be good, and the next refresh can succeed.
    if (rerr::FindEntry(result.error()) != nullptr) clearAuthCookies(c);
    co_return reply::CatalogueError(c, result.error());
  }
  co_return SignedIn(*this, c, 200, *result);
}

async::Task<::web::MaybeError> AuthHandler::Me(::web::Ctx& c) const {
  // Qualified because the unqualified name would find this file's reply helper. The session is
  // there only because AuthMiddleware runs before this route.
  co_return c.JSON(nlohmann::ordered_json{{"user", delivery::SignedIn(c).Session}});
}

// ---- Google sign-in --------------------------------------------------------------------------

async::Task<::web::MaybeError> AuthHandler::GoogleLogin(::web::Ctx& c) const {
  if (!google.Configured()) co_return reply::CatalogueError(c, rerr::ErrGoogleNotConfigured);
  // The same state goes into the cookie and into the Google URL; GoogleCallback accepts the return
  // only when both match. Without a state there is no redirect.
  const auto state = service::authService::GenerateOAuthState();
  if (!state) co_return reply::InternalError(c);
  c.SetCookie(OauthStateCookie(config->App, *state, std::chrono::system_clock::now()));
  co_return c.Redirect(google.GetGoogleAuthURL(*state), 303);
}

async::Task<::web::MaybeError> AuthHandler::GoogleCallback(::web::Ctx& c) const {
  const std::string expected = c.Cookie(kOAuthStateCookie);
  // The empty check is essential: with neither a cookie nor a state parameter, two empty texts
  // would compare equal and pass. The status is given as 400 explicitly instead of the catalogue's
  // own.
  if (expected.empty() || expected != c.Query("state")) co_return reply::CatalogueError(c, 400, rerr::ErrInvalidToken);
  // Cleared before the code is looked at, so the state serves one callback; reloading the callback
  // page then finds no cookie and gets 400.
  c.SetCookie(ClearedOAuthStateCookie(config->App, std::chrono::system_clock::now()));

  const std::string code = c.Query("code");
  if (code.empty()) co_return reply::CatalogueError(c, 400, rerr::ErrInvalidBody);

  const auto result = co_await google.HandleGoogleCallback(code, ClientOf(c));
  if (!result) {
    // Refused before Google was asked: not logged, or a flood of callbacks would flood the log too.
    if (errors::Is(result.error(), service::authService::ErrGoogleBusy)) {
      co_return reply::Error(c, 503, "Google sign-in is busy, try again in a moment");
    }
    proclog::Printf("Google OAuth callback error: {}", result.error().Text());
    co_return reply::CatalogueError(c, result.error());
  }
  const std::string& lang = result->Response.User.Lang;
  // A redirect has no body for the token, so it travels in a cookie that LoginTotp reads. With the
  // language tag "de" the browser lands on /de/login/totp under BaseURL, and with a value that is
  // no tag on /en/login/totp. The auth cookies are not set on this path.
  if (!result->MfaToken.empty()) {
    c.SetCookie(MfaTokenCookie(config->App, result->MfaToken, std::chrono::system_clock::now()));
    co_return c.Redirect(config->App.BaseURL + "/" +
                             (service::authService::IsLangTag(lang) ? lang : std::string(kDefaultLang)) + "/login/totp",
                         303);
  }
  setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
  // A stored language that is no language code never reaches the Location header.
  co_return c.Redirect(
      config->App.BaseURL + "/" + (service::authService::IsLangTag(lang) ? lang : std::string(kDefaultLang)), 303);
}

// ---- Routes ----------------------------------------------------------------------------------

::web::Router AuthHandlerRoutes(::web::Router& router) {
  // The handler and the middleware in front of /me each get an AuthService of their own.
  return AuthHandlerRoutes(router, NewAuthHandler(), service::authService::NewAuthService());
}

::web::Router AuthHandlerRoutes(::web::Router& router, AuthHandler handler,
                                service::authService::AuthService meService) {
  // The route closures share ownership of one handler, which therefore lives as long as the routes
  // do.
  const auto h = std::make_shared<const AuthHandler>(std::move(handler));
  // The Google callback sets cookies too, but it is Google's redirect, a GET without a body: the
  // state cookie, bound to the browser that started the sign-in, is what guards it.
  const ::web::Handler guard = CookieRequestGuard(h->config->App);
  // The guard runs before the handler on the POST routes that end in SignedIn and so set auth
  // cookies: both login steps, complete-registration and refresh. A new POST route that signs a
  // browser in needs it too.
  router.Post("/login", guard, [h](::web::Ctx& c) { return h->Login(c); });
  router.Post("/login/totp", guard, [h](::web::Ctx& c) { return h->LoginTotp(c); });
  router.Post("/register", [h](::web::Ctx& c) { return h->Register(c); });
  router.Post("/complete-registration", guard, [h](::web::Ctx& c) { return h->CompleteRegistration(c); });
  router.Post("/forgot-password", [h](::web::Ctx& c) { return h->ForgotPassword(c); });
  router.Post("/reset-password", [h](::web::Ctx& c) { return h->ResetPassword(c); });
  router.Post("/logout", [h](::web::Ctx& c) { return h->Logout(c); });
  router.Post("/refresh", guard, [h](::web::Ctx& c) { return h->RefreshToken(c); });
  router.Get("/google", [h](::web::Ctx& c) { return h->GoogleLogin(c); });
  router.Get("/google/callback", [h](::web::Ctx& c) { return h->GoogleCallback(c); });
  router.Post("/confirm-email", [h](::web::Ctx& c) { return h->ConfirmEmail(c); });
  // After the public routes: the middleware sees only what they did not answer, /me included.
  ::web::Router guarded = router.Group("", middleware::AuthMiddleware(std::move(meService)));
  // Registered on the guarded group and not on router, since Me reads the session the middleware
  // leaves in the request.
  guarded.Get("/me", [h](::web::Ctx& c) { return h->Me(c); });
  return router;
}

}  // namespace delivery::web::api::public_
