#pragma once

// A transaction of AsyncPool: one connection of the calling loop until Commit or Rollback, used
// and ended on that loop. One that is destroyed while still open closes its connection, and the
// server rolls the transaction back (a destructor cannot wait for a ROLLBACK).

#include <async/task.h>

#include <memory>
#include <source_location>
#include <string_view>

#include "errors/error.h"
#include "sql/async_queryer.h"

namespace sql {

namespace detail {
class AsyncConnection;
class LocalPool;
}  // namespace detail

class AsyncTx final : public AsyncQueryer {
 public:
  AsyncTx(AsyncTx&& other) noexcept;
  AsyncTx& operator=(AsyncTx&& other) noexcept;
  AsyncTx(const AsyncTx&) = delete;
  AsyncTx& operator=(const AsyncTx&) = delete;
  ~AsyncTx() override;

  // Both end the transaction and give the connection back; afterwards every call fails with
  // ErrTxDone.
  async::Task<errors::Result<void>> Commit(std::source_location loc = std::source_location::current());
  async::Task<errors::Result<void>> Rollback(std::source_location loc = std::source_location::current());

 protected:
  async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) override;

 private:
  friend class AsyncPool;
  AsyncTx(std::shared_ptr<detail::LocalPool> pool, std::unique_ptr<detail::AsyncConnection> conn);
  async::Task<errors::Result<void>> Finish(std::string_view statement, std::source_location loc);
  void Abandon();

  std::shared_ptr<detail::LocalPool> pool_;
  std::unique_ptr<detail::AsyncConnection> conn_;
};

}  // namespace sql
