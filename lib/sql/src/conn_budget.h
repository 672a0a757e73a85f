#pragma once

// The limits that every connection of the process to one server shares, whichever pool keeps it:
// the blocking pool and each loop's part of the awaitable pool are members of one budget. The
// counts are atomics, so taking or returning a slot takes no lock; the mutex orders the callers
// that wait in the budget's queue (longest waiting first) and guards the blocking pool's own state.
// A loop's callers wait on their loop and join that queue only when nothing of theirs can come back
// to them soon (see LocalPool), so a loop that serves its own callers takes no lock.
//
// Idle connections beyond the idle limit are closed once they have stayed idle for kIdleGrace,
// not when they are released: under a steady load a connection given back is taken again a moment
// later, and closing it would make the next caller open one. A thread of the budget, started when
// the first such excess appears, sweeps the members while there is any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sql/observer.h"
#include "sql/pool.h"

namespace sql::detail {

class AsyncConnection;

// How long an idle connection beyond the idle limit is kept for a caller that may want it.
inline constexpr std::chrono::milliseconds kIdleGrace{1000};
// A connection released while callers wait stays with a caller of its own member unless one
// elsewhere has waited this much longer (a loop's caller joins the budget's queue after it, if
// not before): moving it to another loop costs more than the statement it serves (with 15
// connections for 256 clients on 15 loops, a 2 ms turn gave 0.6 of the rate of 100 connections,
// 50 ms the same rate), and a loop without connections still gets one within it.
inline constexpr std::chrono::milliseconds kLocalTurn{50};

class ConnBudget {
 public:
  // Connections a member gave up while the lock was held; closed once it is released, each
  // freeing its slot.
  using Doomed = std::vector<std::shared_ptr<void>>;

  // A keeper of connections: the blocking pool, or one loop's part of the awaitable pool. Its
  // callbacks run with the budget's lock held: they must neither block nor call the budget.
  class Member {
   public:
    virtual ~Member() = default;
    // A slot was reserved for the caller holding this ticket. False when nobody waits here any
    // more: the slot goes to the next caller.
    virtual bool Granted(std::uint64_t ticket) = 0;
    // Callers wait elsewhere: close one idle connection.
    virtual void ShedIdle(Doomed& doomed) = 0;
    // A limit was lowered: close what is beyond it.
    virtual void Trim(Doomed& doomed) = 0;
    // Idle connections are beyond the idle limit: close those idle for kIdleGrace.
    virtual void Sweep(Doomed& doomed) = 0;
    virtual std::int64_t IdleHere() const = 0;
    // Callers waiting on the member itself, not (yet) in the budget's queue; and how many ever did.
    virtual std::int64_t WaitingHere() const { return 0; }
    virtual std::uint64_t WaitsHere() const { return 0; }
    enum class Take { kTaken, kGone, kOtherKind };
    // The caller holding this ticket gets `conn`, released on another loop (kTaken, conn moved);
    // kGone when this member is ending, kOtherKind when it keeps connections of another kind.
    virtual Take TakeOver(std::uint64_t /*ticket*/, std::unique_ptr<AsyncConnection>& /*conn*/) {
      return Take::kOtherKind;
    }
  };

  // Where a released connection goes when callers wait.
  enum class Handed {
    kNobody,    // nobody waits for one of its kind: keep it
    kHere,      // to the caller of `ticket`, who waits on the releasing member
    kTaken,     // to a caller of another member
    kMakeRoom,  // the longest waiting caller takes another kind: close it, so that it can open one
  };

  ConnBudget() = default;
  ~ConnBudget();
  ConnBudget(const ConnBudget&) = delete;
  ConnBudget& operator=(const ConnBudget&) = delete;

  // The blocking pool's state is guarded by this mutex too (its callbacks run under it).
  std::mutex& Mutex() { return mu_; }

  // The oldest caller waiting on a member, as the member sees it; ticket 0 while it is not in
  // the budget's queue.
  struct Oldest {
    std::chrono::steady_clock::time_point since;
    std::uint64_t ticket = 0;
    // The connection is the last of its member: given away, the member's own callers would wait
    // for one in turn. It keeps it for twice the turn, so that a member with more goes first.
    bool last = false;
  };

  // One more connection within the open limit; not while others wait for one (they come first).
  bool TryReserve();
  // Connections closed (or reserved slots not used): the slots go to waiting callers of any
  // member, else back to the budget. Never with the lock held.
  void FreeSlots(std::int64_t n = 1);
  // Counts a connection opened outside the limit (the first contact of a pool).
  void Adopt() { open_.fetch_add(1); }
  // One more idle connection within the idle limit.
  bool TryTakeIdle();
  // One more idle connection, beyond the idle limit too (swept after kIdleGrace).
  void AddIdle();
  void DropIdle(std::int64_t n = 1) { idle_.fetch_sub(n); }
  // Idle connections over the idle limit, over every member.
  std::int64_t IdleExcess() const;

  // A caller that must wait takes a ticket; *Locked with the lock held.
  std::uint64_t EnqueueLocked(Member* m);
  std::uint64_t Enqueue(Member* m);
  // A caller that began waiting on its member at `since` joins the queue in its place (counted
  // as a wait already). With the lock held.
  std::uint64_t EscalateLocked(Member* m, std::chrono::steady_clock::time_point since);
  // The caller with this ticket was served by its own member; false when a slot is already on
  // its way to it.
  bool DequeueLocked(std::uint64_t ticket);
  bool Dequeue(std::uint64_t ticket);
  // Hands free slots to the longest waiting callers. Never with the lock held.
  void OfferSlots();
  // A caller of `except` waits: a member that holds idle connections closes one, as idle
  // connections elsewhere count against the limit too. Never with the lock held.
  void AskForIdle(const Member* except);
  // The longest waiting caller of any member that can take `conn` gets it (its ticket leaves the
  // queue), or `mine`, the oldest caller of `from` (null: none), when it came within kLocalTurn of
  // it (twice that for the member's last connection; kHere with *ticket 0; its ticket, if any,
  // leaves the queue); a caller of another kind
  // waiting longer is made room for. Never with the lock held.
  Handed HandOver(Member* from, const Oldest* mine, std::unique_ptr<AsyncConnection>& conn, std::uint64_t* ticket);

  void Join(Member* m);
  // Also drops the member's waiting callers. Never with the lock held.
  void Leave(Member* m);

  // As for Pool; the idle limit never exceeds the open limit.
  void SetMaxIdle(std::int64_t n);
  void SetMaxOpen(std::int64_t n);
  void SetMaxLifetime(std::chrono::nanoseconds d);
  std::chrono::nanoseconds MaxLifetime() const { return std::chrono::nanoseconds(maxLifetimeNs_.load()); }
  std::int64_t MaxOpen() const { return maxOpen_.load(); }
  std::int64_t Open() const { return open_.load(); }
  bool SomeoneWaits() const { return waiting_.load() > 0; }

  void CountOpened();
  void CountMoved() { moved_.fetch_add(1, std::memory_order_relaxed); }
  void CountClosed(ConnectionEvent reason, std::uint64_t n = 1);
  PoolStats Stats() const;

 private:
  struct Ticket {
    std::uint64_t id;
    Member* member;
    std::chrono::steady_clock::time_point since;
  };
  bool ReserveSlot();
  // Every member trims; the connections they give up are closed after the lock.
  void TrimAll();
  void Close(Doomed& doomed);
  // Wakes the sweeper (starting it the first time) when idle connections exceed the limit.
  void NoteIdleExcess();
  void SweepLoop();

  std::atomic<std::int64_t> maxOpen_{0};  // 0: no limit
  std::atomic<std::int64_t> maxIdle_{2};
  std::atomic<std::int64_t> maxLifetimeNs_{0};  // 0: forever
  std::atomic<std::int64_t> open_{0};           // in use, idle, being opened or reserved for a waiter
  std::atomic<std::int64_t> idle_{0};
  std::atomic<std::int64_t> waiting_{0};
  std::atomic<std::uint64_t> waitCount_{0};
  std::atomic<std::uint64_t> maxIdleClosed_{0};
  std::atomic<std::uint64_t> maxLifetimeClosed_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> brokenClosed_{0};
  std::atomic<std::uint64_t> shutdownClosed_{0};
  std::atomic<std::uint64_t> moved_{0};

  mutable std::mutex mu_;
  std::deque<Ticket> order_;  // waiting callers of every member, longest waiting first
  std::vector<Member*> members_;
  std::uint64_t nextTicket_ = 1;

  std::atomic<bool> sweeping_{false};  // the sweeper is awake, or being woken
  std::mutex sweepMu_;                 // guards the two below and orders the sweeper's wake-ups
  std::condition_variable sweepCv_;
  bool stopSweeper_ = false;
  std::thread sweeper_;
};

}  // namespace sql::detail
