#pragma once

// What the blocking and the awaitable side do alike around a statement, written once: the retry
// rule of the pools, and the timing and logging of every statement a caller runs.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "errors/error.h"
#include "sql/queryer.h"

namespace sql::detail {

using StatementClock = std::chrono::steady_clock;

// A statement whose connection was lost before it could run, that a Galera node outside the
// cluster refused, or that the server rolled back whole (a deadlock; on Galera a certification
// conflict), is tried again on another connection, at most this many times.
inline constexpr int kRetriesOnLostConnection = 2;

// After attempt `attempt` (0 first) failed: whether the pool runs it again. `mayRetry` is what the
// connection said of the failure.
inline bool RunAgain(bool mayRetry, int attempt) { return mayRetry && attempt < kRetriesOnLostConnection; }

// What a caller asked for: the rows, the first row (ErrNoRows without one) or the effect.
enum class Want : std::uint8_t { kRows, kRow, kExec };

// Tells the statement observer the time since `start`, and writes a failure (ErrNoRows for a
// QueryRow without a row) to the statement log. Returns the failure, if any.
errors::Result<void> Account(const errors::Result<Queryer::Outcome>& out, Want want, std::string_view sqlText,
                             std::source_location loc, StatementClock::time_point start);

// START TRANSACTION, COMMIT or ROLLBACK that failed: written to the statement log (no observer).
void LogControlFailure(const errors::Error& err, std::string_view statement, std::source_location loc,
                       StatementClock::time_point start);

}  // namespace sql::detail
