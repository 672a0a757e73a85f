#pragma once

// The security headers of the HTML pages the server sends. Neither page runs inline script, so
// scripts come from the server alone; no page may be framed, and no address (the mailed links
// carry tokens) leaves in a Referer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {
class Ctx;
}

namespace delivery::web::general {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The back office: scripts, styles, requests and pictures from the server only.
const HeaderList& BackOfficePageHeaders();
// The Swagger page: the same, except that Swagger UI sets styles inline.
const HeaderList& SwaggerPageHeaders();

void SetPageHeaders(::web::Ctx& c, const HeaderList& headers);

}  // namespace delivery::web::general
