#include "server_state.h"

#include "connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/resource.h>

#include <string>

namespace web::detail {

namespace {

// Descriptors kept for everything but client connections (listener, database, files, logs).
constexpr rlim_t kReservedDescriptors = 256;

}  // namespace

std::size_t ConnectionLimit(std::size_t configured) {
  std::size_t limit = configured == 0 ? std::numeric_limits<std::size_t>::max() : configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t wanted = configured == 0 || configured > files.rlim_max - kReservedDescriptors
                              ? files.rlim_max
                              : static_cast<rlim_t>(configured) + kReservedDescriptors;
    if (wanted > files.rlim_cur) {
      rlimit raised = files;
      raised.rlim_cur = wanted;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur != 0) {
    const rlim_t reserve = std::min(kReservedDescriptors, files.rlim_cur / 2);
    limit = std::min<std::size_t>(limit, std::max<rlim_t>(1, files.rlim_cur - reserve));
  }
  return limit;
}

// Ends only at shutdown. Nothing that goes wrong with one connection stops it: a failed accept
// (out of descriptors, say) pauses it briefly, so that it neither spins nor gives up.
net::awaitable<void> Server::State::AcceptLoop() {
  // While descriptors run out the loop makes nothing new: the timer and the socket that failed
  // to be accepted are used again.
  net::steady_timer pause(co_await net::this_coro::executor);
  std::optional<tcp::socket> next;
  for (;;) {
    beast::error_code ec;
    try {
      if (!next) {
        next.emplace(*ios[nextIo]);
        nextIo = (nextIo + 1) % ios.size();
      }
      co_await acceptor->async_accept(*next, net::redirect_error(kUseAwaitable, ec));
      if (shuttingDown.load() || !acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      if (!ec) {
        tcp::socket socket = std::move(*next);
        next.reset();
        if (OpenConnections() >= connectionLimit) {
          ++refusedSinceLog;
          if (TimeToLog(lastLimitLog)) {
            proclog::Error("web: connection limit reached, closing new connections",
                           {{"limit", std::to_string(connectionLimit)},
                            {"closed", std::to_string(std::exchange(refusedSinceLog, 0))}});
          }
          continue;  // the socket closes here
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        Register(connection);
        connection->Start();
        continue;
      }
      if (ec == net::error::connection_aborted) continue;  // the client gave up before accept
      if (TimeToLog(lastAcceptLog)) proclog::Error("web: accept failed", {{"error", ec.message()}});
    } catch (...) {
      if (TimeToLog(lastAcceptLog)) {
        proclog::Error("web: accepting a connection failed", {{"error", ExceptionText(std::current_exception())}});
      }
    }
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(net::redirect_error(kUseAwaitable, ec));
  }
}

}  // namespace web::detail
