/*
 * Keeps one process-wide callback for the elapsed times of statements; while none is set,
 * reporting a time does nothing.
 */
#include "sql/observer.h"

#include <atomic>

namespace sql {
namespace {
std::atomic<StatementObserver> observer{nullptr};
}  // namespace

void SetStatementObserver(StatementObserver o) { observer.store(o, std::memory_order_release); }

void ObserveStatement(std::chrono::nanoseconds elapsed) {
  if (const StatementObserver o = observer.load(std::memory_order_acquire)) o(elapsed);
}

}  // namespace sql
