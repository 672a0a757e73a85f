/*
 * Defines the shared error values that failures wrap or return, so callers can tell a duplicate
 * key or a lost connection from other errors.
 */
#include "sql/errors.h"

namespace sql {

const errors::Error ErrNoRows = errors::Error::New("record not found");
const errors::Error ErrTxDone = errors::Error::New("sql: transaction has already been committed or rolled back");
const errors::Error ErrBadConn = errors::Error::New("driver: bad connection");
const errors::Error ErrDuplicateKey = errors::Error::New("duplicate key");
const errors::Error ErrRolledBack = errors::Error::New("transaction rolled back");

}  // namespace sql
