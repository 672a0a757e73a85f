#pragma once

// With AUTH_ADMIN_REQUIRE_TOTP, after the administrators' middleware: an administrator without
// two-factor sign-in enabled gets 403 with the translated message of ErrTotpRequired on the admin
// routes until they enable it (on their account, which stays open to them). Without the setting
// it only passes requests on.

#include "service/authService/two_factor.h"

#include <web/handler.h>

namespace delivery::middleware {

// On the process-wide configuration, with a service of its own.
::web::Handler AdminTotpMiddleware();
::web::Handler AdminTotpMiddleware(bool required, service::authService::TwoFactorService twoFactor);

}  // namespace delivery::middleware
