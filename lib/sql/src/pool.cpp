/*
 * Opens a pool and runs statements and transactions on connections borrowed from a shared core.
 * Each Run or Begin attempt acquires a connection, tries it, and either gives it back or, for a
 * transaction that started, moves it into the Tx. The limit setters and Stats go straight to the
 * core's connection budget.
 */
#include "sql/pool.h"

#include "connection.h"
#include "library_init.h"
#include "pool_core.h"
#include "statement_run.h"

namespace sql {
errors::Result<Pool> Pool::Open(const Options& options) {
  detail::EnsureThreadReady();
  auto core = std::make_shared<detail::PoolCore>(options, std::make_shared<detail::ConnBudget>());
  auto conn = detail::Connection::Open(options);
  if (!conn) return errors::Fail(conn.error());
  auto version = (*conn)->ServerVersion();
  if (!version) return errors::Fail(version.error());
  core->serverVersion = std::move(*version);
  // Only now does the budget count this connection; on the failures above it is destroyed with no
  // slot to free.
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
    // Given back before the retry decision, so a waiting caller or the next Acquire can have it;
    // Release closes it if it is broken.
    core_->Release(std::move(*conn));
    // Attempts 0 and 1 can be repeated and attempt 2 cannot, so a statement is tried at most three
    // times.
    if (out || !detail::RunAgain(mayRetry, attempt)) return out;
  }
}

errors::Result<Tx> Pool::Begin(std::source_location loc) {
  constexpr std::string_view kBegin = "START TRANSACTION";
  const auto start = detail::StatementClock::now();
  for (int attempt = 0;; ++attempt) {
    auto conn = core_->Acquire();
    if (!conn) {
      detail::LogControlFailure(conn.error(), kBegin, loc, start);
      return errors::Fail(conn.error());
    }
    bool mayRetry = false;
    auto out = (*conn)->Control(kBegin, &mayRetry);
    if (out) return Tx(core_, std::move(*conn));
    core_->Release(std::move(*conn));
    if (!detail::RunAgain(mayRetry, attempt)) {
      detail::LogControlFailure(out.error(), kBegin, loc, start);
      return errors::Fail(out.error());
    }
  }
}

errors::Result<void> Pool::Ping(std::source_location loc) {
  auto r = Query("SELECT 1", {}, loc);
  if (!r) return errors::Fail(r.error());
  return {};
}

}  // namespace sql
