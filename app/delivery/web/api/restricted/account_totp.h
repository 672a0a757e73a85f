#pragma once

// Two-factor sign-in of the signed-in customer's own account on /api/v1/restricted/account/totp,
// behind the authentication middleware: its state, setup, enabling, disabling and new recovery
// codes. Bodies are JSON objects whose members are all known and strings (400 otherwise); the
// changes pass the cookie guard. Failures are the catalogue's error replies, 429 with Retry-After
// when the guessing limit of the log-in refuses a code or the current password.

#include "delivery/client_address.h"
#include "service/authService/two_factor.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api::restricted {

class TotpHandler {
 public:
  // `config` must outlive the handler (the process-wide configuration does).
  TotpHandler(service::authService::TwoFactorService twoFactor, TrustedProxies trustedProxies,
              const config::Config& config)
      : twoFactor(std::move(twoFactor)), trustedProxies(std::move(trustedProxies)), config(&config) {}

  // GET /totp: {"enabled", "recovery_codes_left"}.
  async::Task<::web::MaybeError> Status(::web::Ctx& c) const;
  // POST /totp/setup: {"secret", "otpauth_uri", "qr_svg"}; nothing is enforced until enabled.
  async::Task<::web::MaybeError> Setup(::web::Ctx& c) const;
  // POST /totp/enable {"code"}: {"recovery_codes": [...]}, shown this once.
  async::Task<::web::MaybeError> Enable(::web::Ctx& c) const;
  // POST /totp/disable {"current_password", "code"}: 204; a recovery code serves as the code.
  async::Task<::web::MaybeError> Disable(::web::Ctx& c) const;
  // POST /totp/recovery-codes {"code"}: a new set, which voids the old one.
  async::Task<::web::MaybeError> RecoveryCodes(::web::Ctx& c) const;

  service::authService::TwoFactorService twoFactor;
  TrustedProxies trustedProxies;
  const config::Config* config;
};

// Registers the routes on `router` (the /api/v1/restricted/account group) with a service of their
// own on the process-wide configuration and database handle, and returns the group.
::web::Router TotpHandlerRoutes(::web::Router& router);
::web::Router TotpHandlerRoutes(::web::Router& router, TotpHandler handler);

}  // namespace delivery::web::api::restricted
