#pragma once

// The database as request code sees it: one handle with the awaitable interface of AsyncQueryer,
// whichever thread runs the task.
//
//   auto row = co_await db.QueryRow("SELECT name FROM lang WHERE id = ?", id);
//   auto tx = co_await db.Begin();
//
// On an event loop (an io thread) statements go to the awaitable pool: Connector/C without
// blocking, on the loop's own connections. Off any loop (start-up, migrations, tools, a test's
// setup under async::RunSync) nothing awaits, and they run in place on the blocking pool, which
// shares the awaitable pool's limits (MaxOpenConns and MaxIdleConns hold for both together).
// A handle without an awaitable pool (a test's) runs a loop's statements on the blocking pool
// through async::Blocking. Copies share the pools.

#include <async/task.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.h"
#include "sql/async_pool.h"
#include "sql/async_queryer.h"
#include "sql/async_tx.h"
#include "sql/cursor.h"
#include "sql/errors.h"
#include "sql/pool.h"
#include "sql/queryer.h"
#include "sql/tx.h"

namespace sql {

// A transaction of a Database: on the awaitable pool when it began on an event loop, on the
// blocking one otherwise; used and ended where it began. One destroyed while still open is rolled
// back (the awaitable kind by closing its connection).
class Transaction final : public AsyncQueryer {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override = default;

  // Both end the transaction; afterwards every call fails with ErrTxDone.
  async::Task<errors::Result<void>> Commit(std::source_location loc = std::source_location::current());
  async::Task<errors::Result<void>> Rollback(std::source_location loc = std::source_location::current());

 protected:
  async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) override;

 private:
  friend class Database;
  explicit Transaction(AsyncTx tx) : tx_(std::move(tx)) {}
  explicit Transaction(Tx tx) : tx_(std::move(tx)) {}
  async::Task<errors::Result<Queryer::Outcome>> RunBlocking(std::string_view sqlText, const Params& params);

  std::variant<AsyncTx, Tx> tx_;
};

class Database final : public AsyncQueryer {
 public:
  // Opens the blocking pool (contacting the server once, so a wrong address, login or database
  // fails here with the driver's error) and the awaitable pool beside it.
  static errors::Result<Database> Open(const Options& options);

  // Over the given pools; either may be null, not both.
  Database(std::shared_ptr<Pool> blocking, std::shared_ptr<AsyncPool> awaitable);
  // Over one blocking Queryer (a pool, or a transaction a test holds), which must outlive the
  // handle and its copies; statements run as on a handle without an awaitable pool. Begin works
  // only over a pool.
  explicit Database(Queryer& db);
  // The same, kept alive by the handle and its copies.
  explicit Database(std::shared_ptr<Queryer> db);

  Database(const Database&) = default;
  Database& operator=(const Database&) = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() override = default;

  // As for Pool; they hold for both pools.
  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  async::Task<errors::Result<Transaction>> Begin(std::source_location loc = std::source_location::current());
  // Checks that a connection can be had and answers.
  async::Task<errors::Result<void>> Ping(std::source_location loc = std::source_location::current());

  // The statement's rows one at a time (sql/cursor.h): on an event loop from a server-side
  // cursor of the awaitable pool, elsewhere read as Query reads them and handed out from memory.
  async::Task<errors::Result<Cursor>> OpenCursor(Statement statement, Params params);
  template <class... A>
  async::Task<errors::Result<Cursor>> OpenCursor(Statement statement, A&&... args) {
    return OpenCursor(statement, Params{Value(std::forward<A>(args))...});
  }

  // Every connection of the budget (the blocking pool's when it has one).
  PoolStats Stats() const;
  const std::string& ServerVersion() const;

  // The blocking pool, for what must block (the readiness probe's own thread); null without one.
  const std::shared_ptr<Pool>& BlockingPool() const { return pool_; }

 protected:
  async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) override;

 private:
  async::Task<errors::Result<Queryer::Outcome>> RunBlocking(std::string_view sqlText, const Params& params);

  std::shared_ptr<Queryer> blocking_;  // the blocking pool, or a given Queryer
  std::shared_ptr<Pool> pool_;         // blocking_ when it is a pool
  std::shared_ptr<AsyncPool> awaitable_;
};

}  // namespace sql
