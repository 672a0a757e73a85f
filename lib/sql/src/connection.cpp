/*
 * Runs statements over one blocking connection to the server. Open connects a fresh handle and
 * sets the session's time zone. After that, Execute and Control both ready the calling thread for
 * the driver, turn away a connection already marked broken, send the statement and hand the
 * verdict on a failure to AfterFailure, which may mark the connection broken. Execute reuses
 * prepared statements from the cache, while Control sends plain text.
 */
#include "connection.h"

#include "driver_error.h"
#include "library_init.h"
#include "statement.h"

namespace sql::detail {

errors::Result<std::unique_ptr<Connection>> Connection::Open(const Options& o) {
  auto m = NewHandle(o, false);
  if (!m) return errors::Fail(m.error());
  // The handle gets its owner before the connect, so the failing returns below close it through
  // the destructor.
  std::unique_ptr<Connection> conn(new Connection(*m));
  if (mysql_real_connect(*m, o.host.empty() ? nullptr : o.host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.database.empty() ? nullptr : o.database.c_str(), static_cast<unsigned>(o.port), nullptr,
                         0) == nullptr) {
    return errors::Fail(DriverError(mysql_errno(*m), mysql_sqlstate(*m), mysql_error(*m)));
  }
  if (auto tz = conn->SyncTimeZone(); !tz) return errors::Fail(tz.error());
  return conn;
}

unsigned long Connection::ServerThreadId() const { return mysql_thread_id(mysql_); }

errors::Result<void> Connection::SyncTimeZone() {
  const auto offset = ZoneToSet();
  if (!offset) return {};
  bool mayRetry = false;
  auto r = Execute("SET time_zone = ?", {*offset}, &mayRetry);
  if (!r) return errors::Fail(r.error());
  // Recorded only after the SET succeeded, so a failed one is tried again at the next call.
  ZoneSet();
  return {};
}

errors::Result<Queryer::Outcome> Connection::Control(std::string_view statement, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) return errors::Fail(BrokenError());
  if (mysql_real_query(mysql_, statement.data(), statement.size()) == 0) return Queryer::Outcome{};
  unsigned code = mysql_errno(mysql_);
  AfterFailure(AfterRunFailure(code), mayRetry);
  return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
}

errors::Result<Queryer::Outcome> Connection::Execute(std::string_view sqlText, const Params& params, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) return errors::Fail(BrokenError());

  bool fresh = false;
  auto stmt = CachedOrNew(sqlText, &fresh);
  if (!stmt) return errors::Fail(stmt.error());
  if (fresh) {
    const bool failed = mysql_stmt_prepare(*stmt, sqlText.data(), sqlText.size()) != 0;
    if (auto kept = KeepPrepared(sqlText, *stmt, failed, mayRetry); !kept) return errors::Fail(kept.error());
  }

  // Stays 0 unless RunPrepared stores a code; 0 gives a verdict of neither broken nor retryable.
  unsigned code = 0;
  auto out = RunPrepared(*stmt, params, &code);
  if (!out) AfterFailure(AfterRunFailure(code), mayRetry);
  return out;
}

errors::Result<std::string> Connection::ServerVersion() {
  bool mayRetry = false;
  auto version = Execute("SELECT VERSION()", {}, &mayRetry);
  if (!version) return errors::Fail(version.error());
  if (!version->rows.empty()) {
    // A failed read or a NULL falls through to the empty string, as does a result without rows.
    if (auto text = version->rows[0].GetString(0); text && *text) return **text;
  }
  return std::string();
}

}  // namespace sql::detail
