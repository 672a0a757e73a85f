#pragma once

// The former name of a Database over one blocking Queryer (a pool, or a transaction a test
// holds), kept for the tests that still spell it so.

#include "sql/database.h"

namespace sql {

using QueryerAsAsync = Database;

}  // namespace sql
