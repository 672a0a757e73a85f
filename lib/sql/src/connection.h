#pragma once

// One connection to the server driven by Connector/C's blocking calls, for the blocking pool.

#include <mysql.h>

#include <memory>
#include <string>
#include <string_view>

#include "connection_state.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

class Connection final : public ConnectionState {
 public:
  // Connects and sets the session's time zone; fails with the driver's error text.
  static errors::Result<std::unique_ptr<Connection>> Open(const Options& options);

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

  // The server's version text ("11.8.3-MariaDB-…"); empty when the server gives none.
  errors::Result<std::string> ServerVersion();
  // Follows the process's UTC offset (it changes with daylight saving time).
  errors::Result<void> SyncTimeZone();
  unsigned long ServerThreadId() const;

 private:
  explicit Connection(MYSQL* mysql) : ConnectionState(mysql) {}
};

}  // namespace sql::detail
