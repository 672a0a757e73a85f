/*
 * Publishes the process metrics on a separate web application with its own port and thread. The
 * constructor checks the port, registers the gauges, binds and only then starts the serving
 * thread; each failure is logged and leaves app_ empty, which the destructor takes as nothing to
 * stop. RequestCounter supplies the hook that feeds request counts into the same registry that
 * /metrics renders.
 */
#include "delivery/web/metrics_listener.h"

#include "db/mariadb.h"
#include "service/authService/fifo_gate.h"
#include "utils/telemetry/telemetry.h"

#include <proclog/proclog.h>
#include <sql/observer.h>
#include <web/ctx.h>

#include <fmt/format.h>

#include <mutex>

namespace delivery::web {

namespace {

// What only this layer can read: the pool and the bcrypt gate, read at every scrape.
void RegisterGauges() {
  // The registry belongs to the process, not to a listener, so a second MetricsListener must not
  // add the same gauges again.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& r = utils::telemetry::Registry();
    // Turns a field selector into a gauge callback. The pool is fetched anew at each reading, so
    // none needs to exist at registration; without one the gauge reads 0.
    const auto pool = [](auto field) {
      return [field] {
        const auto db = db::Get();
        return db ? static_cast<double>(field(db->Stats())) : 0.0;
      };
    };
    r.AddGauge("kelvra_db_pool_open_connections", "Database connections open (in use, idle or being opened).",
               pool([](const sql::PoolStats& s) { return s.open; }));
    r.AddGauge("kelvra_db_pool_in_use_connections", "Database connections lent to a caller.",
               pool([](const sql::PoolStats& s) { return s.inUse; }));
    r.AddGauge("kelvra_db_pool_idle_connections", "Database connections idle in the pool.",
               pool([](const sql::PoolStats& s) { return s.idle; }));
    r.AddGauge("kelvra_db_pool_waiting_callers", "Callers waiting for a database connection.",
               pool([](const sql::PoolStats& s) { return s.waiting; }));
    r.AddGauge("kelvra_bcrypt_gate_waiting_callers", "Password hashes and comparisons waiting for a bcrypt slot.",
               [] { return static_cast<double>(service::authService::BcryptGate().Waiting()); });
    // Statements are reported to telemetry only from here on, so a process with metrics off
    // installs no observer.
    sql::SetStatementObserver(&utils::telemetry::ObserveStatement);
  });
}

bool Enabled(const config::MetricsConfig& cfg) { return cfg.Port != 0; }

}  // namespace

std::function<void(const ::web::Ctx&, std::chrono::nanoseconds)> RequestCounter(const config::MetricsConfig& cfg) {
  if (!Enabled(cfg)) return {};
  return [](const ::web::Ctx& c, std::chrono::nanoseconds elapsed) {
    utils::telemetry::CountRequest(c.Method(), c.MatchedRoute(), c.StatusCode(), elapsed);
  };
}

MetricsListener::MetricsListener(const config::Config& cfg) {
  const auto& m = cfg.Metrics;
  if (!Enabled(m)) return;
  // Must come before the cast to uint16_t below, which would wrap: 65537 would become port 1.
  if (m.Port < 0 || m.Port > 65535) {
    proclog::Error("metrics listener not started", {{"error", "METRICS_PORT out of range"}});
    return;
  }
  if (m.Port == cfg.Server.Port) {
    proclog::Error("metrics listener not started", {{"error", "METRICS_PORT must differ from SERVER_PORT"}});
    return;
  }
  RegisterGauges();
  // A scrape is one quick request: connections that sit idle or dawdle are let go within seconds,
  // so that a few dozen held open cannot keep the scraper out of the 64 slots.
  app_ = std::make_unique<::web::App>(::web::Options{.workerThreads = 1,
                                                     .ioThreads = 1,
                                                     .idleTimeout = std::chrono::seconds(5),
                                                     .readTimeout = std::chrono::seconds(5),
                                                     .writeTimeout = std::chrono::seconds(10),
                                                     .maxConnections = 64});
  app_->Get("/metrics", [](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    co_return c.Send(utils::telemetry::Registry().Render(), ::metrics::kContentType);
  });
  // Binding here rather than in the thread lets the constructor see the failure and report the
  // bound port.
  const auto bound = app_->Bind(m.Host, static_cast<std::uint16_t>(m.Port));
  if (!bound) {
    proclog::Error("metrics listener not started", {{"error", bound.error().Text()}});
    app_.reset();
    return;
  }
  proclog::Printf("Metrics available at http://{}:{}/metrics", m.Host, *bound);
  // The thread uses the raw pointer, so the App must live until the thread is joined.
  serving_ = std::thread([app = app_.get()] {
    if (auto err = app->Serve()) proclog::Error("metrics listener stopped", {{"error", err->Text()}});
  });
}

// Shutdown comes first because it makes Serve return; joining before it would wait forever. The
// App is destroyed only after the join, and a thread left joinable would terminate the process.
MetricsListener::~MetricsListener() {
  if (!app_) return;
  (void)app_->Shutdown(std::chrono::seconds(2));
  if (serving_.joinable()) serving_.join();
}

}  // namespace delivery::web
