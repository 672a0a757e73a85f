#pragma once

#include "route_table.h"

#include <web/app.h>

namespace web::detail {

class FileCache;

// What a request needs from its application; lives as long as the App.
struct AppCore {
  Options options;
  ErrorHandler errorHandler;
  RouteTable* table = nullptr;
  FileCache* files = nullptr;
};

}  // namespace web::detail
