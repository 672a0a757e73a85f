#pragma once

// What the server's io threads, connections and shutdown share.

#include "io_support.h"
#include "server.h"
#include "worker_pool.h"

#include <async/asio_loop.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace web::detail {

class Connection;

// Each io thread runs an io_context of its own, and each connection lives on one of them, so a
// connection's handlers never race and need no strand, and no io thread wakes another for I/O.
// The listener lives on the first context and hands connections out in turn.
struct Server::State {
  State(const AppCore& c, unsigned ioCount, unsigned workers) : core(c), pool(std::make_unique<WorkerPool>(workers)) {
    const unsigned count = std::max(1u, ioCount);
    ios.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      ios.push_back(std::make_unique<net::io_context>(1));
      loops.push_back(std::make_unique<async::AsioLoop>(*ios.back(), pool.get()));
    }
    acceptor.emplace(*ios.front());
  }

  net::io_context& Listener() { return *ios.front(); }
  void StopAll() {
    for (auto& context : ios) context->stop();
  }

  void BeginRequest() { active.fetch_add(1); }
  // Only the last request matters, and only to a shutdown waiting for it (it sets shutting_down
  // before it reads active, so one of the two sides sees the other).
  void EndRequest() {
    if (active.fetch_sub(1) == 1 && shuttingDown.load()) {
      {
        std::lock_guard lock(mutex);
      }
      cv.notify_all();
    }
  }
  void Register(const std::shared_ptr<Connection>& connection);
  void Deregister(Connection* connection);
  std::vector<std::shared_ptr<Connection>> Connections();
  std::size_t OpenConnections();
  net::awaitable<void> AcceptLoop();
  // Closes the listener and tells every connection; on the listener's thread.
  void BeginShutdown();
  // For failures that may repeat many times a second: whether to log this one.
  static bool TimeToLog(Clock::time_point& last);

  const AppCore& core;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::size_t> active{0};  // requests received and not yet answered

  std::mutex mutex;  // guards the fields below and the waits on cv
  std::condition_variable cv;
  bool bound = false;
  bool serving = false;
  bool served = false;
  bool shutdownBegun = false;
  // Tasks of the shutdown that must still run on an io thread: the listener's round, then each
  // connection's notice.
  std::size_t pendingPosts = 0;
  std::uint16_t port = 0;

  std::mutex registryMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> registry;

  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<net::io_context>> ios;
  // The loop of each context, for its handlers. Kept here rather than on its io thread: a blocking
  // call that outlives a failed shutdown still resumes its handler through it.
  std::vector<std::unique_ptr<async::AsioLoop>> loops;
  // Keep the contexts other than the listener's running while no connection uses them, until
  // the shutdown has told every connection (a context that ran out of work would never run what
  // is posted to it later).
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idleGuards;
  std::size_t connectionLimit = std::numeric_limits<std::size_t>::max();
  // On the listener's thread:
  std::size_t nextIo = 0;
  std::size_t refusedSinceLog = 0;
  Clock::time_point lastLimitLog{};
  Clock::time_point lastAcceptLog{};
  std::optional<tcp::acceptor> acceptor;
};

// Counts one request as running from its arrival until its reply is written (or dropped).
class ActiveToken {
 public:
  ActiveToken() = default;
  explicit ActiveToken(Server::State* server) : server_(server) { server_->BeginRequest(); }
  ActiveToken(ActiveToken&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  ActiveToken& operator=(ActiveToken&& other) noexcept {
    if (this != &other) {
      Release();
      server_ = std::exchange(other.server_, nullptr);
    }
    return *this;
  }
  ~ActiveToken() { Release(); }
  void Release() {
    if (server_) std::exchange(server_, nullptr)->EndRequest();
  }

 private:
  Server::State* server_ = nullptr;
};

// How many connections may be open at once: the configured number, within the file limit. The soft
// limit is raised first, up to the hard one, as far as the configured number needs: many systems
// start services with a soft limit of 1024 that would silently cap the server far below it.
std::size_t ConnectionLimit(std::size_t configured);

}  // namespace web::detail
