#include "server.h"

#include "connection.h"
#include "io_support.h"
#include "server_state.h"

#include <async/asio_loop.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace web::detail {

namespace {

// Runs an io_context until it stops. Whatever a handler throws is logged and the loop goes on:
// one connection's failure must not end the process.
void RunIoLoop(net::io_context& io, async::AsioLoop& loop) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away mid-file must fail the call with
  // EPIPE, not end the process with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Handlers find this loop, and hand blocking work to the workers through it.
  async::LoopScope scope(loop);
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      proclog::Error("web: io thread caught an exception", {{"error", ExceptionText(std::current_exception())}});
    }
  }
}

}  // namespace

Server::Server(const AppCore& core, unsigned ioThreads, unsigned workerThreads)
    : state_(std::make_unique<State>(core, ioThreads, workerThreads)) {}

Server::~Server() {
  {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return !state_->serving; });
  }
  state_->pool.reset();  // joins the workers; none is busy here
  // A blocking call that outlived a failed shutdown has posted its handler's continuation since
  // the io threads stopped: run it, so that the handler's coroutine finishes instead of leaking.
  for (auto& context : state_->ios) {
    context->restart();
    try {
      while (context->poll() != 0) {
      }
    } catch (...) {
      proclog::Error("web: io thread caught an exception", {{"error", ExceptionText(std::current_exception())}});
    }
  }
  for (const auto& connection : state_->Connections()) connection->DropJob();
  state_->acceptor.reset();
  state_->idleGuards.clear();
  // Destroying the io_contexts destroys the suspended connection coroutines while everything
  // they refer to still exists. The listener's goes first: a pending accept holds a socket of
  // another context.
  for (auto& context : state_->ios) context.reset();
}

errors::Result<std::uint16_t> Server::Bind(std::string_view host, std::uint16_t port) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.bound) return errors::Fail(errors::Error::New("web: already listening"));
  }
  const std::string addressText = fmt::format("{}:{}", host, port);
  beast::error_code ec;
  net::ip::address_v4 address;
  if (host.empty()) {
    address = net::ip::address_v4::any();
  } else {
    address = net::ip::make_address_v4(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(s.Listener());
      const auto results = resolver.resolve(tcp::v4(), std::string(host), std::to_string(port), ec);
      if (ec || results.empty()) {
        return errors::Fail(
            errors::Error::New(fmt::format("listen tcp4 {}: {}", addressText, ec ? ec.message() : "no IPv4 address")));
      }
      address = results.begin()->endpoint().address().to_v4();
    }
  }
  const tcp::endpoint endpoint(address, port);
  const auto fail = [&](std::string_view step) {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    return errors::Fail(errors::Error::New(fmt::format("listen tcp4 {}: {}: {}", addressText, step, ec.message())));
  };
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = s.acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname");
  std::lock_guard lock(s.mutex);
  s.bound = true;
  s.port = local.port();
  return s.port;
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

MaybeError Server::Serve() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.bound) return errors::Error::New("web: Serve called before a successful Bind");
    if (s.served) return errors::Error::New("web: Serve called twice");
    s.served = true;
    if (s.shuttingDown.load()) return std::nullopt;
    s.serving = true;
  }
  s.connectionLimit = ConnectionLimit(s.core.options.maxConnections);
  for (std::size_t i = 1; i < s.ios.size(); ++i) s.idleGuards.push_back(net::make_work_guard(*s.ios[i]));
  net::co_spawn(s.Listener(), s.AcceptLoop(), LogEscaped("accept loop"));
  std::vector<std::thread> threads;
  threads.reserve(s.ios.size() - 1);
  for (std::size_t i = 1; i < s.ios.size(); ++i) threads.emplace_back([&s, i] { RunIoLoop(*s.ios[i], *s.loops[i]); });
  RunIoLoop(s.Listener(), *s.loops.front());
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(s.mutex);
    s.serving = false;
  }
  s.cv.notify_all();
  return std::nullopt;
}

MaybeError Server::Shutdown(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  const auto deadline = Clock::now() + timeout;
  s.shuttingDown.store(true);
  {
    std::lock_guard lock(s.mutex);
    if (!s.serving) {
      beast::error_code ec;
      if (!s.served) s.acceptor->close(ec);
      return std::nullopt;
    }
    // The listener's context runs until its acceptor closes, so this round always runs; a second
    // Shutdown only waits.
    if (!std::exchange(s.shutdownBegun, true)) {
      ++s.pendingPosts;
      net::post(s.Listener(), [&s] { s.BeginShutdown(); });
    }
  }
  std::unique_lock lock(s.mutex);
  const bool drained = s.cv.wait_until(lock, deadline, [&s] { return s.pendingPosts == 0 && s.active.load() == 0; });
  if (!drained) {
    const std::size_t running = s.active.load();
    lock.unlock();
    s.StopAll();
    return errors::Error::New(
        fmt::format("shutdown: deadline exceeded with {} request{} still running", running, running == 1 ? "" : "s"));
  }
  lock.unlock();
  // Every request is answered; whatever is still open (a connection lingering after its last
  // reply) can go now. A context that has stopped has no connection left to close.
  for (const auto& connection : s.Connections()) {
    net::post(connection->Executor(), [connection] { connection->Close(); });
  }
  lock.lock();
  if (!s.cv.wait_until(lock, deadline + std::chrono::seconds(1), [&s] { return !s.serving; })) {
    s.StopAll();
  }
  return std::nullopt;
}

bool Server::Serving() const {
  std::lock_guard lock(state_->mutex);
  return state_->serving;
}

bool Server::Busy() const { return state_->pool && state_->pool->Pending() > 0; }

void Server::AbandonWorkers() {
  if (state_->pool) state_->pool->Abandon();
}

}  // namespace web::detail
