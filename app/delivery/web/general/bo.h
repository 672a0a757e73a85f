#pragma once

#include <string>

namespace web {
class Router;
}

namespace delivery::web::general {

// The back-office files on GET /* (install after every other route), three handlers in turn:
// the files of ASSETS/public, then those of ASSETS/public/dist, then ASSETS/public/dist/index.html
// for any other path whose last segment has no file extension, so the single-page application
// handles its own routes in the browser. A missing file ("/js/nope.js"), or a missing index file,
// is a 404 through the error handler. Every file is sent with Cache-Control: no-cache and an
// ETag (If-None-Match: 304), as its .gz copy when the browser accepts gzip, and HTML with the
// pages' security headers.
void InitBo(::web::Router& app, const std::string& assetsDir = "assets");

}  // namespace delivery::web::general
