#include "delivery/web/api/public/auth.h"

#include "delivery/locals.h"
#include "delivery/middleware/auth.h"
#include "delivery/web/api/public/auth_cookies.h"
#include "model/customer.h"
#include "utils/i18n/i18n.h"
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
using utils::i18n::T_;

constexpr std::string_view kDefaultLang = "en";

// The request body as the record `parse` makes of it; nullopt for a body that cannot be bound.
template <class Parse>
auto bindRequest(const ::web::Ctx& c, Parse parse) -> std::optional<typename decltype(parse(nlohmann::json{}))::value_type> {
  auto body = ::web::BindBody(c);
  if (!body) return std::nullopt;
  auto request = parse(*body);
  if (!request) return std::nullopt;
  return std::move(*request);
}

// One string member of a bound body: absent or null gives an empty text, another type fails.
errors::Result<std::string> stringMember(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string{};
  if (!it->is_string()) return errors::Fail(errors::Error::New(std::string("member ") + key + " is not a string"));
  return it->get<std::string>();
}

::web::MaybeError messageReply(::web::Ctx& c, int status, std::string_view key) {
  c.Status(status);
  return c.JSON(nlohmann::ordered_json{{"message", T_(c, key)}});
}

// {"error": message of `err`} with a status of the caller's choosing.
::web::MaybeError errorWithStatus(::web::Ctx& c, int status, const errors::Error& err) {
  c.Status(status);
  return c.JSON(nlohmann::ordered_json{{"error", rerr::GetErrorCode(c, err)}});
}

::web::MaybeError signedIn(const AuthHandler& h, ::web::Ctx& c, int status, const SignInResult& result) {
  h.setAuthCookies(c, result.Response.AccessToken, result.RefreshToken);
  c.Status(status);
  return c.JSON(nlohmann::ordered_json(result.Response));
}

}  // namespace

AuthHandler::AuthHandler(service::authService::AuthService authService, service::authService::GoogleOAuth google,
                         const config::Config& config)
    : authService(std::move(authService)), google(std::move(google)), config(&config) {}

AuthHandler NewAuthHandler() {
  auto auth = service::authService::NewAuthService();
  auto google = service::authService::NewGoogleOAuth(auth);
  return AuthHandler(std::move(auth), std::move(google), config::Get());
}

// ---- Cookies ---------------------------------------------------------------------------------

void AuthHandler::setAuthCookies(::web::Ctx& c, std::string_view accessToken, std::string_view rawRefreshToken) const {
  for (const auto& cookie : authCookies(*config, accessToken, rawRefreshToken, std::chrono::system_clock::now())) {
    c.SetCookie(cookie);
  }
}

void AuthHandler::clearAuthCookies(::web::Ctx& c) const {
  for (const auto& cookie : clearedAuthCookies(*config, std::chrono::system_clock::now())) c.SetCookie(cookie);
}

// ---- Local accounts --------------------------------------------------------------------------

::web::MaybeError AuthHandler::Login(::web::Ctx& c) const {
  const auto request = bindRequest(c, model::ParseLoginRequest);
  if (!request) return rerr::ErrorReply(c, rerr::ErrInvalidBody);
  if (request->Email.empty() || request->Password.empty()) return rerr::ErrorReply(c, rerr::ErrEmailPasswordRequired);
  const auto result = authService.Login(*request);
  if (!result) return rerr::ErrorReply(c, result.error());
  return signedIn(*this, c, 200, *result);
}

::web::MaybeError AuthHandler::Register(::web::Ctx& c) const {
  const auto request = bindRequest(c, model::ParseRegisterRequest);
  if (!request) return rerr::ErrorReply(c, rerr::ErrInvalidBody);
  if (request->FirstName.empty() || request->LastName.empty()) {
    return rerr::ErrorReply(c, rerr::ErrFirstLastNameRequired);
  }
  if (request->Email.empty() || request->Password.empty()) return rerr::ErrorReply(c, rerr::ErrEmailPasswordRequired);
  if (auto registered = authService.Register(*request); !registered) {
    proclog::Printf("Register error: {}", registered.error().Text());
    return rerr::ErrorReply(c, registered.error());
  }
  return messageReply(c, 201, "auth.auth_registration_successful");
}

::web::MaybeError AuthHandler::CompleteRegistration(::web::Ctx& c) const {
  const auto request = bindRequest(c, model::ParseCompleteRegistrationRequest);
  if (!request) return rerr::ErrorReply(c, rerr::ErrInvalidBody);
  if (request->Token.empty()) return rerr::ErrorReply(c, rerr::ErrTokenRequired);
  const auto result = authService.CompleteRegistration(*request);
  if (!result) return rerr::ErrorReply(c, result.error());
  return signedIn(*this, c, 201, *result);
}

::web::MaybeError AuthHandler::ForgotPassword(::web::Ctx& c) const {
  const auto email = bindRequest(c, [](const nlohmann::json& body) { return stringMember(body, "email"); });
  if (!email) return rerr::ErrorReply(c, rerr::ErrInvalidBody);
  if (email->empty()) return rerr::ErrorReply(c, rerr::ErrEmailRequired);
  if (auto requested = authService.RequestPasswordReset(*email); !requested) {
    // An address no account can have is a bad request; it tells nothing about accounts.
    if (rerr::GetErrorStatus(requested.error()) == 400) return rerr::ErrorReply(c, requested.error());
    proclog::Printf("Password reset request error: {}", requested.error().Text());
  }
  // The same answer whether or not the address has an account, so it reveals none.
  return messageReply(c, 200, "auth.auth_if_account_exists");
}

::web::MaybeError AuthHandler::ResetPassword(::web::Ctx& c) const {
  const auto request = bindRequest(c, model::ParseResetPasswordRequest);
  if (!request) return rerr::ErrorReply(c, rerr::ErrInvalidBody);
  if (request->Token.empty() || request->Password.empty()) return rerr::ErrorReply(c, rerr::ErrTokenPasswordRequired);
  if (auto reset = authService.ResetPassword(request->Token, request->Password); !reset) {
    return rerr::ErrorReply(c, reset.error());
  }
  return messageReply(c, 200, "auth.auth_password_reset_successfully");
}

// ---- Sessions --------------------------------------------------------------------------------

::web::MaybeError AuthHandler::Logout(::web::Ctx& c) const {
  if (const std::string token = c.Cookie(kRefreshTokenCookie); !token.empty()) authService.RevokeRefreshToken(token);
  clearAuthCookies(c);
  return messageReply(c, 200, "auth.auth_logged_out_successfully");
}

::web::MaybeError AuthHandler::RefreshToken(::web::Ctx& c) const {
  std::string token = c.Cookie(kRefreshTokenCookie);
  if (token.empty()) {
    // A body that cannot be bound counts as one without a token.
    if (auto fromBody = bindRequest(c, [](const nlohmann::json& body) { return stringMember(body, "refresh_token"); })) {
      token = std::move(*fromBody);
    }
  }
  if (token.empty()) return rerr::ErrorReply(c, rerr::ErrRefreshTokenRequired);

  const auto result = authService.RefreshToken(token);
  if (!result) {
    // Only a refusal ends the browser's session: after an internal failure (the database, say)
    // the token may still be good, and the next refresh can succeed.
    if (rerr::FindEntry(result.error()) != nullptr) clearAuthCookies(c);
    return rerr::ErrorReply(c, result.error());
  }
  return signedIn(*this, c, 200, *result);
}

::web::MaybeError AuthHandler::Me(::web::Ctx& c) const {
  const auto& user = c.Locals<delivery::Locals>().user;
  if (!user) return rerr::ErrorReply(c, rerr::ErrNotAuthenticated);
  return c.JSON(nlohmann::ordered_json{{"user", *user}});
}

// ---- Google sign-in --------------------------------------------------------------------------

::web::MaybeError AuthHandler::GoogleLogin(::web::Ctx& c) const {
  const auto state = service::authService::GenerateOAuthState();
  if (!state) {
    c.Status(500);
    return c.JSON(nlohmann::ordered_json{{"error", T_(c, rerr::kInternalServerErrorKey)}});
  }
  c.SetCookie(oauthStateCookie(config->App, *state, std::chrono::system_clock::now()));
  return c.Redirect(google.GetGoogleAuthURL(*state), 303);
}

::web::MaybeError AuthHandler::GoogleCallback(::web::Ctx& c) const {
  const std::string expected = c.Cookie(kOAuthStateCookie);
  if (expected.empty() || expected != c.Query("state")) return errorWithStatus(c, 400, rerr::ErrInvalidToken);
  c.SetCookie(clearedOAuthStateCookie(config->App, std::chrono::system_clock::now()));

  const std::string code = c.Query("code");
  if (code.empty()) return errorWithStatus(c, 400, rerr::ErrInvalidBody);

  const auto result = google.HandleGoogleCallback(code);
  if (!result) {
    proclog::Printf("Google OAuth callback error: {}", result.error().Text());
    return rerr::ErrorReply(c, result.error());
  }
  setAuthCookies(c, result->Response.AccessToken, result->RefreshToken);
  const std::string& lang = result->Response.User.Lang;
  return c.Redirect(config->App.BaseURL + "/" + (lang.empty() ? std::string(kDefaultLang) : lang), 303);
}

// ---- Routes ----------------------------------------------------------------------------------

::web::Router AuthHandlerRoutes(::web::Router& router) {
  return AuthHandlerRoutes(router, NewAuthHandler(), service::authService::NewAuthService());
}

::web::Router AuthHandlerRoutes(::web::Router& router, AuthHandler handler,
                                service::authService::AuthService meService) {
  const auto h = std::make_shared<const AuthHandler>(std::move(handler));
  router.Post("/login", [h](::web::Ctx& c) { return h->Login(c); });
  router.Post("/register", [h](::web::Ctx& c) { return h->Register(c); });
  router.Post("/complete-registration", [h](::web::Ctx& c) { return h->CompleteRegistration(c); });
  router.Post("/forgot-password", [h](::web::Ctx& c) { return h->ForgotPassword(c); });
  router.Post("/reset-password", [h](::web::Ctx& c) { return h->ResetPassword(c); });
  router.Post("/logout", [h](::web::Ctx& c) { return h->Logout(c); });
  router.Post("/refresh", [h](::web::Ctx& c) { return h->RefreshToken(c); });
  router.Get("/google", [h](::web::Ctx& c) { return h->GoogleLogin(c); });
  router.Get("/google/callback", [h](::web::Ctx& c) { return h->GoogleCallback(c); });
  // After the public routes: the middleware sees only what they did not answer, /me included.
  ::web::Router guarded = router.Group("", middleware::AuthMiddleware(std::move(meService)));
  guarded.Get("/me", [h](::web::Ctx& c) { return h->Me(c); });
  return router;
}

}  // namespace delivery::web::api::public_
