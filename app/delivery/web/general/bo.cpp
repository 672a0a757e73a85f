#include "delivery/web/general/bo.h"

#include "delivery/web/general/page_headers.h"

#include <errors/error.h>
#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include <string_view>

namespace delivery::web::general {
namespace {

// Every file is revalidated: after an upgrade a returning browser gets the new back office at
// once, and an unchanged file costs a 304.
constexpr std::string_view kCacheControl = "no-cache";

// A last segment like "app.js" names a file, never a route of the application.
bool NamesAFile(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size();
}

// A missing file is the not-found error of a missing favicon, so that a broken asset link is not
// answered with a page.
async::Task<::web::MaybeError> NotFound(::web::Ctx& /*c*/) {
  co_return errors::Error::Http(404, "sendfile: file not found");
}

async::Task<::web::MaybeError> OnlyApplicationPaths(::web::Ctx& c) {
  if (NamesAFile(c.Path())) co_return co_await NotFound(c);
  co_return co_await c.Next();
}

}  // namespace

void InitBo(::web::Router& app, const std::string& assetsDir) {
  const ::web::StaticOptions files{.cacheControl = std::string(kCacheControl),
                                   .revalidate = true,
                                   .precompressed = true,
                                   .htmlHeaders = BackOfficePageHeaders()};
  ::web::StaticOptions index = files;
  index.anyPath = true;
  app.Get("/*", ::web::StaticHandler(assetsDir + "/public", files),
          ::web::StaticHandler(assetsDir + "/public/dist", files), OnlyApplicationPaths,
          ::web::StaticHandler(assetsDir + "/public/dist", index), NotFound);
}

}  // namespace delivery::web::general
