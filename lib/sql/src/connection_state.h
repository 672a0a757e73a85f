#pragma once

// What the blocking and the awaitable connection have in common, written once: the driver handle
// and its options, the cache of prepared statements, the retry rule's bookkeeping, the session's
// time zone and the check of an idle connection. The two differ only in how they wait for the
// server (blocking calls, or Connector/C's non-blocking ones awaited on the loop).

#include <mysql.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "driver_error.h"
#include "errors/error.h"
#include "sql/pool.h"
#include "statement_cache.h"

namespace sql::detail {

class ConnectionState {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // A lost connection must not be used again.
  bool Broken() const { return broken_; }
  // For a connection left in an unknown state (a failed ROLLBACK, an abandoned transaction).
  void MarkBroken() { broken_ = true; }
  // Cheap check of an idle connection, without a round trip: the server has not closed it.
  bool LooksAlive() const;
  Clock::time_point OpenedAt() const { return openedAt_; }

 protected:
  // Takes ownership of `mysql`.
  explicit ConnectionState(MYSQL* mysql) : mysql_(mysql), cache_(kStatementCacheSize) {}
  // Closes the statements, then the connection.
  ~ConnectionState();

  // A driver handle with the options every connection uses (utf8mb4, TCP, no local files, no
  // reconnection, no TLS, the timeouts), not yet connected.
  static errors::Result<MYSQL*> NewHandle(const Options& options, bool nonBlocking);

  // The error of a call on a connection already lost.
  static errors::Error BrokenError();
  // The statement prepared for `sqlText` on this connection (*fresh false), or a new handle to
  // prepare (*fresh true); fails when the driver gives none.
  errors::Result<MYSQL_STMT*> CachedOrNew(std::string_view sqlText, bool* fresh);
  // After preparing a fresh handle (`failed`: the driver refused it): kept in the cache, or
  // closed and its error returned, *mayRetry as the failure allows.
  errors::Result<void> KeepPrepared(std::string_view sqlText, MYSQL_STMT* stmt, bool failed, bool* mayRetry);
  // The retry rule: marks the connection broken and sets *mayRetry as the failure allows.
  void AfterFailure(FailureVerdict verdict, bool* mayRetry);

  // The offset ("+02:00") to set on the session for the process's current one, or none when the
  // session has it already or the server cannot take it (DATETIME values are converted here, only
  // NOW() and friends then follow the server's zone). ZoneSet once it is set.
  std::optional<std::string> ZoneToSet();
  void ZoneSet() {
    tzSet_ = true;
    tzOffset_ = tzWanted_;
  }

  MYSQL* mysql_;
  bool broken_ = false;

 private:
  static constexpr std::size_t kStatementCacheSize = 256;
  StatementCache cache_;
  Clock::time_point openedAt_ = Clock::now();
  bool tzSet_ = false;
  long tzOffset_ = 0;
  long tzWanted_ = 0;
};

}  // namespace sql::detail
