#include "delivery/web/server.h"

#include "db/mariadb.h"
#include "delivery/middleware/auth.h"
#include "delivery/middleware/cors.h"
#include "delivery/middleware/language.h"
#include "delivery/middleware/recover.h"
#include "delivery/middleware/request_log.h"
#include "delivery/web/api/languages.h"
#include "delivery/web/api/public/auth.h"
#include "delivery/web/api/restricted/access_tokens.h"
#include "delivery/web/api/restricted/account.h"
#include "delivery/web/api/restricted/account_totp.h"
#include "delivery/web/api/restricted/admin.h"
#include "delivery/web/api/restricted/repo.h"
#include "delivery/web/api/restricted/sessions.h"
#include "delivery/web/api/settings.h"
#include "delivery/web/general/assets_dir.h"
#include "delivery/web/general/bo.h"
#include "delivery/web/general/favicon.h"
#include "delivery/web/general/health.h"
#include "delivery/web/general/probes.h"
#include "delivery/web/general/swagger.h"
#include "delivery/web/metrics_listener.h"
#include "service/authService/auth.h"

#include <proclog/proclog.h>
#include <web/ctx.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace delivery::web {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

constexpr std::chrono::seconds kShutdownLimit{10};

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Server Server::New(::web::App& app, const config::Config& cfg) { return Server(app, cfg); }

::web::MaybeError Server::Setup() {
  ::web::App& app = *app_;
  // The order is part of the behaviour: recovery encloses everything, the log sees the final
  // status, CORS answers OPTIONS before any language or authentication work.
  app.Use(middleware::Recover());
  app.Use(middleware::RequestLog(app));
  app.Use(middleware::CORSMiddleware());
  // The probes must not depend on the language look-up, which asks the database.
  app.Use([language = middleware::LanguageMiddleware()](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    if (general::IsProbePath(c.Path())) co_return co_await c.Next();
    co_return co_await language(c);
  });

  assetsDir_ = general::AssetsDir(cfg_->Server);
  general::InitProbes(app);
  general::InitHealth(app, *cfg_);
  general::Favicon(app, *cfg_, assetsDir_);
  general::InitSwagger(app, assetsDir_);

  api_ = app.Group("/api/v1");
  public_ = api_->Group("/public");
  restricted_ = api_->Group("/restricted");
  // Guards every path under /api/v1/restricted, routes or not.
  restricted_->Use(middleware::AuthMiddleware(service::authService::NewAuthService()));

  api::InitLanguage(*api_, *cfg_);
  api::InitSettings(*api_, *cfg_);

  ::web::Router auth = public_->Group("/auth");
  api::public_::AuthHandlerRoutes(auth);

  ::web::Router repo = restricted_->Group("/repo");
  api::restricted::RepoHandlerRoutes(repo, *cfg_);
  ::web::Router admin = restricted_->Group("/admin");
  // The administrator's changes go to the authentication events' audit trail.
  api::restricted::AdminHandlerRoutes(
      admin, api::restricted::AdminHandler(service::adminService::AdminService(),
                                           TrustedProxies::Parse(cfg_->Server.TrustedProxies)));

  ::web::Router sessions = restricted_->Group("/sessions");
  api::restricted::SessionsHandlerRoutes(sessions);
  ::web::Router account = restricted_->Group("/account");
  api::restricted::AccountHandlerRoutes(account);
  ::web::Router accessTokens = restricted_->Group("/account/tokens");
  api::restricted::AccessTokensHandlerRoutes(accessTokens);
  api::restricted::TotpHandlerRoutes(account);

  // Last: the back-office files answer every GET path that nothing above answered.
  general::InitBo(app, assetsDir_);
  return std::nullopt;
}

::web::MaybeError Server::Run() {
  const std::string address = fmt::format("{}:{}", cfg_->Server.Host, cfg_->Server.Port);
  proclog::Printf("Starting server on {}", address);
  proclog::Printf("Swagger UI available at http://{}/swagger/index.html", address);
  proclog::Printf("OpenAPI JSON available at http://{}/openapi.json", address);
  proclog::Printf("Serving files from {}", assetsDir_);
  const MetricsListener metrics(*cfg_);  // off unless METRICS_PORT is set

  // Bound before anything waits for a signal: a server that cannot listen ends the process, so
  // that a supervisor does not take it for one that serves.
  const auto port = cfg_->Server.Port;
  if (port < 0 || port > 65535) {
    return errors::Error::New(fmt::format("listen tcp4: address {}: invalid port", address));
  }
  if (auto bound = app_->Bind(cfg_->Server.Host, static_cast<std::uint16_t>(port)); !bound) return bound.error();

  std::thread listener([this] {
    if (auto err = app_->Serve()) proclog::Print("Server stopped: " + err->Text());
  });

  // The first signal starts the shutdown; later ones stay blocked and pending, so they neither
  // interrupt it nor end the process.
  sigset_t signals = TerminationSignals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }

  proclog::Print("Shutting down server...");
  ::web::MaybeError err = app_->Shutdown(kShutdownLimit);
  if (err) {
    proclog::Print("Shutdown error: " + err->Text());
    std::fflush(stdout);
    std::fflush(stderr);
    // Requests are still running on other threads: leave without tearing anything down.
    std::_Exit(1);
  }
  listener.join();
  proclog::Print("Server exited cleanly");
  return std::nullopt;
}

}  // namespace delivery::web
