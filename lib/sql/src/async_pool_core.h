#pragma once

// The state behind AsyncPool. AsyncShared is what its copies share: the options and the
// connection budget (which a blocking Pool may share too). LocalPool is one loop's part, a member
// of the budget: its idle connections and its waiting callers, touched only on that loop's
// thread; the budget reaches it only by posting to the loop. A connection released while callers
// wait goes to the longest waiting one, on this loop or, moved there, on another.
//
// A caller that must wait waits on its loop: a connection released here serves it without the
// budget's lock and without moving. It joins the budget's queue only when nothing can come back
// to it here (no connection of this loop is in use), or once it has waited kLocalTurn; releases anywhere then see it,
// and the one on another loop hands a connection over. Under a saturated load every loop thus serves its own callers,
// lock-free.

#include <utility>  // before Asio on g++ 12

#include <async/ambient.h>
#include <async/loop.h>
#include <async/task.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_connection.h"
#include "conn_budget.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

class LocalPool;

class AsyncShared : public std::enable_shared_from_this<AsyncShared> {
 public:
  AsyncShared(Options options, std::shared_ptr<ConnBudget> budget)
      : options(std::move(options)), budget(std::move(budget)) {}

  // The calling loop's part, made on first use; null when the thread runs no Asio loop. It
  // lives until the loop ends (or the last transaction on it does).
  LocalPool* Local();

  const Options options;
  const std::shared_ptr<ConnBudget> budget;
  std::string serverVersion;
};

class LocalPool final : public ConnBudget::Member, public std::enable_shared_from_this<LocalPool> {
 public:
  LocalPool(std::shared_ptr<AsyncShared> shared, async::Loop& loop, boost::asio::io_context& io);
  // On the loop's thread when the loop ends: idle connections are closed.
  ~LocalPool() override;
  LocalPool(const LocalPool&) = delete;
  LocalPool& operator=(const LocalPool&) = delete;

  // An idle connection that still looks alive, else a new one once the open limit allows.
  async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> Acquire();
  // To the longest waiting caller of the budget, here or on another loop; else kept idle, even
  // beyond the idle limit for kIdleGrace. Closed when broken, expired, beyond a lowered open
  // limit, or when the longest waiting caller is the blocking pool's.
  void Release(std::unique_ptr<AsyncConnection> conn);

  // The budget's callbacks: each posts the work to this loop.
  bool Granted(std::uint64_t ticket) override;
  void ShedIdle(ConnBudget::Doomed& doomed) override;
  void Trim(ConnBudget::Doomed& doomed) override;
  void Sweep(ConnBudget::Doomed& doomed) override;
  std::int64_t IdleHere() const override { return idleHere_.load(); }
  std::int64_t WaitingHere() const override { return waitingHere_.load(std::memory_order_relaxed); }
  std::uint64_t WaitsHere() const override { return waitsHere_.load(std::memory_order_relaxed); }
  Take TakeOver(std::uint64_t ticket, std::unique_ptr<AsyncConnection>& conn) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::uint64_t ticket = 0;  // 0 until it joins the budget's queue
    Clock::time_point since;
    std::coroutine_handle<> h;
    async::detail::AmbientCarry carry;      // the task's Ambient() while it waits
    std::unique_ptr<AsyncConnection> conn;  // handed over by Release
    bool done = false;                      // otherwise a slot was reserved for it to open one
  };
  struct WaitTurn;
  struct Idle {
    std::unique_ptr<AsyncConnection> conn;
    std::chrono::steady_clock::time_point since;
  };

  ConnBudget& Budget() { return *shared_->budget; }
  bool Expired(const AsyncConnection& c, std::chrono::steady_clock::time_point now) const;
  void Close(std::unique_ptr<AsyncConnection> conn, ConnectionEvent reason);
  // Expired idle connections go, and idle ones beyond the process-wide idle limit: at once when
  // a limit was lowered, else once they have been idle for kIdleGrace.
  void TrimIdle(bool atOnce = false);
  // To a waiting caller, else idle.
  void Place(std::unique_ptr<AsyncConnection> conn);
  // The waiter leaves this loop's queue and gets `conn` (none: a slot is reserved for it).
  void Serve(const std::deque<Waiter*>::iterator& it, std::unique_ptr<AsyncConnection> conn);
  std::deque<Waiter*>::iterator FindWaiter(std::uint64_t ticket);
  // Callers waiting here since `cutoff` or longer join the budget's queue (all: Clock::time_point::max()).
  void Escalate(Clock::time_point cutoff);
  // After the last connection in use here went back or away: nothing can come to the callers that
  // wait here but through the budget.
  void AfterRelease();
  void ArmTurn();
  void OnTurn();
  void ShedOne();
  void OnGranted(std::uint64_t ticket);
  void OnTakenOver(std::uint64_t ticket, std::unique_ptr<AsyncConnection> conn);
  void Wake(Waiter* w);
  async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> OpenReserved();

  std::shared_ptr<AsyncShared> shared_;
  async::Loop& loop_;
  boost::asio::io_context& io_;
  std::deque<Idle> idle_;                  // most recently returned last
  std::atomic<std::int64_t> idleHere_{0};  // idle_.size(), for the budget to see
  std::deque<Waiter*> waiters_;  // those in the budget's queue first, each part oldest first
  std::size_t escalated_ = 0;    // how many of waiters_ are in the budget's queue
  std::atomic<std::int64_t> waitingHere_{0};  // waiters_.size() - escalated_, for Stats
  std::atomic<std::uint64_t> waitsHere_{0};
  int inUse_ = 0;  // connections handed out here and not yet released
  std::optional<boost::asio::steady_timer> turn_;  // a waiter's kLocalTurn; made on first wait
  bool turnArmed_ = false;
  bool closing_ = false;
};

}  // namespace sql::detail
