/*
 * Keeps one process-wide observer for statement times and one for connection events, and passes
 * reports on to them; with none set a report does nothing. Observers may be set while other
 * threads report, as each release store pairs with an acquire load.
 */
#include "sql/observer.h"

#include <atomic>

namespace sql {
namespace {
std::atomic<StatementObserver> observer{nullptr};
std::atomic<ConnectionObserver> connectionObserver{nullptr};
}  // namespace

void SetStatementObserver(StatementObserver o) { observer.store(o, std::memory_order_release); }

void ObserveStatement(std::chrono::nanoseconds elapsed) {
  // Loaded once, so the check and the call use the same observer even if another thread replaces
  // it in between.
  if (const StatementObserver o = observer.load(std::memory_order_acquire)) o(elapsed);
}

std::string_view CloseReason(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::kClosedIdle: return "idle";
    case ConnectionEvent::kClosedLifetime: return "lifetime";
    case ConnectionEvent::kClosedBroken: return "broken";
    case ConnectionEvent::kClosedShutdown: return "shutdown";
    case ConnectionEvent::kOpened: break;
  }
  return {};
}

void SetConnectionObserver(ConnectionObserver o) { connectionObserver.store(o, std::memory_order_release); }

void ObserveConnection(ConnectionEvent event) {
  if (const ConnectionObserver o = connectionObserver.load(std::memory_order_acquire)) o(event);
}

}  // namespace sql
