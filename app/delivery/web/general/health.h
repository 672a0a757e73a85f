#pragma once

#include "config/config.h"

namespace web {
class Router;
}

namespace delivery::web::general {

// GET /health: {"status":"ok","app":APP_NAME,"version":APP_VERSION}. Consults no dependency, so it
// answers while the database is down.
void InitHealth(::web::Router& app, const config::Config& cfg);

}  // namespace delivery::web::general
