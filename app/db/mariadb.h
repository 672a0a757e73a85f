#pragma once

// The process's database: opened once during start-up from the Database section of the
// configuration. When opening fails it stays absent for the life of the process, and every
// repository call fails with ErrNoDatabase instead.

#include <memory>

#include "config/config.h"
#include "errors/error.h"
#include "sql/async_pool.h"
#include "sql/database.h"
#include "sql/pool.h"

namespace db {

// What a repository's call fails with when the process has no database.
extern const errors::Error ErrNoDatabase;

// Opens the database (contacting the server at once) and applies the idle limit, the open limit
// and the connection lifetime, in that order. Errors: "failed to connect to database: %w".
errors::Result<std::shared_ptr<sql::Database>> newMySQLDB(const config::DatabaseConfig& cfg);

// Opens the process's database unless it exists; a failure is logged and leaves it absent.
void Init(const config::DatabaseConfig& cfg);

// The process's database, or null when none could be opened: the awaitable pool for tasks on an
// io thread, the blocking one (on the same limits) for code off any loop. Read without a lock, as
// it is set before requests run; the pointer stays valid for the life of the process.
sql::Database* Get();

// For tests, before any request runs; a replaced handle stays alive until the process ends, as
// requests may still hold it. SetForTesting puts `pool` in place without an awaitable pool (null
// forgets the database); SetAsyncForTesting adds `pool` as the awaitable pool beside it (null
// takes it away again).
void SetForTesting(std::shared_ptr<sql::Pool> pool);
void SetAsyncForTesting(std::shared_ptr<sql::AsyncPool> pool);

}  // namespace db
