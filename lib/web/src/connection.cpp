/*
 * Sets a connection up, watches its deadline and closes it. Three coroutines run on the socket's
 * executor, and each holds a shared_ptr, so the connection lives until the last of them ends. They
 * share the deadline, the closed_ flag and the current job, whose atomic phase settles whether the
 * job or the writer has the socket.
 */
#include "connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace web::detail {

namespace {

// A connection's read buffer holds at most a request head (or a chunk line, or a trailer) and
// this much more.
constexpr std::size_t kBufferMargin = 4 * 1024;

}  // namespace

Connection::Connection(Server::State& server, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      readerWake_(socket_.get_executor()),
      writerWake_(socket_.get_executor()),
      watchdog_(socket_.get_executor()) {
  // The client may already be gone; with an error code the address stays empty and nothing throws.
  beast::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remoteIp_ = remote.address().to_string();
    peer_ = fmt::format("{}:{}", remoteIp_, remote.port());
  }
  const std::size_t head = server_.core.options.headerLimit;
  // The min keeps the sum from wrapping when headerLimit is near the largest size_t; a limit of
  // 8192 gives 12288.
  buffer_.max_size(head + std::min(kBufferMargin, std::numeric_limits<std::size_t>::max() - head));
}

void Connection::Start() {
  // Set before the watchdog starts, which reads it on its first pass.
  deadline_ = Clock::now() + server_.core.options.idleTimeout;
  const auto ex = socket_.get_executor();
  net::co_spawn(ex, Watchdog(shared_from_this()), LogEscaped("connection watchdog"));
  net::co_spawn(ex, ReadLoop(shared_from_this()), LogEscaped("connection reader"));
  net::co_spawn(ex, WriteLoop(shared_from_this()), LogEscaped("connection writer"));
}

void Connection::OnShutdown() {
  stopReading_ = true;
  Notify(readerWake_);
  Collect();
  if (Idle()) Close();
}

void Connection::Close() {
  beast::error_code ec;
  // Close may be called again: this part runs once, while the socket itself is closed by whichever
  // call first finds that no job owns it.
  if (!closed_) {
    closed_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    watchdog_.cancel();
    readerWake_.cancel();
    writerWake_.cancel();
    queue_.clear();
    queuedBytes_ = 0;
  }
  if (!JobOwnsSocket() && socket_.is_open()) socket_.close(ec);
  Collect();
}

void Connection::DropJob() {
  if (!job_) return;
  // The handler is moved out so that job_ is already empty when it is destroyed; destroying it can
  // release the last hold on this connection.
  auto resume = std::move(job_->resume);
  job_.reset();
}

bool Connection::JobOwnsSocket() const {
  if (!job_) return false;
  const int phase = job_->phase.load();
  return phase == Job::kRunning || phase == Job::kWanted;
}

void Connection::Collect() {
  if (!job_) return;
  // When the exchange fails, expected holds the phase found. The step from kDoneQuietly to
  // kResumed succeeds once, so resume is moved from once only.
  int expected = Job::kRunning;
  if (job_->phase.compare_exchange_strong(expected, Job::kWanted)) return;
  if (expected == Job::kDoneQuietly && job_->phase.compare_exchange_strong(expected, Job::kResumed)) {
    net::dispatch(socket_.get_executor(), std::move(job_->resume));
  }
}

void Connection::SetDeadline(Clock::time_point when) {
  deadline_ = when;
  // Armed for second 30, a deadline of 10 cancels the wait, while one of 60 lets it fire at 30 and
  // arm again.
  if (when < armed_) watchdog_.cancel();
}

net::awaitable<void> Connection::Wait(net::steady_timer& timer) {
  // The timer never expires by itself; it ends by a cancel, and a cancel with nobody waiting is
  // lost, so callers test their condition before waiting.
  timer.expires_at(Clock::time_point::max());
  beast::error_code ec;
  co_await timer.async_wait(net::redirect_error(kUseAwaitable, ec));
}

net::awaitable<void> Connection::Watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
  const Options& options = server_.core.options;
  // With no deadline (a handler runs) the timer still fires now and then, so that the deadline
  // set afterwards is never earlier than the armed time and needs no re-arming.
  const auto recheck = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(1), std::min({options.idleTimeout, options.readTimeout, options.writeTimeout}));
  beast::error_code ec;
  try {
    while (!closed_) {
      armed_ = deadline_ == Clock::time_point::max() ? Clock::now() + recheck : deadline_;
      watchdog_.expires_at(armed_);
      co_await watchdog_.async_wait(net::redirect_error(kUseAwaitable, ec));
      if (closed_) break;
      Collect();  // a reply sent quietly starts the idle deadline
      if (closed_) break;
      // A wake-up caused by a cancel or a recheck falls through here and arms the timer again.
      if (Clock::now() >= deadline_) {
        Close();
        break;
      }
    }
  } catch (...) {
    LogFailure(std::current_exception());
    Close();
  }
}

void Connection::LogFailure(const std::exception_ptr& failure) const {
  proclog::Error("web: connection closed after an exception", {{"peer", peer_}, {"error", ExceptionText(failure)}});
}

}  // namespace web::detail
