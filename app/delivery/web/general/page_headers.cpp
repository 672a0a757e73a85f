/*
 * Holds the two fixed header lists for HTML pages and copies a list onto a reply. Both lists come
 * from WithPolicy, so they share every header but the policy, and the policies differ only in
 * style-src.
 */
#include "delivery/web/general/page_headers.h"

#include <web/ctx.h>

namespace delivery::web::general {
namespace {

HeaderList WithPolicy(std::string policy) {
  return {{"Content-Security-Policy", std::move(policy)},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}};
}

}  // namespace

const HeaderList& BackOfficePageHeaders() {
  // Built once, on the first call, even when threads race for it; callers may keep the reference
  // while the process runs.
  static const HeaderList kHeaders = WithPolicy(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  return kHeaders;
}

const HeaderList& SwaggerPageHeaders() {
  static const HeaderList kHeaders = WithPolicy(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  return kHeaders;
}

void SetPageHeaders(::web::Ctx& c, const HeaderList& headers) {
  for (const auto& [name, value] : headers) c.SetHeader(name, value);
}

}  // namespace delivery::web::general
