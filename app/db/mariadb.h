#pragma once

// The process-wide database handle: one connection pool opened during start-up from the Database
// section of the configuration. When opening fails the handle stays absent for the life of the
// process and every caller gets an error instead (see Require).

#include <memory>

#include "config/config.h"
#include "errors/error.h"
#include "sql/async_pool.h"
#include "sql/pool.h"
#include "sql/queryer_as_async.h"

namespace db {

// Returned by Require when no database could be opened at start.
extern const errors::Error ErrNoDatabase;

// Opens the pool (contacting the server at once) and applies the idle limit, the open limit and
// the connection lifetime, in that order. Errors: "failed to connect to database: %w".
errors::Result<std::shared_ptr<sql::Pool>> newMySQLDB(const config::DatabaseConfig& cfg);

// Opens the process-wide handle unless it exists; a failure is logged and leaves it absent.
void Init(const config::DatabaseConfig& cfg);

// The handle, or null when none could be opened.
std::shared_ptr<sql::Pool> Get();

// The handle, or ErrNoDatabase.
errors::Result<std::shared_ptr<sql::Pool>> Require();

// Replaces the handle (null forgets it) and forgets the awaitable one. For tests, before any
// request runs.
void SetForTesting(std::shared_ptr<sql::Pool> pool);

// The same database for awaitable code on the io threads, opened by Init beside the blocking
// handle on the same limits: the two together keep at most MaxOpenConns open and MaxIdleConns
// idle. Null when none could be opened. Read without a lock: it is set before requests run.
sql::AsyncPool* GetAsync();
// The database for code written as tasks (repositories): on an io thread the awaitable pool,
// elsewhere (workers, start-up, tools, tests), or in a process without it, the blocking handle
// behind the same interface (its statements then run through async::Blocking). ErrNoDatabase
// without a handle. The pointer stays valid for the life of the process.
errors::Result<sql::AsyncQueryer*> Awaitable();

// Sets the awaitable handle (null forgets it). For tests, before any request runs; a replaced
// pool stays alive until the process ends, as requests may still hold it.
void SetAsyncForTesting(std::shared_ptr<sql::AsyncPool> pool);

}  // namespace db
