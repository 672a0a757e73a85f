#pragma once

// One connection driven through Connector/C's non-blocking calls on the calling thread's Asio
// loop: every call that would wait for the server suspends the task until the socket is ready
// (or the driver's timeout passes) while the loop serves others. It is used on one loop at a
// time: the one that opened it, or the one it was last moved to.

#include <utility>  // before Asio on g++ 12

#include <mysql.h>

#include <async/ambient.h>
#include <async/task.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string_view>

#include "connection_state.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

// Waits for the first of: readable, writable, the timeout (MYSQL_WAIT_* flags); resumes once
// every wait it started has completed, so nothing refers to it afterwards. Awaited directly: a
// task around it would cost a frame on every wait of every statement.
class ReadyAwaiter {
 public:
  ReadyAwaiter(boost::asio::posix::stream_descriptor* socket, boost::asio::steady_timer& timer, int wanted,
               unsigned timeoutMs);
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  int await_resume() const noexcept { return fired_; }

 private:
  void Start(boost::asio::posix::descriptor_base::wait_type type, int flag);
  void Done(const boost::system::error_code& ec, int flag);

  boost::asio::posix::stream_descriptor* socket_;
  boost::asio::steady_timer& timer_;
  int wanted_;
  unsigned timeoutMs_;
  int pending_ = 0;
  int fired_ = 0;
  std::coroutine_handle<> h_;
  async::detail::AmbientCarry carry_;  // the task's Ambient() while it waits
};

class AsyncConnection final : public ConnectionState {
 public:
  // Connects and sets the session's time zone; fails with the driver's error text.
  static async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> Open(const Options& options,
                                                                            boost::asio::io_context& io);
  // Says goodbye to the server (one packet, no reply awaited) and closes the socket.
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // As Connection::Execute: prepares once, runs, reads every row; *mayRetry as there.
  async::Task<errors::Result<Queryer::Outcome>> Execute(std::string_view sqlText, const Params& params, bool* mayRetry);
  // As Connection::Control: START TRANSACTION, COMMIT and ROLLBACK as plain text queries, which
  // is how a Galera node reliably reports a transaction it aborted.
  async::Task<errors::Result<Queryer::Outcome>> Control(std::string_view statement, bool* mayRetry);

  // The statement prepared on a handle of its own (never from the cache, which keeps no
  // cursor) and run as a read-only server-side cursor (async_cursor.cpp); *serverCursor tells
  // whether the server opened one or sends the rows at once. *mayRetry as for Execute. The
  // statement then belongs to the caller: fetches until the end, then EndStatement.
  async::Task<errors::Result<MYSQL_STMT*>> OpenCursor(std::string_view sqlText, const Params& params,
                                                      bool* serverCursor, bool* mayRetry);
  // The rest of a mysql_stmt_fetch_start that has to wait (`status`, not 0): mysql_stmt_fetch's
  // answer, the row in the statement's bound buffers.
  async::Task<int> FinishFetch(MYSQL_STMT* stmt, int status);
  // Closes a statement of OpenCursor; the server drops what is left of its cursor.
  async::Task<void> EndStatement(MYSQL_STMT* stmt);

  // Looks at the process's offset at most once a second: the look-up takes the C library's
  // time-zone lock, which every loop would contend for on every statement.
  async::Task<errors::Result<void>> SyncTimeZone();
  // Whether SyncTimeZone would look at all: awaiting it costs a frame even when it does not.
  bool TimeZoneDue() const { return !tzChecked_ || Clock::now() - tzCheckedAt_ >= std::chrono::seconds(1); }

  // Hands the connection to another loop's io_context: its socket is watched there from the next
  // wait on. Only while no call of it is in progress (idle, or just released), on its current loop.
  void MoveTo(boost::asio::io_context& io);

 private:
  AsyncConnection(MYSQL* mysql, boost::asio::io_context& io);

  // Waits for what a _start/_cont call asked for (MYSQL_WAIT_* flags); returns what happened.
  ReadyAwaiter Wait(int status);
  // Keeps the descriptor on the driver's current socket (it changes while connecting when an
  // address fails and the next one is tried).
  void WatchSocket();
  void ForgetSocket();
  async::Task<errors::Result<Queryer::Outcome>> RunStatement(MYSQL_STMT* stmt, const Params& params,
                                                             unsigned* errorCode);
  boost::asio::io_context* io_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  std::optional<boost::asio::steady_timer> timer_;  // made on first wait, on the current loop
  Clock::time_point tzCheckedAt_{};
  bool tzChecked_ = false;
};

}  // namespace sql::detail
