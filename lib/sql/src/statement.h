#pragma once

// Executes a prepared statement: binds the parameters, runs it, and reads every result row.

#include <mysql.h>

#include "errors/error.h"
#include "sql/queryer.h"

namespace sql::detail {

// On failure *errorCode receives the driver's error number (0 for errors found before the
// driver was called, such as a wrong number of parameters).
errors::Result<Queryer::Outcome> RunPrepared(MYSQL_STMT* stmt, const Params& params, unsigned* errorCode);

// The statement's current error as an error value.
errors::Error StatementError(MYSQL_STMT* stmt);

}  // namespace sql::detail
