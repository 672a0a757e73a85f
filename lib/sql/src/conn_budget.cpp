/*
 * Counts open and idle connections in atomics, while mu_ guards the member list and the queue of
 * tickets. A slot given up goes through FreeSlots to OfferSlots, which reserves it again for the
 * front ticket; a released connection passes through HandOver and keeps its slot. Member callbacks
 * run under mu_ and put what must be closed into a Doomed list, which Close destroys after the
 * lock, since freeing slots may take mu_ again. The sweeper sleeps on its own mutex and lets go of
 * it before taking mu_.
 */
#include "conn_budget.h"

#include <algorithm>

#include "library_init.h"

namespace sql::detail {

ConnBudget::~ConnBudget() {
  {
    // Set under the lock, so that the sweeper cannot miss it between testing its condition and
    // going to sleep. The join comes after the unlock because the sweeper needs this mutex to wake
    // up.
    std::lock_guard lock(sweepMu_);
    stopSweeper_ = true;
  }
  sweepCv_.notify_one();
  if (sweeper_.joinable()) sweeper_.join();
}

bool ConnBudget::ReserveSlot() {
  std::int64_t now = open_.load();
  for (;;) {
    const std::int64_t limit = maxOpen_.load();
    if (limit > 0 && now >= limit) return false;
    // A failed exchange reloads now, so the limit is tested again: with limit 10 and 9 open, two
    // racing callers end with one slot taken and one refusal.
    if (open_.compare_exchange_weak(now, now + 1)) return true;
  }
}

bool ConnBudget::TryReserve() { return waiting_.load() == 0 && ReserveSlot(); }

void ConnBudget::FreeSlots(std::int64_t n) {
  if (n <= 0) return;
  open_.fetch_sub(n);
  if (waiting_.load() > 0) OfferSlots();
}

bool ConnBudget::TryTakeIdle() {
  std::int64_t now = idle_.load();
  for (;;) {
    if (now >= maxIdle_.load()) return false;
    if (idle_.compare_exchange_weak(now, now + 1)) return true;
  }
}

void ConnBudget::AddIdle() {
  idle_.fetch_add(1);
  if (IdleExcess() > 0) NoteIdleExcess();
}

void ConnBudget::NoteIdleExcess() {
  // Read first: every release under a load comes here, and a plain load does not take the line.
  if (sweeping_.load() || sweeping_.exchange(true)) return;
  std::lock_guard lock(sweepMu_);
  if (!sweeper_.joinable()) sweeper_ = std::thread([this] { SweepLoop(); });
  sweepCv_.notify_one();
}

void ConnBudget::SweepLoop() {
  EnsureThreadReady();  // the blocking pool's connections are closed here
  std::unique_lock lock(sweepMu_);
  while (!stopSweeper_) {
    if (IdleExcess() == 0) {
      // Cleared before the second look: an excess that appears after it wakes this thread.
      sweeping_.store(false);
      if (IdleExcess() == 0) {
        sweepCv_.wait(lock, [this] { return stopSweeper_ || sweeping_.load(); });
        continue;
      }
      sweeping_.store(true);
    }
    // Often enough that an excess connection goes soon after its grace has passed.
    if (sweepCv_.wait_for(lock, kIdleGrace / 4, [this] { return stopSweeper_; })) break;
    // Released while members sweep and connections close, so that NoteIdleExcess and the
    // destructor need not wait for that work.
    lock.unlock();
    Doomed doomed;
    {
      std::lock_guard members(mu_);
      for (Member* m : members_) m->Sweep(doomed);
    }
    Close(doomed);
    lock.lock();
  }
}

ConnBudget::Handed ConnBudget::HandOver(Member* from, const Oldest* mine, std::unique_ptr<AsyncConnection>& conn,
                                        std::uint64_t* ticket) {
  std::lock_guard lock(mu_);
  // With a turn of 50 ms, a front ticket 30 ms older than mine leaves the connection here, and one
  // 70 ms older takes it, unless it is the member's last, which stays for gaps below 100 ms.
  if (mine != nullptr &&
      (order_.empty() || mine->since - order_.front().since < (mine->last ? 2 * kLocalTurn : kLocalTurn))) {
    *ticket = 0;
    if (mine->ticket != 0) (void)DequeueLocked(mine->ticket);
    return Handed::kHere;
  }
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    Handed out = Handed::kHere;
    if (it->member == from) {
      *ticket = it->id;
    } else {
      const Member::Take took = it->member->TakeOver(it->id, conn);
      // The ticket is only skipped here; Leave removes it when the member goes.
      if (took == Member::Take::kGone) continue;
      // A caller of another kind keeps its ticket: closing this connection frees its slot.
      if (took == Member::Take::kOtherKind) return Handed::kMakeRoom;
      out = Handed::kTaken;
    }
    order_.erase(it);
    waiting_.fetch_sub(1);
    return out;
  }
  return Handed::kNobody;
}

void ConnBudget::CountOpened() {
  opened_.fetch_add(1);
  ObserveConnection(ConnectionEvent::kOpened);
}

void ConnBudget::CountClosed(ConnectionEvent reason, std::uint64_t n) {
  if (n == 0) return;
  switch (reason) {
    case ConnectionEvent::kClosedIdle: maxIdleClosed_.fetch_add(n); break;
    case ConnectionEvent::kClosedLifetime: maxLifetimeClosed_.fetch_add(n); break;
    case ConnectionEvent::kClosedBroken: brokenClosed_.fetch_add(n); break;
    case ConnectionEvent::kClosedShutdown: shutdownClosed_.fetch_add(n); break;
    case ConnectionEvent::kOpened: return;
  }
  for (std::uint64_t i = 0; i < n; ++i) ObserveConnection(reason);
}

std::int64_t ConnBudget::IdleExcess() const {
  // Clamped at zero: 5 idle against a limit of 2 gives 3, and 1 idle gives 0.
  return std::max<std::int64_t>(idle_.load() - std::max<std::int64_t>(maxIdle_.load(), 0), 0);
}

std::uint64_t ConnBudget::EnqueueLocked(Member* m) {
  const std::uint64_t id = nextTicket_++;
  // Stamped under mu_, so appending keeps the queue sorted by since.
  order_.push_back({id, m, std::chrono::steady_clock::now()});
  waiting_.fetch_add(1);
  waitCount_.fetch_add(1);
  return id;
}

std::uint64_t ConnBudget::EscalateLocked(Member* m, std::chrono::steady_clock::time_point since) {
  const std::uint64_t id = nextTicket_++;
  // Behind every caller that has waited longer, so that the front stays the longest waiting.
  auto at = std::find_if(order_.rbegin(), order_.rend(), [&](const Ticket& t) { return t.since <= since; });
  // base() is the place just behind the ticket found: with 10, 20 and 40 queued, a caller since 20
  // lands between 20 and 40. When none is as old, it becomes the front.
  order_.insert(at.base(), Ticket{id, m, since});
  waiting_.fetch_add(1);
  return id;
}

std::uint64_t ConnBudget::Enqueue(Member* m) {
  std::lock_guard lock(mu_);
  return EnqueueLocked(m);
}

bool ConnBudget::DequeueLocked(std::uint64_t ticket) {
  auto it = std::find_if(order_.begin(), order_.end(), [&](const Ticket& t) { return t.id == ticket; });
  if (it == order_.end()) return false;
  order_.erase(it);
  waiting_.fetch_sub(1);
  return true;
}

bool ConnBudget::Dequeue(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  return DequeueLocked(ticket);
}

void ConnBudget::OfferSlots() {
  std::lock_guard lock(mu_);
  // Emptiness is tested first, so that no slot is reserved without a caller to take it. A refused
  // grant gives its slot back and the loop tries the next ticket.
  while (!order_.empty() && ReserveSlot()) {
    const Ticket t = order_.front();
    order_.pop_front();
    waiting_.fetch_sub(1);
    if (!t.member->Granted(t.id)) open_.fetch_sub(1);
  }
}

void ConnBudget::AskForIdle(const Member* except) {
  Doomed doomed;
  {
    std::lock_guard lock(mu_);
    for (Member* m : members_) {
      if (m != except && m->IdleHere() > 0) {
        m->ShedIdle(doomed);
        break;
      }
    }
  }
  Close(doomed);
}

void ConnBudget::Join(Member* m) {
  std::lock_guard lock(mu_);
  members_.push_back(m);
}

void ConnBudget::Leave(Member* m) {
  // Callbacks run under this lock, so none is still running on the member, and none can start,
  // once this returns.
  std::lock_guard lock(mu_);
  std::erase(members_, m);
  // Its waiting callers, if any, are gone with it.
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->member == m) {
      it = order_.erase(it);
      waiting_.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

void ConnBudget::SetMaxIdle(std::int64_t n) {
  n = n > 0 ? n : 0;
  const std::int64_t open = maxOpen_.load();
  if (open > 0 && n > open) n = open;
  maxIdle_.store(n);
  TrimAll();
}

void ConnBudget::SetMaxOpen(std::int64_t n) {
  n = n > 0 ? n : 0;
  maxOpen_.store(n);
  // Lowers the idle limit but never restores it: an open limit going from 10 to 5 cuts an idle
  // limit of 8 to 5, and it stays 5 when the open limit returns to 10.
  if (n > 0 && maxIdle_.load() > n) maxIdle_.store(n);
  TrimAll();
  OfferSlots();  // a raised limit lets waiting callers in
}

void ConnBudget::SetMaxLifetime(std::chrono::nanoseconds d) {
  maxLifetimeNs_.store(d.count() > 0 ? d.count() : 0);
  TrimAll();
}

void ConnBudget::TrimAll() {
  Doomed doomed;
  {
    std::lock_guard lock(mu_);
    for (Member* m : members_) m->Trim(doomed);
  }
  Close(doomed);
}

void ConnBudget::Close(Doomed& doomed) {
  if (doomed.empty()) return;
  EnsureThreadReady();
  const auto n = static_cast<std::int64_t>(doomed.size());
  // Dropped before the slots are freed, so that a waiting caller is not let in while these
  // references still hold their connections.
  doomed.clear();
  FreeSlots(n);
}

PoolStats ConnBudget::Stats() const {
  PoolStats s;
  s.maxOpen = maxOpen_.load();
  s.maxIdle = maxIdle_.load();
  s.maxLifetime = MaxLifetime();
  s.open = open_.load();
  s.idle = idle_.load();
  // Includes connections being opened and slots reserved for waiters, as open_ counts them too.
  // The counters are read one after another, so under load the figures need not belong to the same
  // instant.
  s.inUse = s.open - s.idle;
  s.waiting = waiting_.load();
  s.waitCount = waitCount_.load();
  {
    std::lock_guard lock(mu_);
    for (const Member* m : members_) {
      s.waiting += m->WaitingHere();
      s.waitCount += m->WaitsHere();
    }
  }
  s.maxIdleClosed = maxIdleClosed_.load();
  s.maxLifetimeClosed = maxLifetimeClosed_.load();
  s.opened = opened_.load();
  s.brokenClosed = brokenClosed_.load();
  s.shutdownClosed = shutdownClosed_.load();
  s.movedBetweenLoops = moved_.load();
  return s;
}

}  // namespace sql::detail
