#include "connection_state.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>

#include "library_init.h"
#include "local_time.h"
#include "statement.h"

namespace sql::detail {
namespace {

// The range MariaDB accepts for a numeric time zone.
constexpr long kMinOffset = -(12 * 3600 + 59 * 60);
constexpr long kMaxOffset = 13 * 3600;

unsigned Seconds(std::chrono::seconds s) { return s.count() > 0 ? static_cast<unsigned>(s.count()) : 0; }

}  // namespace

ConnectionState::~ConnectionState() {
  EnsureThreadReady();
  cache_.Clear();
  mysql_close(mysql_);
}

errors::Result<MYSQL*> ConnectionState::NewHandle(const Options& o, bool nonBlocking) {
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
  if (nonBlocking) mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);  // the default stack for the driver's context
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);         // also for "localhost", as the address says
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);  // a server may not read our files
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);             // the pool replaces lost connections
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  if (unsigned t = Seconds(o.connectTimeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  if (unsigned t = Seconds(o.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = Seconds(o.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  return m;
}

bool ConnectionState::LooksAlive() const {
  if (broken_) return false;
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  // An idle connection has nothing to read: readable means the server closed it (or sent an
  // error before closing it).
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return errno == EINTR;
  return false;
}

errors::Error ConnectionState::BrokenError() { return errors::Error::Wrap(ErrBadConn, ErrBadConn.Text()); }

errors::Result<MYSQL_STMT*> ConnectionState::CachedOrNew(std::string_view sqlText, bool* fresh) {
  *fresh = false;
  if (MYSQL_STMT* stmt = cache_.Find(sqlText)) return stmt;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    const unsigned code = mysql_errno(mysql_);
    broken_ = IsConnectionLoss(code);
    return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
  }
  *fresh = true;
  return stmt;
}

errors::Result<void> ConnectionState::KeepPrepared(std::string_view sqlText, MYSQL_STMT* stmt, bool failed,
                                                   bool* mayRetry) {
  if (failed) {
    FailureVerdict verdict;
    errors::Error err = PrepareFailed(stmt, &verdict);
    AfterFailure(verdict, mayRetry);
    return errors::Fail(err);
  }
  cache_.Insert(std::string(sqlText), stmt);
  return {};
}

void ConnectionState::AfterFailure(FailureVerdict verdict, bool* mayRetry) {
  if (verdict.broken) broken_ = true;
  *mayRetry = verdict.mayRetry;
}

std::optional<std::string> ConnectionState::ZoneToSet() {
  const long offset = UtcOffsetSeconds(std::chrono::system_clock::now());
  if (tzSet_ && offset == tzOffset_) return std::nullopt;
  tzWanted_ = offset;
  if (offset < kMinOffset || offset > kMaxOffset) {
    ZoneSet();
    return std::nullopt;
  }
  return FormatUtcOffset(offset);
}

}  // namespace sql::detail
