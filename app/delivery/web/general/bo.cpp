#include "delivery/web/general/bo.h"

#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

namespace delivery::web::general {
namespace {

// Found files may be kept by browsers and proxies for 30 days.
constexpr std::string_view kCacheControl = "public, max-age=2592000";

// The fall-back carries no Cache-Control, so a new build of the application reaches browsers at once.
async::Task<::web::MaybeError> ServeIndex(::web::Ctx& c) {
  c.Status(200);
  co_return c.SendFile("./assets/public/dist/index.html");
}

}  // namespace

void InitBo(::web::Router& app) {
  const ::web::StaticOptions cached{.cacheControl = std::string(kCacheControl)};
  app.Get("/*", ::web::StaticHandler("assets/public", cached), ::web::StaticHandler("assets/public/dist", cached),
          ServeIndex);
}

}  // namespace delivery::web::general
