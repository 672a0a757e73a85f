/*
 * Keeps one blocking connection to the server and runs statements on it. Execute looks a statement
 * up by its text, prepares and caches it on a miss, then runs it; Control sends plain text
 * instead. A failure to prepare or run passes a verdict to AfterFailure, which may mark the
 * connection broken, and from then on both refuse to run. SyncTimeZone, first called by Open,
 * keeps the session's zone at the process's offset where the server accepts it.
 */
#include "connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>

#include <cerrno>

#include "driver_error.h"
#include "library_init.h"
#include "local_time.h"
#include "statement.h"

namespace sql::detail {
namespace {

// The range MariaDB accepts for a numeric time zone.
constexpr long kMinOffset = -(12 * 3600 + 59 * 60);
// Both ends are allowed: -46740 seconds is -12:59 and 46800 is +13:00. An offset of +14:00, 50400
// seconds, falls outside.
constexpr long kMaxOffset = 13 * 3600;

// Zero or a negative time gives 0, for which Open sets no option and the driver's own default
// stands.
unsigned Seconds(std::chrono::seconds s) { return s.count() > 0 ? static_cast<unsigned>(s.count()) : 0; }

}  // namespace

errors::Result<std::unique_ptr<Connection>> Connection::Open(const Options& o) {
  EnsureThreadReady();
  // Port 0 would silently mean the default port to the driver.
  if (o.port < 1 || o.port > 65535) {
    return errors::Fail(errors::Error::New(fmt::format("invalid database port {}", o.port)));
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return errors::Fail(errors::Error::New("sql: out of memory"));

  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned localInfile = 0;
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);  // also for "localhost", as the address says
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);  // a server may not read our files
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);  // the pool replaces lost connections
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  if (unsigned t = Seconds(o.connectTimeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  if (unsigned t = Seconds(o.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = Seconds(o.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);

  if (mysql_real_connect(m, o.host.empty() ? nullptr : o.host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.database.empty() ? nullptr : o.database.c_str(), static_cast<unsigned>(o.port), nullptr,
                         0) == nullptr) {
    // The error is built before mysql_close, which frees the handle that holds its text. Until the
    // unique_ptr below takes m, this function has to close it by hand.
    errors::Error err = DriverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return errors::Fail(err);
  }
  std::unique_ptr<Connection> conn(new Connection(m));
  if (auto tz = conn->SyncTimeZone(); !tz) return errors::Fail(tz.error());
  return conn;
}

Connection::~Connection() {
  EnsureThreadReady();
  // Cleared while the handle is still open, since the cached statements belong to it.
  cache_.Clear();
  mysql_close(mysql_);
}

unsigned long Connection::ServerThreadId() const { return mysql_thread_id(mysql_); }

bool Connection::LooksAlive() const {
  if (broken_) return false;
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error before closing it).
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = poll(&p, 1, 0);
  if (r == 0) return true;
  // An interrupted poll tells nothing about the socket, so the connection still counts as alive.
  if (r < 0) return errno == EINTR;
  return false;
}

errors::Result<void> Connection::SyncTimeZone() {
  long offset = UtcOffsetSeconds(std::chrono::system_clock::now());
  if (tzSet_ && offset == tzOffset_) return {};
  if (offset < kMinOffset || offset > kMaxOffset) {
    // The server cannot take this offset; DATETIME values are converted here, only NOW() and
    // friends then follow the server's zone.
    tzSet_ = true;
    tzOffset_ = offset;
    return {};
  }
  bool mayRetry = false;
  auto r = Execute("SET time_zone = ?", {FormatUtcOffset(offset)}, &mayRetry);
  if (!r) return errors::Fail(r.error());
  // Set after the server has accepted the zone, so a failed attempt is repeated at the next call.
  // While the offset stays the same, say 7200 for +02:00, later calls cost no round trip.
  tzSet_ = true;
  tzOffset_ = offset;
  return {};
}

errors::Result<Queryer::Outcome> Connection::Control(std::string_view statement, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) return errors::Fail(errors::Error::Wrap(ErrBadConn, ErrBadConn.Text()));
  // No result set is fetched, so the statement must be one that returns no rows; unread rows would
  // leave the connection out of step for the next command.
  if (mysql_real_query(mysql_, statement.data(), statement.size()) == 0) return Queryer::Outcome{};
  unsigned code = mysql_errno(mysql_);
  AfterFailure(AfterRunFailure(code), mayRetry);
  return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
}

errors::Result<Queryer::Outcome> Connection::Execute(std::string_view sqlText, const Params& params, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) return errors::Fail(errors::Error::Wrap(ErrBadConn, ErrBadConn.Text()));

  MYSQL_STMT* stmt = cache_.Find(sqlText);
  if (stmt == nullptr) {
    stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) {
      unsigned code = mysql_errno(mysql_);
      broken_ = IsConnectionLoss(code);
      return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
    }
    if (mysql_stmt_prepare(stmt, sqlText.data(), sqlText.size()) != 0) {
      FailureVerdict verdict;
      errors::Error err = PrepareFailed(stmt, &verdict);
      AfterFailure(verdict, mayRetry);
      return errors::Fail(err);
    }
    // Reached after a successful prepare, so a statement the server rejected is not cached. The
    // key is an owned copy, because the text behind sqlText may not outlive the call.
    cache_.Insert(std::string(sqlText), stmt);
  }

  unsigned code = 0;
  auto out = RunPrepared(stmt, params, &code);
  if (!out) AfterFailure(AfterRunFailure(code), mayRetry);
  return out;
}

errors::Result<std::string> Connection::ServerVersion() {
  bool mayRetry = false;
  auto version = Execute("SELECT VERSION()", {}, &mayRetry);
  if (!version) return errors::Fail(version.error());
  // No row, a NULL or a value that cannot be read as text yields an empty string, not an error.
  if (!version->rows.empty()) {
    if (auto text = version->rows[0].GetString(0); text && *text) return **text;
  }
  return std::string();
}

void Connection::AfterFailure(FailureVerdict verdict, bool* mayRetry) {
  // Set but not cleared here: a later verdict cannot make a broken connection usable again.
  if (verdict.broken) broken_ = true;
  *mayRetry = verdict.mayRetry;
}

}  // namespace sql::detail
