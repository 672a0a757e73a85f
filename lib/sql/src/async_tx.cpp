#include "sql/async_tx.h"

#include "async_connection.h"
#include "async_pool_core.h"
#include "sql/errors.h"
#include "statement_run.h"

namespace sql {

AsyncTx::AsyncTx(std::shared_ptr<detail::LocalPool> pool, std::unique_ptr<detail::AsyncConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

AsyncTx::AsyncTx(AsyncTx&& other) noexcept = default;

AsyncTx& AsyncTx::operator=(AsyncTx&& other) noexcept {
  if (this != &other) {
    Abandon();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

AsyncTx::~AsyncTx() { Abandon(); }

void AsyncTx::Abandon() {
  if (!conn_) return;
  // Closing the connection is the rollback that needs no waiting.
  conn_->MarkBroken();
  pool_->Release(std::move(conn_));
}

async::Task<errors::Result<void>> AsyncTx::Commit(std::source_location loc) { return Finish("COMMIT", loc); }
async::Task<errors::Result<void>> AsyncTx::Rollback(std::source_location loc) { return Finish("ROLLBACK", loc); }

async::Task<errors::Result<Queryer::Outcome>> AsyncTx::Run(std::string_view sqlText, const Params& params) {
  if (!conn_) co_return errors::Fail(ErrTxDone);
  bool mayRetry = false;  // never retried: the transaction lives on this connection
  co_return co_await conn_->Execute(sqlText, params, &mayRetry);
}

async::Task<errors::Result<void>> AsyncTx::Finish(std::string_view statement, std::source_location loc) {
  if (!conn_) co_return errors::Fail(ErrTxDone);
  const auto start = detail::StatementClock::now();
  // Taken first: the transaction is over whatever happens, even if this task is never resumed.
  auto conn = std::move(conn_);
  bool mayRetry = false;
  auto out = co_await conn->Control(statement, &mayRetry);
  // A connection whose transaction may still be open must not serve anyone else.
  if (!out) conn->MarkBroken();
  pool_->Release(std::move(conn));
  if (!out) {
    detail::LogControlFailure(out.error(), statement, loc, start);
    co_return errors::Fail(out.error());
  }
  co_return errors::Result<void>{};
}

}  // namespace sql
