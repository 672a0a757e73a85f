/*
 * Drives the MariaDB client library's non-blocking calls as coroutines on an asio io_context. An
 * operation is a _start call, then _cont calls for as long as the driver returns a nonzero wait
 * status; Wait turns that status into socket and timer waits. Open connects and sets the time zone
 * through Execute, which prepares or reuses a cached statement and passes it to RunStatement,
 * while Control sends plain text. Failures that leave the connection unusable set broken_, which
 * later calls check first. The operations share one driver handle, timer and socket watcher, so
 * one must finish before the next starts.
 */
#include "async_connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <coroutine>

#include "driver_error.h"
#include "library_init.h"
#include "local_time.h"
#include "statement.h"

namespace sql::detail {
namespace {

namespace net = boost::asio;

// The range MariaDB accepts for a numeric time zone.
constexpr long kMinOffset = -(12 * 3600 + 59 * 60);
// Together -46740 to 46800 seconds, or -12:59 to +13:00.
constexpr long kMaxOffset = 13 * 3600;

// Zero and negative durations give 0, which Open takes as "leave the driver's default".
unsigned Seconds(std::chrono::seconds s) { return s.count() > 0 ? static_cast<unsigned>(s.count()) : 0; }

// Waits for the first of: readable, writable, the timeout; resumes once every wait it started
// has completed, so nothing refers to it afterwards.
class ReadyAwaiter {
 public:
  ReadyAwaiter(net::posix::stream_descriptor* socket, net::steady_timer& timer, int wanted, unsigned timeoutMs)
      : socket_(socket), timer_(timer), wanted_(wanted), timeoutMs_(timeoutMs) {}

  bool await_ready() const noexcept { return false; }
  // pending_ is raised before each wait is started, and Done lowers it as each one completes.
  void await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    carry_.Take();
    if (socket_ != nullptr && (wanted_ & MYSQL_WAIT_READ) != 0)
      Start(net::posix::descriptor_base::wait_read, MYSQL_WAIT_READ);
    if (socket_ != nullptr && (wanted_ & MYSQL_WAIT_WRITE) != 0)
      Start(net::posix::descriptor_base::wait_write, MYSQL_WAIT_WRITE);
    // With no socket to watch and no timeout asked for, a zero-length timer wait still runs, since
    // otherwise nothing would resume the coroutine.
    if ((wanted_ & MYSQL_WAIT_TIMEOUT) != 0 || pending_ == 0) {
      ++pending_;
      timer_.expires_after(std::chrono::milliseconds((wanted_ & MYSQL_WAIT_TIMEOUT) != 0 ? timeoutMs_ : 0));
      timer_.async_wait([this](const boost::system::error_code& ec) { Done(ec, MYSQL_WAIT_TIMEOUT); });
    }
  }
  int await_resume() const noexcept { return fired_; }

 private:
  void Start(net::posix::descriptor_base::wait_type type, int flag) {
    ++pending_;
    socket_->async_wait(type, [this, flag](const boost::system::error_code& ec) { Done(ec, flag); });
  }
  // The first completion that is not a cancellation sets fired_ and cancels the others, whose
  // handlers then just lower the count. For READ|TIMEOUT, pending_ starts at 2: data arrives,
  // fired_ becomes READ and pending_ 1; the cancelled timer's handler brings it to 0 and resumes
  // the coroutine with READ.
  void Done(const boost::system::error_code& ec, int flag) {
    if (fired_ == 0 && ec != net::error::operation_aborted) {
      // A socket error also wakes the driver, which then reads the failure itself.
      fired_ = flag;
      boost::system::error_code ignored;
      if (socket_ != nullptr) socket_->cancel(ignored);
      timer_.cancel();
    }
    if (--pending_ == 0) {
      // Every wait was cancelled from outside, so the wanted socket events are reported and the
      // driver tries the socket itself.
      if (fired_ == 0) fired_ = wanted_ & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      carry_.Resume(h_);
    }
  }

  net::posix::stream_descriptor* socket_;
  net::steady_timer& timer_;
  int wanted_;
  unsigned timeoutMs_;
  // Waits started whose handlers have not run yet.
  int pending_ = 0;
  // The MYSQL_WAIT_* flag to hand back to the driver; 0 until a wait completes.
  int fired_ = 0;
  std::coroutine_handle<> h_;
  async::detail::AmbientCarry carry_;  // the task's Ambient() while it waits
};

}  // namespace

// Takes ownership of mysql, which the destructor closes.
AsyncConnection::AsyncConnection(MYSQL* mysql, net::io_context& io)
    : mysql_(mysql), io_(io), timer_(io), cache_(kStatementCacheSize) {}

// The order matters: the descriptor lets go of the socket before mysql_close closes it, and the
// cache is cleared while the handle its statements belong to still exists.
AsyncConnection::~AsyncConnection() {
  EnsureThreadReady();
  ForgetSocket();
  cache_.Clear();
  mysql_close(mysql_);
}

// Keeps socket_ on the descriptor the driver uses now, which can change while it connects, for
// instance when it tries another address. With no driver socket, socket_ stays empty.
void AsyncConnection::WatchSocket() {
  const my_socket fd = mysql_get_socket(mysql_);
  if (socket_ && socket_->native_handle() == fd) return;
  ForgetSocket();
  if (fd < 0) return;
  socket_.emplace(io_, fd);
}

void AsyncConnection::ForgetSocket() {
  // The driver owns the socket: the descriptor only watches it.
  if (socket_) {
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    (void)socket_->release();
    // Destroying a descriptor that had not been released would close the driver's socket.
    socket_.reset();
  }
}

// Takes the nonzero status of a _start or _cont call and returns the events that occurred, for the
// next _cont call. The socket is looked up anew each time because the previous step may have
// opened or replaced it.
async::Task<int> AsyncConnection::Wait(int status) {
  WatchSocket();
  const unsigned timeoutMs = (status & MYSQL_WAIT_TIMEOUT) != 0 ? mysql_get_timeout_value_ms(mysql_) : 0;
  co_return co_await ReadyAwaiter(socket_ ? &*socket_ : nullptr, timer_, status, timeoutMs);
}

// The options are held by reference and their strings are read while the connect is suspended, so
// both arguments must outlive the task.
async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> AsyncConnection::Open(const Options& o,
                                                                                    net::io_context& io) {
  EnsureThreadReady();
  if (o.port < 1 || o.port > 65535) {
    co_return errors::Fail(errors::Error::New(fmt::format("invalid database port {}", o.port)));
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) co_return errors::Fail(errors::Error::New("sql: out of memory"));
  // From here conn owns the handle, so each later return on failure closes it.
  std::unique_ptr<AsyncConnection> conn(new AsyncConnection(m, io));

  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned localInfile = 0;
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);  // the default stack for the driver's own context
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this, the host name "localhost" would select a Unix socket.
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Keeps the server from asking this client for local files through LOAD DATA LOCAL.
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // A silent reconnect would lose the session's time zone and its prepared statements.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
  if (unsigned t = Seconds(o.connectTimeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  if (unsigned t = Seconds(o.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = Seconds(o.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);

  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(&connected, m, o.host.empty() ? nullptr : o.host.c_str(), o.user.c_str(),
                                        o.password.c_str(), o.database.empty() ? nullptr : o.database.c_str(),
                                        static_cast<unsigned>(o.port), nullptr, 0);
  while (status != 0) {
    const int ready = co_await conn->Wait(status);
    status = mysql_real_connect_cont(&connected, m, ready);
  }
  if (connected == nullptr) {
    errors::Error err = DriverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    co_return errors::Fail(err);
  }
  conn->WatchSocket();
  if (auto tz = co_await conn->SyncTimeZone(); !tz) co_return errors::Fail(tz.error());
  co_return conn;
}

// Polls without waiting. An idle connection has nothing to read, so readable data or a hangup
// means the server closed it or sent something unexpected. An interrupted poll proves nothing and
// counts as alive.
bool AsyncConnection::LooksAlive() const {
  if (broken_) return false;
  my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return errno == EINTR;
  return false;
}

// Sends SET only when the offset differs from the last one recorded, and looks at the clock's
// offset at most once a second after the first success. When summer time moves the offset from
// 3600 to 7200, the next check sends "+02:00".
async::Task<errors::Result<void>> AsyncConnection::SyncTimeZone() {
  const auto now = Clock::now();
  if (tzSet_ && now - tzCheckedAt_ < std::chrono::seconds(1)) co_return errors::Result<void>{};
  tzCheckedAt_ = now;
  long offset = UtcOffsetSeconds(std::chrono::system_clock::now());
  if (tzSet_ && offset == tzOffset_) co_return errors::Result<void>{};
  if (offset >= kMinOffset && offset <= kMaxOffset) {
    bool mayRetry = false;
    const std::string_view statement = "SET time_zone = ?";  // g++ 12 cannot pass a literal here
    const Params params{FormatUtcOffset(offset)};
    auto r = co_await Execute(statement, params, &mayRetry);
    if (!r) co_return errors::Fail(r.error());
  }
  // An offset outside the accepted range is recorded too, though no SET was sent, so it is not
  // considered again until it changes.
  tzSet_ = true;
  tzOffset_ = offset;
  co_return errors::Result<void>{};
}

// The statement text is the cache key. The text and params are used across suspensions and must
// stay valid until the task finishes. mayRetry starts false and changes only through AfterFailure.
async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::Execute(std::string_view sqlText, const Params& params,
                                                                       bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) co_return errors::Fail(errors::Error::Wrap(ErrBadConn, ErrBadConn.Text()));

  MYSQL_STMT* stmt = cache_.Find(sqlText);
  if (stmt == nullptr) {
    stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) {
      unsigned code = mysql_errno(mysql_);
      // Plain assignment cannot clear an earlier true, because broken_ was checked above.
      broken_ = IsConnectionLoss(code);
      co_return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
    }
    int failed = 0;
    int status = mysql_stmt_prepare_start(&failed, stmt, sqlText.data(), sqlText.size());
    while (status != 0) status = mysql_stmt_prepare_cont(&failed, stmt, co_await Wait(status));
    if (failed != 0) {
      FailureVerdict verdict;
      errors::Error err = PrepareFailed(stmt, &verdict);
      AfterFailure(verdict, mayRetry);
      co_return errors::Fail(err);
    }
    // Cached before its first run, so a failed run does not cost a new prepare. The key is copied
    // because sqlText is just a view.
    cache_.Insert(std::string(sqlText), stmt);
  }

  unsigned code = 0;
  auto out = co_await RunStatement(stmt, params, &code);
  if (!out) AfterFailure(AfterRunFailure(code), mayRetry);
  co_return out;
}

// Uses the text protocol, without preparing or caching. It fetches no result, so the statement
// must not return rows: unread ones would put the next call out of step.
async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::Control(std::string_view statement, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) co_return errors::Fail(errors::Error::Wrap(ErrBadConn, ErrBadConn.Text()));
  int failed = 0;
  int status = mysql_real_query_start(&failed, mysql_, statement.data(), statement.size());
  while (status != 0) status = mysql_real_query_cont(&failed, mysql_, co_await Wait(status));
  if (failed == 0) co_return Queryer::Outcome{};
  const unsigned code = mysql_errno(mysql_);
  AfterFailure(AfterRunFailure(code), mayRetry);
  co_return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
}

// Only ever raises broken_, so a true set inside RunStatement survives a milder verdict.
void AsyncConnection::AfterFailure(FailureVerdict verdict, bool* mayRetry) {
  if (verdict.broken) broken_ = true;
  *mayRetry = verdict.mayRetry;
}

async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::RunStatement(MYSQL_STMT* stmt, const Params& params,
                                                                            unsigned* errorCode) {
  auto driverFail = [&]() -> errors::Result<Queryer::Outcome> {
    *errorCode = StatementErrno(stmt);
    return errors::Fail(StatementError(stmt));
  };
  // Lives in the coroutine frame because the driver reads the bound buffers during execution,
  // which may suspend.
  BoundParams bound;
  if (auto r = BindParams(stmt, params, bound, errorCode); !r) co_return errors::Fail(r.error());
  int failed = 0;
  int status = mysql_stmt_execute_start(&failed, stmt);
  while (status != 0) status = mysql_stmt_execute_cont(&failed, stmt, co_await Wait(status));
  if (failed != 0) co_return driverFail();

  Queryer::Outcome out;
  // Taken before the rows are stored: a stored SELECT would report its row count instead.
  out.exec = ExecStatus(stmt);
  // Only the first result's rows are returned. For a procedure with two SELECTs, pass one keeps
  // its rows, pass two fetches and drops its own, and pass three finds the final status, which has
  // no metadata, and ends the loop.
  bool first = true;
  for (;;) {
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt), &mysql_free_result);
    if (meta) {
      // The rows come in whole before any is read, so reading them waits for nothing.
      status = mysql_stmt_store_result_start(&failed, stmt);
      while (status != 0) status = mysql_stmt_store_result_cont(&failed, stmt, co_await Wait(status));
      if (failed != 0) {
        broken_ = true;  // the rest of the reply cannot be told from the next one
        co_return driverFail();
      }
      // The outcome is checked only after the stored result is freed, so a failed read releases it
      // as well.
      auto rows = FetchRows(stmt, meta.get(), errorCode);
      my_bool freeFailed = 0;
      status = mysql_stmt_free_result_start(&freeFailed, stmt);
      while (status != 0) status = mysql_stmt_free_result_cont(&freeFailed, stmt, co_await Wait(status));
      if (!rows) {
        // If this was the last result, the reply has been read in full and the connection stays
        // usable despite the error.
        if (mysql_stmt_more_results(stmt)) broken_ = true;  // unread results would be out of step
        co_return errors::Fail(rows.error());
      }
      if (first) out.rows = std::move(*rows);
    }
    first = false;
    // Procedures return further results (at least a final status); read and drop them.
    if (!mysql_stmt_more_results(stmt)) break;
    int next = 0;
    status = mysql_stmt_next_result_start(&next, stmt);
    while (status != 0) status = mysql_stmt_next_result_cont(&next, stmt, co_await Wait(status));
    // Above zero is an error, below zero means no more results, and zero means another one is
    // ready for the next pass.
    if (next > 0) {
      broken_ = true;
      co_return driverFail();
    }
    if (next < 0) break;
  }
  co_return out;
}

}  // namespace sql::detail
