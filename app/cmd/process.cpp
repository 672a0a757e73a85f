#include "cmd/process.h"

#include "cmd/command_line.h"
#include "config/config.h"
#include "db/mariadb.h"
#include "delivery/web/error_handler.h"
#include "delivery/web/metrics_listener.h"
#include "delivery/web/server.h"
#include "repository/server_tables.h"
#include "service/authService/jwt.h"
#include "service/emailService/outbox_sender.h"
#include "service/langsService/service.h"

#include <async/run_sync.h>
#include <proclog/proclog.h>
#include <web/app.h>

#include <algorithm>
#include <cstdint>

namespace cmd {

int Main(int argc, char** argv, const ExtraRoutes& extraRoutes) {
  // 1. Process initialisation (before the command line, so it also runs for -version).
  config::Init();  // environment and .env first: everything after reads the configuration
  db::Init(config::Get().Database);  // on failure: logged, and the server runs without a database

  // 2. Command line: -version, -h/-help and bad options end the process here.
  if (auto status = HandleCommandLine(argc, argv)) return *status;

  // 3. Server.
  const config::Config& cfg = config::Get();
  service::authService::CheckJWTSecret(cfg.Auth);
  delivery::web::BlockTerminationSignals();
  web::App app(web::Options{
      .errorHandler = delivery::web::customErrorHandler,
      .workerThreads = static_cast<unsigned>(std::clamp<std::int64_t>(cfg.Server.WorkerThreads, 0, 4096)),
      .maxConnections = static_cast<std::size_t>(std::max<std::int64_t>(cfg.Server.MaxConnections, 0)),
      .requestIdHeader = "X-Request-ID",
      .onReply = delivery::web::RequestCounter(cfg.Metrics),
  });
  // The server's own tables, once; a failure shows later, as a failed sign-in.
  if (const sql::Database* database = db::Get()) (void)repository::MigrateServerTables(database->BlockingPool());
  delivery::web::Server server = delivery::web::Server::New(app, cfg);
  if (auto err = server.Setup()) {
    proclog::Printf("Failed to setup server: {}", err->Text());
    return 1;
  }
  if (extraRoutes) extraRoutes(app);
  if (auto loaded = async::RunSync(service::langsService::LangSrv.LoadTranslations()); !loaded) {
    proclog::Printf("Warning: Failed to load translations on startup: {}", loaded.error().Text());
  } else {
    proclog::Print("Translations loaded successfully on startup");
  }
  // Sends the mails that requests queue; stopped once the server has stopped.
  service::emailService::OutboxSender mailSender(cfg.Email, service::emailService::ProcessOutboxKey());
  if (db::Get() != nullptr) mailSender.Start();
  if (auto err = server.Run()) {
    proclog::Printf("Failed to start server: {}", err->Text());
    return 1;
  }
  return 0;
}

}  // namespace cmd
