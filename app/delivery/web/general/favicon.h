#pragma once

#include "config/config.h"

namespace web {
class Router;
}

namespace delivery::web::general {

// GET /favicon.ico: img/favicon.ico of assets/public (relative to the working directory). A missing
// file is a 404 through the error handler; it never falls through to the back-office routes.
void Favicon(::web::Router& app, const config::Config& cfg);

}  // namespace delivery::web::general
