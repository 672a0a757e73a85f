#include "server_state.h"

#include "connection.h"

#include <boost/asio/post.hpp>

namespace web::detail {

namespace {

// Repeated failures (the connection limit, accept errors) are logged at most this often.
constexpr std::chrono::seconds kLogInterval{1};

}  // namespace

void Server::State::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(registryMutex);
  registry.emplace(connection.get(), connection);
}

void Server::State::Deregister(Connection* connection) {
  std::lock_guard lock(registryMutex);
  registry.erase(connection);
}

std::vector<std::shared_ptr<Connection>> Server::State::Connections() {
  std::lock_guard lock(registryMutex);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(registry.size());
  for (auto& [raw, weak] : registry) {
    if (auto strong = weak.lock()) out.push_back(std::move(strong));
  }
  return out;
}

std::size_t Server::State::OpenConnections() {
  std::lock_guard lock(registryMutex);
  return registry.size();
}

bool Server::State::TimeToLog(Clock::time_point& last) {
  const auto now = Clock::now();
  if (last != Clock::time_point{} && now - last < kLogInterval) return false;
  last = now;
  return true;
}

void Server::State::BeginShutdown() {
  beast::error_code ec;
  acceptor->close(ec);
  // Here, after the close, the accept loop registers no more connections: none is missed.
  const auto connections = Connections();
  {
    std::lock_guard lock(mutex);
    pendingPosts += connections.size();
  }
  for (const auto& connection : connections) {
    net::post(connection->Executor(), [this, connection] {
      connection->OnShutdown();
      {
        std::lock_guard lock(mutex);
        --pendingPosts;
      }
      cv.notify_all();
    });
  }
  // Every context has its notices queued: now they may stop once their connections are done.
  idleGuards.clear();
  {
    std::lock_guard lock(mutex);
    --pendingPosts;
  }
  cv.notify_all();
}

}  // namespace web::detail
