#pragma once

// The blocking pool's part of a connection budget: its idle connections and the callers waiting
// for one, guarded by the budget's mutex. Connections are opened and closed outside the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "conn_budget.h"
#include "connection.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

class PoolCore final : public ConnBudget::Member {
 public:
  PoolCore(Options options, std::shared_ptr<ConnBudget> budget);
  ~PoolCore() override;
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // An idle connection that still looks alive, else a new one once the open limit allows.
  errors::Result<std::unique_ptr<Connection>> Acquire();
  // Back to the pool, to a waiting caller, or closed (broken, expired, beyond a limit, or
  // wanted by callers of another member of the budget).
  void Release(std::unique_ptr<Connection> conn);
  // Puts the first connection, opened by Pool::Open, into the pool.
  void Adopt(std::unique_ptr<Connection> conn);

  bool Granted(std::uint64_t ticket) override;
  void ShedIdle(ConnBudget::Doomed& doomed) override;
  void Trim(ConnBudget::Doomed& doomed) override;
  void Sweep(ConnBudget::Doomed& doomed) override;
  std::int64_t IdleHere() const override { return static_cast<std::int64_t>(idle_.size()); }

  const Options& options() const { return options_; }
  const std::shared_ptr<ConnBudget>& Budget() const { return budget_; }
  std::string serverVersion;

 private:
  using Clock = Connection::Clock;
  struct Waiter {
    std::uint64_t ticket = 0;
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;  // handed over by Release; otherwise a slot was reserved
    bool done = false;
  };

  bool Expired(const Connection& c, Clock::time_point now) const;
  void Doom(std::unique_ptr<Connection> c, ConnBudget::Doomed& doomed);
  // Expired idle connections, and idle ones beyond the budget's idle limit, go (the longest idle
  // first).
  void TrimLocked(ConnBudget::Doomed& doomed);
  // Closes them outside the lock and frees their slots.
  void Close(ConnBudget::Doomed& doomed);
  errors::Result<std::unique_ptr<Connection>> OpenReserved();

  const Options options_;
  const std::shared_ptr<ConnBudget> budget_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;
};

}  // namespace sql::detail
