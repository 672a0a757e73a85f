/*
 * Wraps Run with timing and failure logging, and picks from its outcome the part that each call
 * returns. The measured time spans the whole of Run, so for a pool it includes waiting for a
 * connection and any retries. Params are taken by value, which keeps them in this coroutine's
 * frame while Run holds a reference across suspensions.
 */
#include "sql/async_queryer.h"

#include "sql/errors.h"
#include "sql/log.h"
#include "sql/observer.h"

namespace sql {
namespace {

using Clock = std::chrono::steady_clock;

void Report(std::source_location loc, const errors::Error& err, Clock::time_point start, std::string_view sqlText) {
  LogFailure(StatementFailure{loc, &err, Clock::now() - start, 0, sqlText});
}

void Timed(Clock::time_point start) { ObserveStatement(Clock::now() - start); }

}  // namespace

async::Task<errors::Result<Rows>> AsyncQueryer::Query(Statement statement, Params params) {
  const std::string_view sqlText = statement.text;
  const std::source_location loc = statement.loc;
  auto start = Clock::now();
  auto out = co_await Run(sqlText, params);
  // Observed before the outcome is checked, so failed statements count as well.
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, sqlText);
    co_return errors::Fail(out.error());
  }
  co_return std::move(out->rows);
}

async::Task<errors::Result<Row>> AsyncQueryer::QueryRow(Statement statement, Params params) {
  const std::string_view sqlText = statement.text;
  const std::source_location loc = statement.loc;
  auto start = Clock::now();
  auto out = co_await Run(sqlText, params);
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, sqlText);
    co_return errors::Fail(out.error());
  }
  // An empty result is timed like a completed statement but logged and returned as a failure. With
  // several rows, the first is returned and the rest are dropped.
  if (out->rows.empty()) {
    Report(loc, ErrNoRows, start, sqlText);
    co_return errors::Fail(ErrNoRows);
  }
  co_return out->rows[0];
}

async::Task<errors::Result<ExecResult>> AsyncQueryer::Exec(Statement statement, Params params) {
  const std::string_view sqlText = statement.text;
  const std::source_location loc = statement.loc;
  auto start = Clock::now();
  auto out = co_await Run(sqlText, params);
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, sqlText);
    co_return errors::Fail(out.error());
  }
  co_return out->exec;
}

}  // namespace sql
