#include "delivery/web/general/health.h"

#include <web/ctx.h>
#include <web/router.h>

namespace delivery::web::general {

void InitHealth(::web::Router& app, const config::Config& cfg) {
  // The reply never changes while the process runs, so it is serialised once.
  nlohmann::ordered_json body{{"status", "ok"}, {"app", cfg.App.Name}, {"version", cfg.App.Version}};
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Awaitable, so that the whole chain stays on the io thread.
  app.Get("/health",
          [text = std::move(text)](::web::Ctx& c) -> async::Task<::web::MaybeError> { co_return c.RawJSON(text); });
}

}  // namespace delivery::web::general
