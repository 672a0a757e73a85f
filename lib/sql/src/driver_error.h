#pragma once

#include <string_view>

#include "errors/error.h"

namespace sql::detail {

// The driver's or server's error as "Error 1146 (42S02): Table 'x.y' doesn't exist". Texts in
// which the server echoes a bound value (duplicate entries, rejected values) show '?' in its
// place. Duplicate keys wrap ErrDuplicateKey, lost connections ErrBadConn, transactions the server
// rolled back whole ErrRolledBack.
errors::Error DriverError(unsigned code, std::string_view sqlState, std::string_view message);

// The error means the connection can no longer be used.
bool IsConnectionLoss(unsigned code);

// The server rolled the whole transaction back, so a statement outside a transaction that failed
// with it had no effect and may be sent again as it was: a deadlock, or on a Galera cluster a
// certification conflict at commit (both 1213).
bool IsRolledBackWhole(unsigned code);

// A Galera node that is not part of the working cluster (leaving, joining, cut off) refuses every
// statement unrun (1047): the connection is of no use, and another one may reach a node that is.
bool IsNodeNotReady(unsigned code);

// What a failure means for the connection and the statement, the same for both drivers.
struct FailureVerdict {
  bool broken = false;    // the connection is of no further use
  bool mayRetry = false;  // the statement may be sent again on another connection
};
// A statement that ran (or was sent): lost connections only when "gone away" said it never left,
// a node's refusal, a whole rollback (which a caller inside a transaction ignores).
FailureVerdict AfterRunFailure(unsigned code);
// A statement that failed to prepare ran nothing, so any loss or refusal may be retried.
FailureVerdict AfterPrepareFailure(unsigned code);

}  // namespace sql::detail
