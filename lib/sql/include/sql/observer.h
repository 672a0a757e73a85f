#pragma once

// A process-wide hook told the time of every statement run through a Queryer (the pool or a
// transaction), failed ones included, e.g. for a histogram of statement times. A plain function
// pointer read with one atomic load, so an unset hook costs next to nothing.

#include <chrono>

namespace sql {

using StatementObserver = void (*)(std::chrono::nanoseconds elapsed);

// Null removes it. Called on the thread that ran the statement; must be quick and must not throw.
void SetStatementObserver(StatementObserver observer);

// Tells the hook, if any (for the pool's own statements).
void ObserveStatement(std::chrono::nanoseconds elapsed);

}  // namespace sql
