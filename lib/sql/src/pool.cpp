/*
 * Runs statements on connections borrowed from a shared core and repeats those whose failure
 * allows it. Run gives its connection back after every attempt, whether it worked or not, while
 * Begin leaves the connection with the Tx it returns. Limits and statistics are passed straight to
 * the core's budget.
 */
#include "sql/pool.h"

#include "connection.h"
#include "library_init.h"
#include "pool_core.h"
#include "sql/log.h"

namespace sql {
namespace {

// A statement that failed because its connection was lost before it could run, that a Galera
// node outside the cluster refused, or that the server rolled back whole (a deadlock; on Galera a
// certification conflict), is tried again on another connection, at most this many times.
constexpr int kRetriesOnLostConnection = 2;

}  // namespace

errors::Result<Pool> Pool::Open(const Options& options) {
  detail::EnsureThreadReady();
  auto core = std::make_shared<detail::PoolCore>(options, std::make_shared<detail::ConnBudget>());
  // Opened directly rather than through Acquire, so bad options or an unreachable server fail here
  // and not at the first statement. The early returns simply destroy the connection, since the
  // budget learns of it only in Adopt.
  auto conn = detail::Connection::Open(options);
  if (!conn) return errors::Fail(conn.error());
  auto version = (*conn)->ServerVersion();
  if (!version) return errors::Fail(version.error());
  core->serverVersion = std::move(*version);
  core->Adopt(std::move(*conn));
  return Pool(std::move(core));
}

void Pool::SetMaxIdleConns(std::int64_t n) { core_->Budget()->SetMaxIdle(n); }
void Pool::SetMaxOpenConns(std::int64_t n) { core_->Budget()->SetMaxOpen(n); }
void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) { core_->Budget()->SetMaxLifetime(d); }
PoolStats Pool::Stats() const { return core_->Budget()->Stats(); }
const std::string& Pool::ServerVersion() const { return core_->serverVersion; }

errors::Result<Queryer::Outcome> Pool::Run(std::string_view sqlText, const Params& params) {
  for (int attempt = 0;; ++attempt) {
    auto conn = core_->Acquire();
    if (!conn) return errors::Fail(conn.error());
    bool mayRetry = false;
    auto out = (*conn)->Execute(sqlText, params, &mayRetry);
    // Release comes before the retry decision: it closes a broken connection, so the next attempt
    // cannot get that one back. After a deadlock the connection is intact and may be used again.
    core_->Release(std::move(*conn));
    // The attempt counter runs 0, 1, 2, so a statement is tried at most three times.
    if (out || !mayRetry || attempt >= kRetriesOnLostConnection) return out;
  }
}

errors::Result<Tx> Pool::Begin(std::source_location loc) {
  constexpr std::string_view kBegin = "START TRANSACTION";
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto conn = core_->Acquire();
    if (!conn) {
      LogFailure(StatementFailure{loc, &conn.error(), std::chrono::steady_clock::now() - start, 0, kBegin});
      return errors::Fail(conn.error());
    }
    bool mayRetry = false;
    auto out = (*conn)->Control(kBegin, &mayRetry);
    if (out) return Tx(core_, std::move(*conn));
    core_->Release(std::move(*conn));
    if (!mayRetry || attempt >= kRetriesOnLostConnection) {
      LogFailure(StatementFailure{loc, &out.error(), std::chrono::steady_clock::now() - start, 0, kBegin});
      return errors::Fail(out.error());
    }
  }
}

errors::Result<void> Pool::Ping(std::source_location loc) {
  // Going through Query means a failed ping is timed, logged and retried like other statements.
  auto r = Query("SELECT 1", {}, loc);
  if (!r) return errors::Fail(r.error());
  return {};
}

}  // namespace sql
