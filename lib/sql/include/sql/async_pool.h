#pragma once

// The connection pool for code that runs on event loops (the web server's io threads): the
// limits, lifetimes, retry rule and statement log of Pool, with statements that suspend the task
// instead of blocking the thread (Connector/C's non-blocking calls, waiting on the socket).
//
// Each loop keeps its own connections, so the hot path takes no lock; the limits hold for the
// whole process: at most MaxOpenConns connections over all loops (a caller beyond it waits, first
// come first served over all loops, without holding its thread), each connection retired
// ConnMaxLifetime after it was opened. A connection released while callers wait goes to the
// longest waiting one, moving to its loop if that is another. Idle connections beyond
// MaxIdleConns (over all loops) are closed once they have stayed idle for a second, not when they
// are released: a steady load keeps its connections. A lost connection is dropped and replaced on
// demand.
//
// Calls must come from a task running on an event loop (async::CurrentLoop()); elsewhere they
// fail at once. Copies share the same pool.

#include <async/task.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "errors/error.h"
#include "sql/async_queryer.h"
#include "sql/async_tx.h"
#include "sql/cursor.h"
#include "sql/errors.h"
#include "sql/pool.h"

namespace sql {

namespace detail {
class AsyncShared;
}

class AsyncPool final : public AsyncQueryer {
 public:
  // Connects once (blocking the calling thread, before any loop serves) and asks the server for
  // its version, so a wrong address, login or database fails here with the driver's error.
  // Defaults: 2 idle, no open limit, no lifetime.
  static errors::Result<AsyncPool> Open(const Options& options);

  AsyncPool(const AsyncPool&) = default;
  AsyncPool& operator=(const AsyncPool&) = default;
  AsyncPool(AsyncPool&&) noexcept = default;
  AsyncPool& operator=(AsyncPool&&) noexcept = default;
  ~AsyncPool() override = default;

  // Opens no connection: shares the options, the server's version and the limits of `pool`, so
  // that the two together keep at most MaxOpenConns open and MaxIdleConns idle, callers of both
  // waiting in one order. A limit set on either holds for both.
  static AsyncPool Beside(const Pool& pool);

  // As for Pool; callable from any thread. Loops apply a lowered limit to their idle
  // connections soon after. Stats count every connection of the budget.
  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  // A transaction on a connection of the calling loop; it must end on that loop.
  async::Task<errors::Result<AsyncTx>> Begin(std::source_location loc = std::source_location::current());
  async::Task<errors::Result<void>> Ping(std::source_location loc = std::source_location::current());
  // The statement's rows one at a time (sql/cursor.h), on a connection of the calling loop held
  // until the cursor ends.
  async::Task<errors::Result<Cursor>> OpenCursor(Statement statement, Params params);
  template <class... A>
  async::Task<errors::Result<Cursor>> OpenCursor(Statement statement, A&&... args) {
    return OpenCursor(statement, Params{Value(std::forward<A>(args))...});
  }

  PoolStats Stats() const;
  const std::string& ServerVersion() const;

 protected:
  async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) override;

 private:
  explicit AsyncPool(std::shared_ptr<detail::AsyncShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::AsyncShared> shared_;
};

}  // namespace sql
