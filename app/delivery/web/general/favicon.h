#pragma once

#include "config/config.h"

#include <string>

namespace web {
class Router;
}

namespace delivery::web::general {

// GET /favicon.ico: img/favicon.ico of ASSETS/public. A missing file is a 404 through the error
// handler; it never falls through to the back-office routes.
void Favicon(::web::Router& app, const config::Config& cfg, const std::string& assetsDir = "assets");

}  // namespace delivery::web::general
