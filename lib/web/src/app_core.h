#pragma once

#include "route_table.h"

#include <web/app.h>

#include <functional>

namespace web::detail {

class FileCache;

// What a request needs from its application; lives as long as the App.
struct AppCore {
  Options options;
  ErrorHandler errorHandler;
  RouteTable* table = nullptr;
  FileCache* files = nullptr;
  std::function<bool(const Request&)> onIoThread;  // see App::RunOnIoThread
};

}  // namespace web::detail
