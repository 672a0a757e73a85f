#pragma once

// One connection to the server with its cache of prepared statements.

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "driver_error.h"
#include "errors/error.h"
#include "sql/pool.h"
#include "statement_cache.h"

namespace sql::detail {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and sets the session's time zone; fails with the driver's error text.
  static errors::Result<std::unique_ptr<Connection>> Open(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares (once; later calls reuse the statement) and runs the statement. *mayRetry is set
  // when running it again on another connection is safe: the connection was lost before the
  // statement could run, a Galera node refused it unrun (IsNodeNotReady), or the server rolled
  // it back whole (IsRolledBackWhole; safe only for a statement outside a transaction).
  errors::Result<Queryer::Outcome> Execute(std::string_view sqlText, const Params& params, bool* mayRetry);

  // START TRANSACTION, COMMIT and ROLLBACK: fixed texts without parameters, sent as plain queries.
  // A Galera node that aborts a transaction (a certification conflict) reports it reliably only
  // to the text protocol; as a prepared COMMIT the abort could go unseen and the transaction's
  // rest run outside it. Sets *mayRetry as Execute does.
  errors::Result<Queryer::Outcome> Control(std::string_view statement, bool* mayRetry);

  // A lost connection must not be used again.
  bool Broken() const { return broken_; }
  // For a connection left in an unknown state (a failed ROLLBACK): never reused.
  void MarkBroken() { broken_ = true; }
  // The server's version text ("11.8.3-MariaDB-…"); empty when the server gives none.
  errors::Result<std::string> ServerVersion();

  // Cheap check of an idle connection, without a round trip: the server has not closed it.
  bool LooksAlive() const;
  // Follows the process's UTC offset (it changes with daylight saving time).
  errors::Result<void> SyncTimeZone();

  Clock::time_point OpenedAt() const { return openedAt_; }
  unsigned long ServerThreadId() const;

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql), cache_(kStatementCacheSize) {}
  // The retry rule: marks the connection broken and sets *mayRetry as the failure allows.
  void AfterFailure(FailureVerdict verdict, bool* mayRetry);
  static constexpr std::size_t kStatementCacheSize = 256;

  MYSQL* mysql_;
  StatementCache cache_;
  Clock::time_point openedAt_ = Clock::now();
  bool broken_ = false;
  bool tzSet_ = false;
  long tzOffset_ = 0;
};

}  // namespace sql::detail
