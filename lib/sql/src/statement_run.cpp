/*
 * Times and reports a finished statement. Account tells the observer about successes and failures
 * alike, then logs and returns a failure, while LogControlFailure only logs.
 */
#include "statement_run.h"

#include "sql/errors.h"
#include "sql/log.h"
#include "sql/observer.h"

namespace sql::detail {

errors::Result<void> Account(const errors::Result<Queryer::Outcome>& out, Want want, std::string_view sqlText,
                             std::source_location loc, StatementClock::time_point start) {
  const auto elapsed = StatementClock::now() - start;
  ObserveStatement(elapsed);
  const errors::Error* failure = nullptr;
  if (!out) {
    failure = &out.error();
  } else if (want == Want::kRow && out->rows.empty()) {
    // The statement itself succeeded; only QueryRow treats zero rows as a failure, while Query
    // returns an empty Rows.
    failure = &ErrNoRows;
  }
  if (failure == nullptr) return {};
  LogFailure(StatementFailure{loc, failure, elapsed, 0, sqlText});
  return errors::Fail(*failure);
}

void LogControlFailure(const errors::Error& err, std::string_view statement, std::source_location loc,
                       StatementClock::time_point start) {
  LogFailure(StatementFailure{loc, &err, StatementClock::now() - start, 0, statement});
}

}  // namespace sql::detail
