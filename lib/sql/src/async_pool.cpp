/*
 * Runs statements and opens transactions on connections from the calling loop's own LocalPool,
 * trying again on a newly acquired one when the failure allows it. Limits, statistics and the
 * server version live in shared state that the loops have in common. Run gives its connection back
 * after each attempt, while Begin keeps the one that succeeded for the transaction. Outside a loop
 * both fail before acquiring anything.
 */
#include "sql/async_pool.h"

#include "async_connection.h"
#include "async_pool_core.h"
#include "connection.h"
#include "library_init.h"
#include "pool_core.h"
#include "statement_run.h"

namespace sql {
namespace {

errors::Error NoLoop() { return errors::Error::New("sql: an asynchronous statement outside an event loop"); }

}  // namespace

// Not a coroutine: the caller waits while one connection is opened to try the options and read the
// server's version, so options that cannot connect fail here and not at the first statement.
errors::Result<AsyncPool> AsyncPool::Open(const Options& options) {
  detail::EnsureThreadReady();
  auto shared = std::make_shared<detail::AsyncShared>(options, std::make_shared<detail::ConnBudget>());
  auto conn = detail::Connection::Open(options);
  if (!conn) return errors::Fail(conn.error());
  auto version = (*conn)->ServerVersion();
  if (!version) return errors::Fail(version.error());
  shared->serverVersion = std::move(*version);
  // That connection belongs to no loop; each loop opens its own.
  return AsyncPool(std::move(shared));
}

// Takes over the budget of the given pool, so one set of limits covers the connections of both.
// Nothing is opened, as the version comes from that pool.
AsyncPool AsyncPool::Beside(const Pool& pool) {
  auto shared = std::make_shared<detail::AsyncShared>(pool.core_->options(), pool.core_->Budget());
  shared->serverVersion = pool.ServerVersion();
  return AsyncPool(std::move(shared));
}

// On a pool made by Beside, these setters change the limits of the original pool as well.
void AsyncPool::SetMaxIdleConns(std::int64_t n) { shared_->budget->SetMaxIdle(n); }
void AsyncPool::SetMaxOpenConns(std::int64_t n) { shared_->budget->SetMaxOpen(n); }
void AsyncPool::SetConnMaxLifetime(std::chrono::nanoseconds d) { shared_->budget->SetMaxLifetime(d); }
PoolStats AsyncPool::Stats() const { return shared_->budget->Stats(); }

const std::string& AsyncPool::ServerVersion() const { return shared_->serverVersion; }

async::Task<errors::Result<Queryer::Outcome>> AsyncPool::Run(std::string_view sqlText, const Params& params) {
  detail::LocalPool* local = shared_->Local();
  if (local == nullptr) co_return errors::Fail(NoLoop());
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await local->Acquire();
    if (!conn) co_return errors::Fail(conn.error());
    bool mayRetry = false;
    auto out = co_await (*conn)->Execute(sqlText, params, &mayRetry);
    // Given back before a retry is considered: a task that held it while acquiring another could
    // wait for itself when the limit is 1.
    local->Release(std::move(*conn));
    if (out || !detail::RunAgain(mayRetry, attempt)) co_return out;
  }
}

async::Task<errors::Result<AsyncTx>> AsyncPool::Begin(std::source_location loc) {
  constexpr std::string_view kBegin = "START TRANSACTION";
  const auto start = detail::StatementClock::now();
  auto fail = [&](const errors::Error& err) {
    detail::LogControlFailure(err, kBegin, loc, start);
    return errors::Fail(err);
  };
  detail::LocalPool* local = shared_->Local();
  if (local == nullptr) co_return fail(NoLoop());
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await local->Acquire();
    if (!conn) co_return fail(conn.error());
    bool mayRetry = false;
    auto out = co_await (*conn)->Control(kBegin, &mayRetry);
    // Not released here, since the transaction needs this same session until it ends; the shared
    // pointer keeps the loop's pool alive with it.
    if (out) co_return AsyncTx(local->shared_from_this(), std::move(*conn));
    local->Release(std::move(*conn));
    if (!detail::RunAgain(mayRetry, attempt)) co_return fail(out.error());
  }
}

async::Task<errors::Result<void>> AsyncPool::Ping(std::source_location loc) {
  auto r = co_await Query(Statement("SELECT 1", loc), Params{});
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

}  // namespace sql
