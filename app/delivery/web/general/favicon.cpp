#include "delivery/web/general/favicon.h"

#include <web/ctx.h>
#include <web/router.h>

namespace delivery::web::general {

void Favicon(::web::Router& app, const config::Config& /*cfg*/, const std::string& assetsDir) {
  // Returning the error (rather than passing on) keeps the request away from the /* routes.
  app.Get("/favicon.ico", [root = assetsDir + "/public"](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    co_return c.SendFile("img/favicon.ico", root);
  });
}

}  // namespace delivery::web::general
