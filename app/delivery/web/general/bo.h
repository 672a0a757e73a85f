#pragma once

namespace web {
class Router;
}

namespace delivery::web::general {

// The back-office files on GET /* (install after every other route), three handlers in turn:
// the files of assets/public, then those of assets/public/dist (both with a 30-day Cache-Control),
// then ./assets/public/dist/index.html for any other path whose last segment has no file
// extension, so the single-page application handles its own routes in the browser. A missing
// file ("/js/nope.js"), or a missing index file, is a 404 through the error handler.
void InitBo(::web::Router& app);

}  // namespace delivery::web::general
