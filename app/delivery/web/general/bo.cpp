#include "delivery/web/general/bo.h"

#include "delivery/web/general/page_headers.h"

#include <errors/error.h>
#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include <fmt/format.h>

#include <cctype>
#include <cstddef>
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

// The API's paths are never pages: an unknown one is the router's own not-found error, so that a
// client of the API gets JSON rather than the application's HTML. Routes match regardless of
// case, and so does this.
bool UnderAPI(std::string_view path) {
  constexpr std::string_view kPrefix = "/api";
  if (path.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) != kPrefix[i]) return false;
  }
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

// A missing file is the not-found error of a missing favicon, so that a broken asset link is not
// answered with a page.
async::Task<::web::MaybeError> NotFound(::web::Ctx& /*c*/) {
  co_return errors::Error::Http(404, "sendfile: file not found");
}

async::Task<::web::MaybeError> OnlyApplicationPaths(::web::Ctx& c) {
  if (UnderAPI(c.Path())) co_return errors::Error::Http(404, fmt::format("Cannot {} {}", c.Method(), c.Path()));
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
