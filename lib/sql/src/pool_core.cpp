#include "pool_core.h"

#include <algorithm>
#include <mutex>

#include "library_init.h"

namespace sql::detail {

PoolCore::PoolCore(Options options, std::shared_ptr<ConnBudget> budget)
    : options_(std::move(options)), budget_(std::move(budget)) {
  budget_->Join(this);
}

PoolCore::~PoolCore() {
  budget_->Leave(this);
  EnsureThreadReady();
  ConnBudget::Doomed doomed;
  {
    std::lock_guard lock(budget_->Mutex());
    budget_->DropIdle(static_cast<std::int64_t>(idle_.size()));
    budget_->CountClosed(ConnectionEvent::kClosedShutdown, idle_.size());
    for (auto& c : idle_) doomed.push_back(std::shared_ptr<Connection>(std::move(c)));
    idle_.clear();
  }
  Close(doomed);
}

bool PoolCore::Expired(const Connection& c, Clock::time_point now) const {
  const auto life = budget_->MaxLifetime();
  // A lifetime of zero or less means that connections do not expire.
  return life.count() > 0 && now - c.OpenedAt() >= life;
}

void PoolCore::Doom(std::unique_ptr<Connection> c, ConnBudget::Doomed& doomed) {
  doomed.push_back(std::shared_ptr<Connection>(std::move(c)));
}

void PoolCore::Close(ConnBudget::Doomed& doomed) {
  if (doomed.empty()) return;
  const auto n = static_cast<std::int64_t>(doomed.size());
  // The connections are destroyed before their slots are freed, so nobody opens a new one in a
  // slot whose old connection still exists. The count has to be taken before the list is cleared.
  doomed.clear();
  budget_->FreeSlots(n);
}

void PoolCore::TrimLocked(ConnBudget::Doomed& doomed) {
  if (idle_.empty()) return;
  const auto now = Clock::now();
  std::size_t kept = 0;
  std::int64_t gone = 0;
  for (auto& c : idle_) {
    if (Expired(*c, now)) {
      budget_->CountClosed(ConnectionEvent::kClosedLifetime);
      Doom(std::move(c), doomed);
      ++gone;
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  idle_.resize(kept);
  budget_->DropIdle(gone);
  const auto excess =
      static_cast<std::size_t>(std::min<std::int64_t>(budget_->IdleExcess(), static_cast<std::int64_t>(idle_.size())));
  for (std::size_t i = 0; i < excess; ++i) Doom(std::move(idle_[i]), doomed);
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(excess));
  budget_->DropIdle(static_cast<std::int64_t>(excess));
  budget_->CountClosed(ConnectionEvent::kClosedIdle, excess);
}

errors::Result<std::unique_ptr<Connection>> PoolCore::OpenReserved() {
  auto conn = Connection::Open(options_);
  if (conn) {
    budget_->CountOpened();
  } else {
    budget_->FreeSlots(1);
  }
  return conn;
}

errors::Result<std::unique_ptr<Connection>> PoolCore::Acquire() {
  ConnBudget::Doomed doomed;  // closed outside the lock (the server is told)
  std::unique_ptr<Connection> conn;
  Waiter w;
  {
    std::lock_guard lock(budget_->Mutex());
    TrimLocked(doomed);
    while (!idle_.empty() && !conn) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      budget_->DropIdle();
      if (c->LooksAlive()) {
        conn = std::move(c);
      } else {
        budget_->CountClosed(ConnectionEvent::kClosedBroken);
        Doom(std::move(c), doomed);
      }
    }
    if (!conn && !budget_->TryReserve()) {
      w.ticket = budget_->EnqueueLocked(this);
      waiters_.push_back(&w);
    }
  }
  Close(doomed);
  if (w.ticket != 0) {
    // A slot freed before the queueing must not be missed, and idle connections of other
    // members count against the limit too.
    budget_->OfferSlots();
    budget_->AskForIdle(this);
    std::unique_lock lock(budget_->Mutex());
    w.cv.wait(lock, [&] { return w.done; });
    conn = std::move(w.conn);  // else a slot was reserved for this caller
  }
  if (!conn) return OpenReserved();
  if (auto tz = conn->SyncTimeZone(); !tz) {
    Release(std::move(conn));
    return errors::Fail(tz.error());
  }
  return conn;
}

bool PoolCore::Granted(std::uint64_t ticket) {
  // Under the budget's lock, which guards the waiters.
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->ticket == ticket; });
  if (it == waiters_.end()) {
    // That caller was served by a released connection meanwhile: the slot is for the next one.
    if (waiters_.empty()) return false;
    // If Release already served ticket 4, its late slot goes to the first caller left, say 7,
    // whose own ticket is withdrawn because it needs no second slot.
    it = waiters_.begin();
    (void)budget_->DequeueLocked((*it)->ticket);
  }
  Waiter* w = *it;
  waiters_.erase(it);
  // Notified while the lock is held: once it is released the waiter may return, and the condition
  // variable goes with its stack frame.
  w->done = true;
  w->cv.notify_one();
  return true;
}

void PoolCore::ShedIdle(ConnBudget::Doomed& doomed) {
  if (idle_.empty()) return;
  budget_->CountClosed(ConnectionEvent::kClosedIdle);
  Doom(std::move(idle_.front()), doomed);
  idle_.erase(idle_.begin());
  budget_->DropIdle();
}

void PoolCore::Trim(ConnBudget::Doomed& doomed) { TrimLocked(doomed); }

// Its connections are never kept beyond the idle limit; what exceeds it is the loops'.
void PoolCore::Sweep(ConnBudget::Doomed& doomed) { TrimLocked(doomed); }

void PoolCore::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  ConnBudget::Doomed doomed;
  {
    std::lock_guard lock(budget_->Mutex());
    const bool expired = Expired(*conn, Clock::now());
    const std::int64_t limit = budget_->MaxOpen();
    if (conn->Broken() || expired || (limit > 0 && budget_->Open() > limit)) {
      budget_->CountClosed(conn->Broken() ? ConnectionEvent::kClosedBroken
                           : expired      ? ConnectionEvent::kClosedLifetime
                                          : ConnectionEvent::kClosedIdle);
      Doom(std::move(conn), doomed);
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      // False when a slot reserved for it is already on its way: Granted passes that one on.
      (void)budget_->DequeueLocked(w->ticket);
      w->conn = std::move(conn);
      w->done = true;
      w->cv.notify_one();
    } else if (budget_->SomeoneWaits()) {
      // Callers of another member wait, and a connection cannot move there: make room for them.
      budget_->CountClosed(ConnectionEvent::kClosedIdle);
      Doom(std::move(conn), doomed);
    } else if (budget_->TryTakeIdle()) {
      idle_.push_back(std::move(conn));
    } else {
      budget_->CountClosed(ConnectionEvent::kClosedIdle);
      Doom(std::move(conn), doomed);
    }
    TrimLocked(doomed);
  }
  Close(doomed);
}

void PoolCore::Adopt(std::unique_ptr<Connection> conn) {
  budget_->Adopt();
  budget_->CountOpened();
  Release(std::move(conn));
}

}  // namespace sql::detail
