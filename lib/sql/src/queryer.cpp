/*
 * Runs a statement and hands the caller one part of its outcome: all rows, the first row, or the
 * effect. The clock starts before Run, so the measured time includes any wait and retries there,
 * and Account turns the outcome into success or a logged failure.
 */
#include "sql/queryer.h"

#include "statement_run.h"

namespace sql {

using detail::Account;
using detail::StatementClock;
using detail::Want;

errors::Result<Rows> Queryer::Query(std::string_view sqlText, const Params& params, std::source_location loc) {
  const auto start = StatementClock::now();
  auto out = Run(sqlText, params);
  if (auto ok = Account(out, Want::kRows, sqlText, loc, start); !ok) return errors::Fail(ok.error());
  return std::move(out->rows);
}

errors::Result<Row> Queryer::QueryRow(std::string_view sqlText, const Params& params, std::source_location loc) {
  const auto start = StatementClock::now();
  auto out = Run(sqlText, params);
  if (auto ok = Account(out, Want::kRow, sqlText, loc, start); !ok) return errors::Fail(ok.error());
  // Account has already failed an empty result with ErrNoRows, so index 0 exists.
  return out->rows[0];
}

errors::Result<ExecResult> Queryer::Exec(std::string_view sqlText, const Params& params, std::source_location loc) {
  const auto start = StatementClock::now();
  auto out = Run(sqlText, params);
  if (auto ok = Account(out, Want::kExec, sqlText, loc, start); !ok) return errors::Fail(ok.error());
  return out->exec;
}

}  // namespace sql
