#pragma once

#include "config/config.h"

#include <web/app.h>
#include <web/router.h>

#include <optional>
#include <string>

namespace delivery::web {

// The web server: the application, the configuration and the three route groups that Setup fills.
class Server {
 public:
  static Server New(::web::App& app, const config::Config& cfg);

  ::web::App& App() const { return *app_; }
  const config::Config& Cfg() const { return *cfg_; }

  // Installs the middlewares and routes in their fixed order.
  ::web::MaybeError Setup();

  // Listens on Server.Host:Server.Port, waits for SIGINT or SIGTERM and shuts down gracefully
  // within 10 seconds. An address that cannot be listened on is returned at once, before any
  // signal is awaited. A failed shutdown logs "Shutdown error:" and ends the process with status 1.
  // Expects the two signals to be blocked in every thread (BlockTerminationSignals).
  ::web::MaybeError Run();

 private:
  Server(::web::App& app, const config::Config& cfg) : app_(&app), cfg_(&cfg) {}

  ::web::App* app_;
  const config::Config* cfg_;
  std::optional<::web::Router> api_;
  std::optional<::web::Router> public_;
  std::optional<::web::Router> restricted_;
  std::string assetsDir_;  // the folder of the served files, found by Setup
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// Run receives them through its queue. Call before any thread exists.
void BlockTerminationSignals();

}  // namespace delivery::web
