#pragma once

// Process-wide hooks for metrics. The statement hook is told the time of every statement run
// through a Queryer (the pool or a transaction), failed ones included, e.g. for a histogram of
// statement times; the connection hook is told every connection a pool opens or closes, and why
// it closed one. Plain function pointers read with one atomic load, so an unset hook costs next
// to nothing.

#include <chrono>
#include <string_view>

namespace sql {

using StatementObserver = void (*)(std::chrono::nanoseconds elapsed);

// Null removes it. Called on the thread that ran the statement; must be quick and must not throw.
void SetStatementObserver(StatementObserver observer);

// Tells the hook, if any (for the pool's own statements).
void ObserveStatement(std::chrono::nanoseconds elapsed);

enum class ConnectionEvent {
  kOpened,
  kClosedIdle,      // beyond the idle limit once idle for a while, or a lowered open limit
  kClosedLifetime,  // ConnMaxLifetime passed
  kClosedBroken,    // lost, failed, or holding an abandoned transaction
  kClosedShutdown,  // its pool or its loop ended
};

// "idle", "lifetime", "broken", "shutdown"; empty for kOpened.
std::string_view CloseReason(ConnectionEvent event);

using ConnectionObserver = void (*)(ConnectionEvent event);

// Null removes it. Called on any thread, possibly under a pool's lock: must be quick, must not
// throw and must not call the pool.
void SetConnectionObserver(ConnectionObserver observer);
void ObserveConnection(ConnectionEvent event);

}  // namespace sql
