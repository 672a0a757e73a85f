/*
 * Translates HTTP requests into calls on the access token service and its results into JSON. Each
 * handler takes the customer's ID from the signed-in session and never from the request's input,
 * then turns a service error into a logged catalogue reply. The handlers keep no state between
 * requests; the routes share one const handler object.
 */
#include "delivery/web/api/restricted/access_tokens.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "delivery/web/api/public/cookie_request_guard.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/timefmt/rfc3339.h"

#include <web/bind.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;
namespace auth = service::authService;
using nlohmann::ordered_json;

// The creation's members: both present, nothing else, a string and an integer. A number of days
// out of any sensible range becomes 0, which the service refuses as out of range.
struct CreationBody {
  std::string Name;
  int Days = 0;
};

// Exactly two members, with both names found, proves there is no unknown third one. The type tests
// come before the get calls, which would throw on a wrong type. A number written as 30.0 is a
// float and is refused like a string.
std::optional<CreationBody> BindCreation(const ::web::Ctx& c) {
  auto body = ::web::BindBody(c);
  if (!body || !body->is_object() || body->size() != 2) return std::nullopt;
  const auto name = body->find("name");
  const auto days = body->find("expires_in_days");
  if (name == body->end() || days == body->end() || !name->is_string() || !days->is_number_integer()) {
    return std::nullopt;
  }
  CreationBody out{.Name = name->get<std::string>()};
  // The JSON library stores a parsed non-negative integer as unsigned. Reading it as 64-bit
  // unsigned and comparing before the cast to int keeps a huge number from wrapping into the valid
  // range.
  if (days->is_number_unsigned()) {
    const auto n = days->get<std::uint64_t>();
    out.Days = n <= static_cast<std::uint64_t>(auth::AccessTokenService::kMaxDays) ? static_cast<int>(n) : 0;
  } else {
    // Parsed negative numbers arrive here: -5 becomes 0 and is left to the service to refuse.
    const auto n = days->get<std::int64_t>();
    out.Days = n >= 0 && n <= auth::AccessTokenService::kMaxDays ? static_cast<int>(n) : 0;
  }
  return out;
}

// Leaves the raw token out, as the list must not reveal it. A token that has not been used has
// null for last_used_at, so the member is present either way.
ordered_json TokenJSON(const model::AccessToken& t) {
  return ordered_json{
      {"id", t.ID},
      {"name", t.Name},
      {"created_at", utils::timefmt::FormatRFC3339Nano(t.CreatedAt)},
      {"expires_at", utils::timefmt::FormatRFC3339Nano(t.ExpiresAt)},
      {"last_used_at",
       t.LastUsedAt ? ordered_json(utils::timefmt::FormatRFC3339Nano(*t.LastUsedAt)) : ordered_json(nullptr)},
  };
}

}  // namespace

// Keeps the order the service returns. The result starts as an explicit array, so a customer
// without tokens gets [] and not null.
async::Task<::web::MaybeError> AccessTokensHandler::List(::web::Ctx& c) const {
  const auto list = co_await tokens.List(SignedIn(c).ID);
  if (!list) co_return reply::LoggedCatalogueError(c, "access tokens not listed", list.error());
  ordered_json out = ordered_json::array();
  for (const auto& t : *list) out.push_back(TokenJSON(t));
  co_return c.JSON(out);
}

// A malformed body ends here before the service is called; the rules on the name and the number of
// days are the service's to apply. The client address and user agent go along for the audit trail.
async::Task<::web::MaybeError> AccessTokensHandler::Create(::web::Ctx& c) const {
  const auto body = BindCreation(c);
  if (!body) co_return reply::CatalogueError(c, rerr::ErrInvalidBody);
  const auto made = co_await tokens.Create(SignedIn(c).ID, body->Name, body->Days, RequestClient(c, trustedProxies));
  if (!made) co_return reply::LoggedCatalogueError(c, "access token not created", made.error());
  // The token is shown this once; nothing may keep the reply.
  c.SetHeader("Cache-Control", "no-store");
  c.Status(201);
  co_return c.JSON(ordered_json{
      {"id", made->Token.ID},
      {"name", made->Token.Name},
      {"token", made->Raw},
      {"created_at", utils::timefmt::FormatRFC3339Nano(made->Token.CreatedAt)},
      {"expires_at", utils::timefmt::FormatRFC3339Nano(made->Token.ExpiresAt)},
  });
}

// An id that is no number, or is 0, gets the same not-found error without a call to the service.
// The customer's ID is passed with the token's, so that the service can tie the token to its
// owner.
async::Task<::web::MaybeError> AccessTokensHandler::End(::web::Ctx& c) const {
  const auto id = c.Param<std::uint64_t>("id");
  if (!id || *id == 0) co_return reply::CatalogueError(c, rerr::ErrAccessTokenNotFound);
  if (auto ended = co_await tokens.End(SignedIn(c).ID, *id, RequestClient(c, trustedProxies)); !ended) {
    co_return reply::LoggedCatalogueError(c, "access token not ended", ended.error());
  }
  co_return c.SendStatus(204);
}

::web::Router AccessTokensHandlerRoutes(::web::Router& router) {
  const auto& cfg = config::Get();
  return AccessTokensHandlerRoutes(
      router, AccessTokensHandler(auth::AccessTokenService(), TrustedProxies::Parse(cfg.Server.TrustedProxies), cfg));
}

::web::Router AccessTokensHandlerRoutes(::web::Router& router, AccessTokensHandler handler) {
  // The lambdas return the method's task without being coroutines themselves, so the handler must
  // outlive each running task. The shared pointer in the registered lambdas keeps it alive.
  const auto h = std::make_shared<const AccessTokensHandler>(std::move(handler));
  const ::web::Handler guard = public_::CookieRequestGuard(h->config->App);
  router.Get("", [h](::web::Ctx& c) { return h->List(c); });
  router.Post("", guard, [h](::web::Ctx& c) { return h->Create(c); });
  router.Delete("/{id}", [h](::web::Ctx& c) { return h->End(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
