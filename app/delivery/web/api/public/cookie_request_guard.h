#pragma once

// The check in front of the routes that set authentication cookies (log-in, refresh, the end of
// registration), against log-in CSRF: a browser sends a cross-site form or a text/plain body
// without asking, and a JSON body only after a CORS preflight, which a request with credentials
// cannot pass here (the CORS headers name no origin).
//
//   Origin present, and neither the request's own origin (its Host) nor APP_BASE_URL's: 403.
//   A body (or a Content-Type) other than application/json: 415.
//
// A request without a body and without Content-Type passes (the back office's refresh sends
// nothing but its cookie), and so does one without Origin (clients outside a browser).

#include "config/config.h"

#include <web/handler.h>

#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::public_ {

// "scheme://host[:port]" in lower case without the scheme's default port, for an http or https
// URL or origin; nullopt for anything else ("null", no scheme, no host).
std::optional<std::string> NormalOrigin(std::string_view url);

// Passes an acceptable request on with c.Next(); answers the others itself.
::web::Handler CookieRequestGuard(const config::AppConfig& app);

}  // namespace delivery::web::api::public_
