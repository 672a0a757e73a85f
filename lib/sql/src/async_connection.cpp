/*
 * Turns Connector/C's _start/_cont calls into coroutines on an Asio loop. A _start call returns 0
 * when it is done, or the MYSQL_WAIT_* flags it needs; Wait turns those into a ReadyAwaiter, and
 * what fired goes into the matching _cont call until that returns 0. The driver owns the socket
 * throughout, so the descriptor watching it is released, not closed. Calls on one connection must
 * follow one another, since they share the MYSQL handle, the descriptor and the timer.
 * RunStatement sets broken_ when it loses its place in the server's reply, and Execute and Control
 * then refuse to run.
 */
#include "async_connection.h"

#include <errmsg.h>

#include <boost/asio/error.hpp>

#include <coroutine>

#include "driver_error.h"
#include "library_init.h"
#include "statement.h"

namespace sql::detail {

namespace net = boost::asio;

ReadyAwaiter::ReadyAwaiter(net::posix::stream_descriptor* socket, net::steady_timer& timer, int wanted,
                           unsigned timeoutMs)
    : socket_(socket), timer_(timer), wanted_(wanted), timeoutMs_(timeoutMs) {}

// The handlers capture this, so the awaiter must stay in place in the awaiting coroutine's frame
// until the last one has run. Asio does not run a handler inside the call that starts the wait, so
// pending_ cannot drop to 0 while waits are still being added.
void ReadyAwaiter::await_suspend(std::coroutine_handle<> h) {
  h_ = h;
  carry_.Take();
  if (socket_ != nullptr && (wanted_ & MYSQL_WAIT_READ) != 0)
    Start(net::posix::descriptor_base::wait_read, MYSQL_WAIT_READ);
  if (socket_ != nullptr && (wanted_ & MYSQL_WAIT_WRITE) != 0)
    Start(net::posix::descriptor_base::wait_write, MYSQL_WAIT_WRITE);
  // If no socket wait was started and no timeout was asked for, nothing would resume the task, so
  // a 0 ms timer does it through the loop.
  if ((wanted_ & MYSQL_WAIT_TIMEOUT) != 0 || pending_ == 0) {
    ++pending_;
    timer_.expires_after(std::chrono::milliseconds((wanted_ & MYSQL_WAIT_TIMEOUT) != 0 ? timeoutMs_ : 0));
    timer_.async_wait([this](const boost::system::error_code& ec) { Done(ec, MYSQL_WAIT_TIMEOUT); });
  }
}

void ReadyAwaiter::Start(net::posix::descriptor_base::wait_type type, int flag) {
  ++pending_;
  socket_->async_wait(type, [this, flag](const boost::system::error_code& ec) { Done(ec, flag); });
}

// With READ and TIMEOUT wanted, pending_ starts at 2: readability sets fired_ to READ and cancels
// the timer, whose aborted handler then takes pending_ from 1 to 0 and resumes the task with READ.
void ReadyAwaiter::Done(const boost::system::error_code& ec, int flag) {
  if (fired_ == 0 && ec != net::error::operation_aborted) {
    // A socket error also wakes the driver, which then reads the failure itself.
    fired_ = flag;
    boost::system::error_code ignored;
    if (socket_ != nullptr) socket_->cancel(ignored);
    timer_.cancel();
  }
  if (--pending_ == 0) {
    // Still 0 here means that every wait ended as aborted; the socket flags that were asked for go
    // to the driver in place of an event.
    if (fired_ == 0) fired_ = wanted_ & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    // Must stay last: the resumed coroutine may destroy this awaiter, so no member can be touched
    // afterwards.
    carry_.Resume(h_);
  }
}

AsyncConnection::AsyncConnection(MYSQL* mysql, net::io_context& io) : ConnectionState(mysql), io_(&io) {}

// Has to happen before socket_ is destroyed, because a stream_descriptor closes its descriptor on
// destruction and this one is the driver's.
AsyncConnection::~AsyncConnection() { ForgetSocket(); }

void AsyncConnection::MoveTo(net::io_context& io) {
  if (&io == io_) return;
  // Nothing waits on either: the descriptor leaves this loop's reactor, the next Wait adds it to
  // the other's.
  ForgetSocket();
  // A timer is tied to the io_context it was made on, so Wait makes a new one on the new loop.
  timer_.reset();
  io_ = &io;
}

void AsyncConnection::WatchSocket() {
  const my_socket fd = mysql_get_socket(mysql_);
  if (socket_ && socket_->native_handle() == fd) return;
  ForgetSocket();
  // Without a socket, socket_ stays empty and Wait passes null, which leaves the awaiter with its
  // timer alone.
  if (fd < 0) return;
  socket_.emplace(*io_, fd);
}

void AsyncConnection::ForgetSocket() {
  // The driver owns the socket: the descriptor only watches it.
  if (socket_) {
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    (void)socket_->release();
    // release() has given the descriptor back without closing it, so destroying the wrapper here
    // leaves the driver's socket open.
    socket_.reset();
  }
}

ReadyAwaiter AsyncConnection::Wait(int status) {
  WatchSocket();
  if (!timer_) timer_.emplace(*io_);
  const unsigned timeoutMs = (status & MYSQL_WAIT_TIMEOUT) != 0 ? mysql_get_timeout_value_ms(mysql_) : 0;
  return ReadyAwaiter(socket_ ? &*socket_ : nullptr, *timer_, status, timeoutMs);
}

async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> AsyncConnection::Open(const Options& o,
                                                                                    net::io_context& io) {
  auto handle = NewHandle(o, true);
  if (!handle) co_return errors::Fail(handle.error());
  MYSQL* m = *handle;
  // From here on conn holds the handle, so the early returns below clean it up too.
  std::unique_ptr<AsyncConnection> conn(new AsyncConnection(m, io));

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
  // Watched afresh: the connect's wait for a writable socket left EPOLLOUT in the reactor's
  // registration, and every later wait re-arms it, so each statement would wake the loop once
  // more for a socket that is merely writable.
  conn->ForgetSocket();
  conn->WatchSocket();
  // The session's zone is settled before anyone gets the connection; a failure here fails the
  // whole open.
  if (auto tz = co_await conn->SyncTimeZone(); !tz) co_return errors::Fail(tz.error());
  co_return conn;
}

// After a look at 10.0 s, a call at 10.4 s returns at once and one at 11.0 s looks again.
// tzChecked_ turns true only at the end, so if the very first attempt fails, the next call tries
// again without waiting out the second.
async::Task<errors::Result<void>> AsyncConnection::SyncTimeZone() {
  if (!TimeZoneDue()) co_return errors::Result<void>{};
  tzCheckedAt_ = Clock::now();
  auto offset = ZoneToSet();
  if (offset) {
    bool mayRetry = false;
    const std::string_view statement = "SET time_zone = ?";  // g++ 12 cannot pass a literal here
    const Params params{std::move(*offset)};
    auto r = co_await Execute(statement, params, &mayRetry);
    if (!r) co_return errors::Fail(r.error());
    ZoneSet();
  }
  tzChecked_ = true;
  co_return errors::Result<void>{};
}

// sqlText and params are not copied into the task, so the caller must keep them alive until it
// ends. A text already in the cache skips the prepare and its round trip.
async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::Execute(std::string_view sqlText, const Params& params,
                                                                       bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) co_return errors::Fail(BrokenError());

  bool fresh = false;
  auto found = CachedOrNew(sqlText, &fresh);
  if (!found) co_return errors::Fail(found.error());
  MYSQL_STMT* stmt = *found;
  if (fresh) {
    int failed = 0;
    int status = mysql_stmt_prepare_start(&failed, stmt, sqlText.data(), sqlText.size());
    while (status != 0) status = mysql_stmt_prepare_cont(&failed, stmt, co_await Wait(status));
    if (auto kept = KeepPrepared(sqlText, stmt, failed != 0, mayRetry); !kept) co_return errors::Fail(kept.error());
  }

  unsigned code = 0;
  auto out = co_await RunStatement(stmt, params, &code);
  // The failure is judged by the error number that RunStatement left in code, not by the error
  // object.
  if (!out) AfterFailure(AfterRunFailure(code), mayRetry);
  co_return out;
}

// Sent as plain text, past the statement cache. Nothing here reads a result set, so it suits only
// statements that return no rows; unread rows would put the next command out of sync.
async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::Control(std::string_view statement, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  if (broken_) co_return errors::Fail(BrokenError());
  int failed = 0;
  int status = mysql_real_query_start(&failed, mysql_, statement.data(), statement.size());
  while (status != 0) status = mysql_real_query_cont(&failed, mysql_, co_await Wait(status));
  if (failed == 0) co_return Queryer::Outcome{};
  const unsigned code = mysql_errno(mysql_);
  AfterFailure(AfterRunFailure(code), mayRetry);
  co_return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
}

async::Task<errors::Result<Queryer::Outcome>> AsyncConnection::RunStatement(MYSQL_STMT* stmt, const Params& params,
                                                                            unsigned* errorCode) {
  auto driverFail = [&]() -> errors::Result<Queryer::Outcome> {
    *errorCode = StatementErrno(stmt);
    return errors::Fail(StatementError(stmt));
  };
  // Kept in the coroutine's frame because the driver holds pointers to the bound buffers, which
  // must outlast every wait of the execute.
  BoundParams bound;
  if (auto r = BindParams(stmt, params, bound, errorCode); !r) co_return errors::Fail(r.error());
  int failed = 0;
  int status = mysql_stmt_execute_start(&failed, stmt);
  while (status != 0) status = mysql_stmt_execute_cont(&failed, stmt, co_await Wait(status));
  if (failed != 0) co_return driverFail();

  Queryer::Outcome out;
  // Taken before the rows are stored: a stored SELECT would report its row count instead.
  out.exec = ExecStatus(stmt);
  // Only the first result may fill out.rows. If it has no rows, those of later results are still
  // read, but dropped.
  bool first = true;
  // A CALL with one SELECT takes two rounds: the first has metadata, so its rows are stored and
  // kept; the second is the final status, without metadata, and ends the loop because nothing
  // follows it.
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
      auto rows = FetchRows(stmt, meta.get(), errorCode);
      my_bool freeFailed = 0;
      status = mysql_stmt_free_result_start(&freeFailed, stmt);
      while (status != 0) status = mysql_stmt_free_result_cont(&freeFailed, stmt, co_await Wait(status));
      // Checked only after the stored result is freed, so a failed read does not leave it attached
      // to the cached statement.
      if (!rows) {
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
    // The driver answers 0 for another result, -1 for none and a positive number for an error,
    // after which the position in the reply is unknown.
    if (next > 0) {
      broken_ = true;
      co_return driverFail();
    }
    if (next < 0) break;
  }
  co_return out;
}

}  // namespace sql::detail
