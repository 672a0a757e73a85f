#pragma once

// Error values of the database layer, compared with errors::Is through any wrapping.

#include "errors/error.h"

namespace sql {

// QueryRow found no row.
extern const errors::Error ErrNoRows;
// Commit or Rollback on a transaction that has already ended.
extern const errors::Error ErrTxDone;
// The connection to the server failed or was lost; the pool drops such a connection, and a later
// call gets a fresh one.
extern const errors::Error ErrBadConn;
// A unique or primary key would be violated.
extern const errors::Error ErrDuplicateKey;
// The server rolled the whole transaction back (a deadlock; on a Galera cluster a conflict with a
// change committed on another node): nothing of it remains, so it may be run again from its start.
extern const errors::Error ErrRolledBack;

}  // namespace sql
