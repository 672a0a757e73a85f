/*
 * Chooses between an awaitable pool and blocking calls run through async::Blocking. On an event
 * loop a Database uses its awaitable pool if it has one; elsewhere it prefers blocking_, which may
 * be any Queryer, with pool_ pointing at the same object when that is a Pool. Begin gives a
 * Transaction that keeps the kind of connection it started on, so its statements, Commit and
 * Rollback follow the variant it holds and not the current loop.
 */
#include "sql/database.h"

#include <async/blocking.h>
#include <async/loop.h>

namespace sql {
namespace {

errors::Error NoPool() { return errors::Error::New("sql: a transaction needs a pool"); }

// On an event loop with an awaitable pool to go to.
bool Awaitable(const std::shared_ptr<AsyncPool>& pool) { return pool && async::CurrentLoop() != nullptr; }

}  // namespace

errors::Result<Database> Database::Open(const Options& options) {
  auto pool = Pool::Open(options);
  if (!pool) return errors::Fail(pool.error());
  auto blocking = std::make_shared<Pool>(std::move(*pool));
  auto awaitable = std::make_shared<AsyncPool>(AsyncPool::Beside(*blocking));
  return Database(std::move(blocking), std::move(awaitable));
}

Database::Database(std::shared_ptr<Pool> blocking, std::shared_ptr<AsyncPool> awaitable)
    : blocking_(blocking), pool_(std::move(blocking)), awaitable_(std::move(awaitable)) {}

// The aliasing constructor with an empty owner makes a pointer that owns nothing, so db must
// outlive this Database and its copies.
Database::Database(Queryer& db) : Database(std::shared_ptr<Queryer>(std::shared_ptr<void>(), &db)) {}

Database::Database(std::shared_ptr<Queryer> db) : blocking_(std::move(db)) {
  // Shares ownership with blocking_. For another kind of Queryer pool_ stays null, so the limits
  // below are not applied to it and Begin fails with NoPool.
  if (auto* pool = dynamic_cast<Pool*>(blocking_.get())) pool_ = std::shared_ptr<Pool>(blocking_, pool);
}

void Database::SetMaxIdleConns(std::int64_t n) {
  if (pool_) pool_->SetMaxIdleConns(n);
  if (awaitable_) awaitable_->SetMaxIdleConns(n);
}

void Database::SetMaxOpenConns(std::int64_t n) {
  if (pool_) pool_->SetMaxOpenConns(n);
  if (awaitable_) awaitable_->SetMaxOpenConns(n);
}

void Database::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  if (pool_) pool_->SetConnMaxLifetime(d);
  if (awaitable_) awaitable_->SetConnMaxLifetime(d);
}

PoolStats Database::Stats() const {
  if (pool_) return pool_->Stats();
  if (awaitable_) return awaitable_->Stats();
  return {};
}

const std::string& Database::ServerVersion() const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string kNone;
  if (pool_) return pool_->ServerVersion();
  if (awaitable_) return awaitable_->ServerVersion();
  return kNone;
}

// The loop is looked up when Run is called, not when its task is awaited.
async::Task<errors::Result<Queryer::Outcome>> Database::Run(std::string_view sqlText, const Params& params) {
  // Not a coroutine itself: the awaitable pool's task is handed on as it is.
  if (Awaitable(awaitable_)) return static_cast<AsyncQueryer&>(*awaitable_).Run(sqlText, params);
  return RunBlocking(sqlText, params);
}

async::Task<errors::Result<Queryer::Outcome>> Database::RunBlocking(std::string_view sqlText, const Params& params) {
  if (!blocking_) co_return co_await static_cast<AsyncQueryer&>(*awaitable_).Run(sqlText, params);  // fails off a loop
  Queryer* db = blocking_.get();
  // The lambda holds params by reference and sqlText as a view, so the caller must keep both alive
  // until the task completes.
  co_return co_await async::Blocking([db, sqlText, &params] { return db->Run(sqlText, params); });
}

async::Task<errors::Result<Transaction>> Database::Begin(std::source_location loc) {
  // Without a blocking Pool the awaitable one is asked even off a loop.
  if (Awaitable(awaitable_) || (!pool_ && awaitable_)) {
    auto tx = co_await awaitable_->Begin(loc);
    if (!tx) co_return errors::Fail(tx.error());
    co_return Transaction(std::move(*tx));
  }
  if (!pool_) co_return errors::Fail(NoPool());
  Pool* pool = pool_.get();
  auto tx = co_await async::Blocking([pool, loc] { return pool->Begin(loc); });
  if (!tx) co_return errors::Fail(tx.error());
  co_return Transaction(std::move(*tx));
}

async::Task<errors::Result<void>> Database::Ping(std::source_location loc) {
  auto r = co_await Query(Statement("SELECT 1", loc), Params{});
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<Queryer::Outcome>> Transaction::Run(std::string_view sqlText, const Params& params) {
  if (auto* tx = std::get_if<AsyncTx>(&tx_)) return static_cast<AsyncQueryer&>(*tx).Run(sqlText, params);
  return RunBlocking(sqlText, params);
}

async::Task<errors::Result<Queryer::Outcome>> Transaction::RunBlocking(std::string_view sqlText, const Params& params) {
  // std::get throws unless tx_ holds a Tx; Run has ruled out an AsyncTx before coming here.
  Queryer* tx = &std::get<Tx>(tx_);
  co_return co_await async::Blocking([tx, sqlText, &params] { return tx->Run(sqlText, params); });
}

async::Task<errors::Result<void>> Transaction::Commit(std::source_location loc) {
  if (auto* tx = std::get_if<AsyncTx>(&tx_)) co_return co_await tx->Commit(loc);
  // Points into this Transaction, which must be neither moved nor destroyed before the task
  // completes.
  Tx* tx = &std::get<Tx>(tx_);
  co_return co_await async::Blocking([tx, loc] { return tx->Commit(loc); });
}

async::Task<errors::Result<void>> Transaction::Rollback(std::source_location loc) {
  if (auto* tx = std::get_if<AsyncTx>(&tx_)) co_return co_await tx->Rollback(loc);
  Tx* tx = &std::get<Tx>(tx_);
  co_return co_await async::Blocking([tx, loc] { return tx->Rollback(loc); });
}

}  // namespace sql
