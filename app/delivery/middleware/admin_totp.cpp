/*
 * When required, asks on each request whether the signed-in customer has two-factor sign-in
 * enabled. The setting is read once, when the handler is built, so changing it later does not
 * affect an existing handler.
 */
#include "delivery/middleware/admin_totp.h"

#include "config/config.h"
#include "delivery/locals.h"
#include "delivery/reply.h"
#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>
#include <web/ctx.h>

#include <memory>
#include <utility>

namespace delivery::middleware {

::web::Handler AdminTotpMiddleware() {
  return AdminTotpMiddleware(config::Get().Auth.AdminRequireTOTP,
                             service::authService::TwoFactorService(service::authService::NewAuthService()));
}

::web::Handler AdminTotpMiddleware(bool required, service::authService::TwoFactorService twoFactor) {
  if (!required) return [](::web::Ctx& c) -> async::Task<::web::MaybeError> { co_return co_await c.Next(); };
  // Shared, so copies of the handler use one immutable service.
  const auto service = std::make_shared<const service::authService::TwoFactorService>(std::move(twoFactor));
  return [service](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    const auto enabled = co_await service->Enabled(SignedIn(c).ID);
    // A failed lookup ends the request here, so an unreadable state does not count as enabled.
    if (!enabled) {
      proclog::Error("two-factor state not read", {{"error", enabled.error().Text()}});
      co_return reply::InternalError(c);
    }
    if (!*enabled) co_return reply::CatalogueError(c, utils::responseErrors::ErrTotpRequired);
    co_return co_await c.Next();
  };
}

}  // namespace delivery::middleware
