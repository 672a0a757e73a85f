/*
 * Runs a statement through Run and turns its outcome into rows, a single row or an exec result.
 * The clock starts before Run, so the time given to Account includes any wait inside it, and
 * Account's verdict decides between value and error.
 */
#include "sql/async_queryer.h"

#include "statement_run.h"

namespace sql {

using detail::Account;
using detail::StatementClock;
using detail::Want;

async::Task<errors::Result<Rows>> AsyncQueryer::Query(Statement statement, Params params) {
  const auto start = StatementClock::now();
  auto out = co_await Run(statement.text, params);
  if (auto ok = Account(out, Want::kRows, statement.text, statement.loc, start); !ok)
    co_return errors::Fail(ok.error());
  co_return std::move(out->rows);
}

async::Task<errors::Result<Row>> AsyncQueryer::QueryRow(Statement statement, Params params) {
  const auto start = StatementClock::now();
  auto out = co_await Run(statement.text, params);
  if (auto ok = Account(out, Want::kRow, statement.text, statement.loc, start); !ok) co_return errors::Fail(ok.error());
  // Indexed without a check here: a row must exist once Account has accepted the outcome for
  // Want::kRow.
  co_return out->rows[0];
}

async::Task<errors::Result<ExecResult>> AsyncQueryer::Exec(Statement statement, Params params) {
  const auto start = StatementClock::now();
  auto out = co_await Run(statement.text, params);
  if (auto ok = Account(out, Want::kExec, statement.text, statement.loc, start); !ok)
    co_return errors::Fail(ok.error());
  co_return out->exec;
}

}  // namespace sql
