#pragma once

// The signed-in customer's read-only access tokens on /api/v1/restricted/account/tokens, behind the
// authentication middleware. Creation takes a JSON object of exactly "name" (a string) and
// "expires_in_days" (an integer) and passes the cookie guard (JSON only, no foreign Origin).
// Failures are the catalogue's error replies.

#include "config/config.h"
#include "delivery/client_address.h"
#include "service/authService/access_tokens.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api::restricted {

class AccessTokensHandler {
 public:
  // `config` must outlive the handler (the process-wide configuration does).
  AccessTokensHandler(service::authService::AccessTokenService tokens, TrustedProxies trustedProxies,
                      const config::Config& config)
      : tokens(std::move(tokens)), trustedProxies(std::move(trustedProxies)), config(&config) {}

  // GET "": [{"id","name","created_at","expires_at","last_used_at"}], newest first, no token.
  async::Task<::web::MaybeError> List(::web::Ctx& c) const;
  // POST "": 201 {"id","name","token","created_at","expires_at"}; the one reply with the token.
  async::Task<::web::MaybeError> Create(::web::Ctx& c) const;
  // DELETE /{id}: 204; 404 for an id that is not one of the customer's tokens.
  async::Task<::web::MaybeError> End(::web::Ctx& c) const;

  service::authService::AccessTokenService tokens;
  TrustedProxies trustedProxies;  // for the client recorded in the audit trail
  const config::Config* config;
};

// Registers the routes on `router` (the /api/v1/restricted/account/tokens group) with a service of
// their own on the process-wide configuration and database handle, and returns the group.
::web::Router AccessTokensHandlerRoutes(::web::Router& router);
::web::Router AccessTokensHandlerRoutes(::web::Router& router, AccessTokensHandler handler);

}  // namespace delivery::web::api::restricted
