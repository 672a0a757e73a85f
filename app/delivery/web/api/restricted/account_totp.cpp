/*
 * Answers the two-factor requests of the signed-in customer by passing them to the two-factor
 * service. A handler that changes something first has StringMembers check the body, then builds
 * the caller from the signed-in id, the session and the client address, and awaits the service.
 * Errors leave through Failure, which needs the refusal the service may have filled in to choose
 * between 429 and the catalogue's reply. Replies that carry a secret or recovery codes are marked
 * as not to be stored.
 */
#include "delivery/web/api/restricted/account_totp.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "delivery/web/api/public/cookie_request_guard.h"
#include "delivery/web/api/restricted/account_request.h"
#include "utils/responseErrors/response_errors.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;
namespace auth = service::authService;
using nlohmann::ordered_json;

::web::MaybeError CodesReply(::web::Ctx& c, const std::vector<std::string>& codes) {
  // Shown once: no cache may keep them.
  c.SetHeader("Cache-Control", "no-store");
  return c.JSON(ordered_json{{"recovery_codes", codes}});
}

}  // namespace

async::Task<::web::MaybeError> TotpHandler::Status(::web::Ctx& c) const {
  const auto status = co_await twoFactor.Status(SignedIn(c).ID);
  // No code or password is checked here, so there is no refusal to pass and the reply is the
  // catalogue's.
  if (!status) co_return Failure(c, "two-factor state not read", status.error(), std::nullopt);
  co_return c.JSON(ordered_json{{"enabled", status->Enabled}, {"recovery_codes_left", status->RecoveryCodesLeft}});
}

async::Task<::web::MaybeError> TotpHandler::Setup(::web::Ctx& c) const {
  // With no known members, only an absent body or {} passes; {"code":"1"} is answered with
  // ErrInvalidBody before the service is called.
  if (!StringMembers(c, {})) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  const auto setup = co_await twoFactor.Setup(caller);
  if (!setup) co_return Failure(c, "two-factor sign-in not set up", setup.error(), std::nullopt);
  // The reply holds the secret, and the otpauth URI carries it again, so no cache may store it.
  c.SetHeader("Cache-Control", "no-store");
  co_return c.JSON(
      ordered_json{{"secret", setup->Secret}, {"otpauth_uri", setup->OtpauthURI}, {"qr_svg", setup->QRSvg}});
}

async::Task<::web::MaybeError> TotpHandler::Enable(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"code"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  // Filled through the pointer when the guessing limit refuses. It lives in the coroutine's frame,
  // so the pointer stays valid while the service call is suspended.
  std::optional<auth::GuessRefusal> refusal;
  // A body without "code" is not a body error: Member gives empty text, and the service decides on
  // it.
  const auto codes = co_await twoFactor.Enable(caller, Member(*body, "code"), &refusal);
  if (!codes) co_return Failure(c, "two-factor sign-in not enabled", codes.error(), refusal);
  co_return CodesReply(c, *codes);
}

async::Task<::web::MaybeError> TotpHandler::Disable(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"current_password", "code"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  std::optional<auth::GuessRefusal> refusal;
  const std::string password = Member(*body, "current_password");
  const std::string code = Member(*body, "code");
  // Success has no value to send, hence the bare 204; a failure may carry a refusal from either of
  // the two texts.
  if (auto done = co_await twoFactor.Disable(caller, password, code, &refusal); !done)
    co_return Failure(c, "two-factor sign-in not disabled", done.error(), refusal);
  co_return c.SendStatus(204);
}

async::Task<::web::MaybeError> TotpHandler::RecoveryCodes(::web::Ctx& c) const {
  const auto body = StringMembers(c, {"code"});
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auth::AccountCaller caller{SignedIn(c).ID, SignedIn(c).SessionID, RequestClient(c, trustedProxies)};
  std::optional<auth::GuessRefusal> refusal;
  const auto codes = co_await twoFactor.RenewRecoveryCodes(caller, Member(*body, "code"), &refusal);
  if (!codes) co_return Failure(c, "recovery codes not renewed", codes.error(), refusal);
  co_return CodesReply(c, *codes);
}

::web::Router TotpHandlerRoutes(::web::Router& router) {
  const auto& cfg = config::Get();
  return TotpHandlerRoutes(router, TotpHandler(service::authService::NewTwoFactorService(),
                                               TrustedProxies::Parse(cfg.Server.TrustedProxies), cfg));
}

::web::Router TotpHandlerRoutes(::web::Router& router, TotpHandler handler) {
  // The tasks keep only a plain pointer to the handler. The copies of h in the registered lambdas
  // are what keep it alive, so a lambda that captured a reference instead would dangle once this
  // function returns.
  const auto h = std::make_shared<const TotpHandler>(std::move(handler));
  // One guard serves the four POST routes and stands before their handlers. GET /totp goes without
  // it because it only reads.
  const ::web::Handler guard = public_::CookieRequestGuard(h->config->App);
  router.Get("/totp", [h](::web::Ctx& c) { return h->Status(c); });
  router.Post("/totp/setup", guard, [h](::web::Ctx& c) { return h->Setup(c); });
  router.Post("/totp/enable", guard, [h](::web::Ctx& c) { return h->Enable(c); });
  router.Post("/totp/disable", guard, [h](::web::Ctx& c) { return h->Disable(c); });
  router.Post("/totp/recovery-codes", guard, [h](::web::Ctx& c) { return h->RecoveryCodes(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
