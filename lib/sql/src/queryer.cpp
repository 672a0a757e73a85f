/*
 * Wraps each call of Run in the same steps: measure it, pass the duration to the observer whether
 * it worked or not, and on failure log the statement with the caller's source position before
 * returning the error. The public methods differ in what they take from the outcome: all rows, the
 * first row, or the execution result.
 */
#include "sql/queryer.h"

#include "sql/errors.h"
#include "sql/log.h"
#include "sql/observer.h"

namespace sql {
namespace {

using Clock = std::chrono::steady_clock;

void Report(std::source_location loc, const errors::Error& err, Clock::time_point start, std::uint64_t rows,
            std::string_view sqlText) {
  LogFailure(StatementFailure{loc, &err, Clock::now() - start, rows, sqlText});
}

void Timed(Clock::time_point start) { ObserveStatement(Clock::now() - start); }

}  // namespace

errors::Result<Rows> Queryer::Query(std::string_view sqlText, const Params& params, std::source_location loc) {
  auto start = Clock::now();
  auto out = Run(sqlText, params);
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, 0, sqlText);
    return errors::Fail(out.error());
  }
  return std::move(out->rows);
}

errors::Result<Row> Queryer::QueryRow(std::string_view sqlText, const Params& params, std::source_location loc) {
  auto start = Clock::now();
  auto out = Run(sqlText, params);
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, 0, sqlText);
    return errors::Fail(out.error());
  }
  if (out->rows.empty()) {
    // An empty result counts as a failure here and is logged as one, unlike in Query, which
    // returns empty rows.
    Report(loc, ErrNoRows, start, 0, sqlText);
    return errors::Fail(ErrNoRows);
  }
  // Further rows are ignored without an error.
  return out->rows[0];
}

errors::Result<ExecResult> Queryer::Exec(std::string_view sqlText, const Params& params, std::source_location loc) {
  auto start = Clock::now();
  auto out = Run(sqlText, params);
  Timed(start);
  if (!out) {
    Report(loc, out.error(), start, 0, sqlText);
    return errors::Fail(out.error());
  }
  return out->exec;
}

}  // namespace sql
