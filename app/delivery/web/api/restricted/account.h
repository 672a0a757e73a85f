#pragma once

// The signed-in customer's own account on /api/v1/restricted/account, behind the authentication
// middleware: profile, password, address change, deletion and export. Bodies are JSON objects
// whose members are all known and strings (400 otherwise); the changes pass the cookie guard
// (JSON only, no foreign Origin). Failures are the catalogue's error replies, 429 with
// Retry-After when the current password's guessing limit refuses.

#include "config/config.h"
#include "delivery/client_address.h"
#include "service/authService/account.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api::restricted {

class AccountHandler {
 public:
  // `config` must outlive the handler (the process-wide configuration does).
  AccountHandler(service::authService::AccountService account, TrustedProxies trustedProxies,
                 const config::Config& config)
      : account(std::move(account)), trustedProxies(std::move(trustedProxies)), config(&config) {}

  // GET "": the profile.
  async::Task<::web::MaybeError> Get(::web::Ctx& c) const;
  // PATCH "": any of first_name, last_name, lang, time_zone; 200 and the profile.
  async::Task<::web::MaybeError> Patch(::web::Ctx& c) const;
  // POST /password: 200 {"message"}; the request's session stays, every other ends.
  async::Task<::web::MaybeError> Password(::web::Ctx& c) const;
  // POST /email: 202 {"message"}; the link goes to the new address.
  async::Task<::web::MaybeError> Email(::web::Ctx& c) const;
  // DELETE "": 204, the authentication cookies cleared.
  async::Task<::web::MaybeError> Delete(::web::Ctx& c) const;
  // GET /export: one JSON document of what is stored about the customer.
  async::Task<::web::MaybeError> Export(::web::Ctx& c) const;

  service::authService::AccountService account;
  TrustedProxies trustedProxies;
  const config::Config* config;
};

// Registers the routes on `router` (the /api/v1/restricted/account group) with a service of their
// own on the process-wide configuration and database handle, and returns the group.
::web::Router AccountHandlerRoutes(::web::Router& router);
::web::Router AccountHandlerRoutes(::web::Router& router, AccountHandler handler);

}  // namespace delivery::web::api::restricted
