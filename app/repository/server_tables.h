#pragma once

// The tables the server keeps for itself: sign-in sessions, refresh tokens, the counters of the
// limits on guessing, the audit trail and the guard row of the administrators' changes, each as
// db/schema.sql defines it.

#include <errors/error.h>
#include <sql/pool.h>

#include <memory>

namespace repository {

// Creates the tables that are missing and brings older ones up to date; run once at start-up.
// Every table is tried; the first failure is returned.
errors::Result<void> MigrateServerTables(const std::shared_ptr<sql::Pool>& db);

}  // namespace repository
