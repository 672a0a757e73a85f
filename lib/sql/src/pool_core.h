#pragma once

// The shared state of a Pool: idle connections, the count of open ones, and callers waiting for
// one. Connections are opened and closed outside the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

class PoolCore {
 public:
  explicit PoolCore(Options options) : options_(std::move(options)) {}
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // An idle connection that still looks alive, else a new one once the open limit allows.
  errors::Result<std::unique_ptr<Connection>> Acquire();
  // Back to the pool (or closed when broken, expired or beyond the limits).
  void Release(std::unique_ptr<Connection> conn);
  // Puts the first connection, opened by Pool::Open, into the pool.
  void Adopt(std::unique_ptr<Connection> conn);

  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  PoolStats Stats() const;

  const Options& options() const { return options_; }
  std::string serverVersion;

 private:
  using Clock = Connection::Clock;
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;  // handed over by Release
    bool mayOpen = false;              // a slot was reserved for this waiter to open a connection
    bool done = false;
  };

  bool ExpiredLocked(const Connection& c, Clock::time_point now) const;
  // A slot became free: let the first waiter open a connection in it.
  void GrantSlotLocked();
  // Closes idle connections beyond the idle limit or their lifetime; returns them for closing.
  void TrimIdleLocked(std::vector<std::unique_ptr<Connection>>& toClose);
  errors::Result<std::unique_ptr<Connection>> OpenReserved();

  const Options options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;
  std::int64_t numOpen_ = 0;  // in use, idle, or being opened
  std::int64_t maxOpen_ = 0;  // 0: no limit
  std::int64_t maxIdle_ = 2;  // 0: none kept
  std::chrono::nanoseconds maxLifetime_{0};
  std::uint64_t waitCount_ = 0;
  std::uint64_t maxIdleClosed_ = 0;
  std::uint64_t maxLifetimeClosed_ = 0;
};

}  // namespace sql::detail
