#pragma once

// The state behind AsyncPool. AsyncShared is the process-wide part: the limits and counters as
// atomics, and, behind a mutex taken only when callers must wait or limits change, the order of
// waiting callers over all loops. LocalPool is one loop's part: its idle connections and its
// waiting callers, touched only on that loop's thread.

#include <utility>  // before Asio on g++ 12

#include <async/loop.h>
#include <async/task.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async_connection.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace sql::detail {

class LocalPool;

class AsyncShared : public std::enable_shared_from_this<AsyncShared> {
 public:
  explicit AsyncShared(Options options) : options(std::move(options)) {}

  // The calling loop's part, made on first use; null when the thread runs no Asio loop. It
  // lives until the loop ends (or the last transaction on it does).
  LocalPool* Local();

  // One more connection within the open limit: true when there was room.
  bool TryReserve();
  // A connection was closed (or a reserved slot not used): the slot goes to a waiting caller
  // on any loop, or back to the budget.
  void FreeSlot();
  // One more idle connection within the idle limit.
  bool TryTakeIdle();
  void DropIdle(std::int64_t n = 1) { idle.fetch_sub(n); }

  // Slow path, for callers that wait.
  std::uint64_t Enqueue(LocalPool* pool);
  // The caller with this ticket was served by its own loop; false when a slot is already on its
  // way to it.
  bool Dequeue(std::uint64_t ticket);
  // Hands free slots to the longest waiting callers.
  void OfferSlots();
  // Asks a loop other than `except` that holds idle connections to close one.
  void AskForIdle(const LocalPool* except);
  // After a limit was lowered: every loop trims its idle connections.
  void TrimEverywhere();
  void Forget(LocalPool* pool);

  const Options options;
  std::string serverVersion;

  std::atomic<std::int64_t> maxOpen{0};  // 0: no limit
  std::atomic<std::int64_t> maxIdle{2};
  std::atomic<std::int64_t> maxLifetimeNs{0};  // 0: forever
  std::atomic<std::int64_t> open{0};  // in use, idle, being opened or reserved for a waiter
  std::atomic<std::int64_t> idle{0};
  std::atomic<std::int64_t> waiting{0};
  std::atomic<std::uint64_t> waitCount{0};
  std::atomic<std::uint64_t> maxIdleClosed{0};
  std::atomic<std::uint64_t> maxLifetimeClosed{0};

 private:
  struct Ticket {
    std::uint64_t id;
    LocalPool* pool;
  };
  std::mutex mu_;
  std::deque<Ticket> order_;  // waiting callers of every loop, longest waiting first
  std::vector<LocalPool*> pools_;
  std::uint64_t nextTicket_ = 1;
};

class LocalPool : public std::enable_shared_from_this<LocalPool> {
 public:
  LocalPool(std::shared_ptr<AsyncShared> shared, async::Loop& loop, boost::asio::io_context& io)
      : shared_(std::move(shared)), loop_(loop), io_(io) {}
  // On the loop's thread when the loop ends: idle connections are closed.
  ~LocalPool();
  LocalPool(const LocalPool&) = delete;
  LocalPool& operator=(const LocalPool&) = delete;

  // An idle connection that still looks alive, else a new one once the open limit allows.
  async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> Acquire();
  // Back to the pool, to a waiting caller, or closed (broken, expired, beyond a limit, or
  // wanted by callers on another loop).
  void Release(std::unique_ptr<AsyncConnection> conn);

  // Run on this loop, posted by other threads.
  void Granted(std::uint64_t ticket);
  void ShedIdle();
  void Trim();

  async::Loop& loop() { return loop_; }
  std::int64_t IdleHere() const { return idleHere_.load(); }
  AsyncShared& shared() { return *shared_; }

 private:
  struct Waiter {
    std::uint64_t ticket = 0;
    std::coroutine_handle<> h;
    std::unique_ptr<AsyncConnection> conn;  // handed over by Release
    bool done = false;                      // otherwise a slot was reserved for it to open one
  };
  struct WaitTurn;

  bool Expired(const AsyncConnection& c, std::chrono::steady_clock::time_point now) const;
  void Close(std::unique_ptr<AsyncConnection> conn);
  // Expired idle connections, and idle ones beyond the process-wide idle limit, go.
  void TrimIdle();
  void Wake(Waiter* w);
  async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> OpenReserved();

  std::shared_ptr<AsyncShared> shared_;
  async::Loop& loop_;
  boost::asio::io_context& io_;
  std::vector<std::unique_ptr<AsyncConnection>> idle_;  // most recently returned last
  std::atomic<std::int64_t> idleHere_{0};               // idle_.size(), for other loops to see
  std::deque<Waiter*> waiters_;
  bool closing_ = false;
};

}  // namespace sql::detail
