#include "delivery/web/general/bo.h"

#include <errors/error.h>
#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include <string_view>

namespace delivery::web::general {
namespace {

// Found files may be kept by browsers and proxies for 30 days.
constexpr std::string_view kCacheControl = "public, max-age=2592000";

// A last segment like "app.js" names a file, never a route of the application.
bool NamesAFile(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size();
}

// The fall-back carries no Cache-Control, so a new build of the application reaches browsers at once.
// A missing file is the not-found error of a missing favicon, so that a broken asset link is not
// answered with a page.
async::Task<::web::MaybeError> ServeIndex(::web::Ctx& c) {
  if (NamesAFile(c.Path())) co_return errors::Error::Http(404, "sendfile: file not found");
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
