/*
 * Runs statements on one pooled connection that the transaction owns until it ends. A non-null
 * conn_ marks the transaction as open; once it is null, Run and Finish answer ErrTxDone. Commit,
 * Rollback, the destructor and move assignment all end it through Finish, which returns the
 * connection through core_.
 */
#include "sql/tx.h"

#include "connection.h"
#include "pool_core.h"
#include "sql/errors.h"
#include "statement_run.h"

namespace sql {

Tx::Tx(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<detail::Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Must precede the moves: Finish returns the old connection through the old core_.
    if (conn_) (void)Finish("ROLLBACK", std::source_location::current());
    core_ = std::move(other.core_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)Finish("ROLLBACK", std::source_location::current());
}

errors::Result<void> Tx::Commit(std::source_location loc) { return Finish("COMMIT", loc); }
errors::Result<void> Tx::Rollback(std::source_location loc) { return Finish("ROLLBACK", loc); }

errors::Result<Queryer::Outcome> Tx::Run(std::string_view sqlText, const Params& params) {
  if (!conn_) return errors::Fail(ErrTxDone);
  bool mayRetry = false;  // never retried: the transaction lives on this connection
  return conn_->Execute(sqlText, params, &mayRetry);
}

errors::Result<void> Tx::Finish(std::string_view statement, std::source_location loc) {
  if (!conn_) return errors::Fail(ErrTxDone);
  const auto start = detail::StatementClock::now();
  bool mayRetry = false;
  auto out = conn_->Control(statement, &mayRetry);
  // A connection whose transaction may still be open must not serve anyone else.
  if (!out) conn_->MarkBroken();
  // Runs after a failure too, so a failed COMMIT also ends the transaction. It must follow
  // MarkBroken, which needs conn_ before it is moved away.
  Release();
  if (!out) {
    detail::LogControlFailure(out.error(), statement, loc, start);
    return errors::Fail(out.error());
  }
  return {};
}

void Tx::Release() {
  if (conn_) core_->Release(std::move(conn_));
}

}  // namespace sql
