#pragma once

// The signed-in customer's sessions on /api/v1/restricted/sessions, behind the authentication
// middleware, whose customer and session they read through delivery::SignedIn. Failures are the
// catalogue's error replies.

#include "delivery/client_address.h"
#include "service/authService/auth.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api::restricted {

class SessionsHandler {
 public:
  SessionsHandler(service::authService::AuthService authService, TrustedProxies trustedProxies)
      : authService(std::move(authService)), trustedProxies(std::move(trustedProxies)) {}

  // GET "": [{"id","created_at","last_used_at","user_agent","ip","current"}], newest first.
  async::Task<::web::MaybeError> List(::web::Ctx& c) const;
  // DELETE /{id}: 204; 404 for an id that is not one of the customer's live sessions.
  async::Task<::web::MaybeError> End(::web::Ctx& c) const;
  // POST /revoke-others: 200 {"ended": n}; the request's own session stays.
  async::Task<::web::MaybeError> EndOthers(::web::Ctx& c) const;

  service::authService::AuthService authService;
  TrustedProxies trustedProxies;  // for the client recorded with an ended session
};

// Registers the three routes on `router` (the /api/v1/restricted/sessions group) with a service of
// their own on the process-wide configuration and database handle, and returns the group.
::web::Router SessionsHandlerRoutes(::web::Router& router);
::web::Router SessionsHandlerRoutes(::web::Router& router, SessionsHandler handler);

}  // namespace delivery::web::api::restricted
