/*
 * Lists and ends the signed-in customer's sessions by passing the customer's id to the
 * authentication service and turning its result into a reply. Each handler reads the customer from
 * the request, awaits the service once, and answers a failure from the catalogue. The routes share
 * one handler, and a fallback registered after them answers DELETE requests that none of them
 * took.
 */
#include "delivery/web/api/restricted/sessions.h"

#include "config/config.h"
#include "delivery/locals.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/timefmt/rfc3339.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;

// A DELETE below the group that no route took has no session to end, as a malformed id has not.
async::Task<::web::MaybeError> NoSuchSession(::web::Ctx& c) {
  // Other methods go on down the chain, so only an unmatched DELETE gets the session-not-found
  // reply.
  if (c.Method() != "DELETE") co_return co_await c.Next();
  co_return reply::CatalogueError(c, rerr::ErrSessionNotFound);
}

}  // namespace

async::Task<::web::MaybeError> SessionsHandler::List(::web::Ctx& c) const {
  const auto customer = SignedIn(c);
  const auto sessions = co_await authService.ListSessions(customer.ID);
  if (!sessions) co_return reply::CatalogueError(c, sessions.error());
  // Starts as an explicit array so that a customer without sessions gets [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *sessions) {
    out.push_back({
        {"id", s.ID},
        {"created_at", utils::timefmt::FormatRFC3339Nano(s.CreatedAt)},
        {"last_used_at", utils::timefmt::FormatRFC3339Nano(s.LastUsedAt)},
        {"user_agent", s.UserAgent},
        {"ip", s.IP},
        {"current", customer.SessionID == s.ID},
    });
  }
  co_return c.JSON(out);
}

async::Task<::web::MaybeError> SessionsHandler::End(::web::Ctx& c) const {
  const std::uint64_t customerID = SignedIn(c).ID;
  const auto id = c.Param<std::uint64_t>("id");
  // A missing, malformed or zero id gets the not-found reply without reaching the service.
  if (!id || *id == 0) co_return reply::CatalogueError(c, rerr::ErrSessionNotFound);
  const auto client = RequestClient(c, trustedProxies);
  // The customer's id goes along with the session id, so the service can tell whose session is
  // being ended.
  if (auto ended = co_await authService.EndSession(customerID, *id, client); !ended)
    co_return reply::CatalogueError(c, ended.error());
  co_return c.SendStatus(204);
}

async::Task<::web::MaybeError> SessionsHandler::EndOthers(::web::Ctx& c) const {
  const auto customer = SignedIn(c);
  const auto client = RequestClient(c, trustedProxies);
  // The request's own session id is passed as the one to keep.
  const auto ended = co_await authService.EndOtherSessions(customer.ID, customer.SessionID, client);
  if (!ended) co_return reply::CatalogueError(c, ended.error());
  co_return c.JSON(nlohmann::ordered_json{{"ended", *ended}});
}

::web::Router SessionsHandlerRoutes(::web::Router& router) {
  // The proxy list is parsed once, at registration, so a later configuration change does not reach
  // these routes.
  return SessionsHandlerRoutes(router, SessionsHandler(service::authService::NewAuthService(),
                                                       TrustedProxies::Parse(config::Get().Server.TrustedProxies)));
}

::web::Router SessionsHandlerRoutes(::web::Router& router, SessionsHandler handler) {
  // Each route's lambda holds a share of the handler, which keeps it alive after this function
  // returns; the coroutines themselves hold only a plain pointer to it.
  const auto h = std::make_shared<const SessionsHandler>(std::move(handler));
  router.Get("", [h](::web::Ctx& c) { return h->List(c); });
  router.Post("/revoke-others", [h](::web::Ctx& c) { return h->EndOthers(c); });
  router.Delete("/{id}", [h](::web::Ctx& c) { return h->End(c); });
  // Must stay after the routes: registered earlier, it would answer DELETE /{id} before End could
  // run.
  router.Use(NoSuchSession);
  return router;
}

}  // namespace delivery::web::api::restricted
