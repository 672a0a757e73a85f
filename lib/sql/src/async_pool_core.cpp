#include "async_pool_core.h"

#include <async/asio_loop.h>

#include <algorithm>
#include <utility>

#include "library_init.h"

namespace sql::detail {
namespace {

// A connection on its way to another loop: if it never arrives (that loop ended first), it is
// closed wherever the message is dropped, and its slot freed.
class Carried {
 public:
  Carried(std::unique_ptr<AsyncConnection> conn, std::shared_ptr<ConnBudget> budget)
      : conn_(std::move(conn)), budget_(std::move(budget)) {}
  Carried(Carried&&) noexcept = default;
  Carried& operator=(Carried&&) = delete;
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;
  ~Carried() {
    if (!conn_) return;
    EnsureThreadReady();
    budget_->CountClosed(ConnectionEvent::kClosedShutdown);
    conn_.reset();
    budget_->FreeSlots(1);
  }
  std::unique_ptr<AsyncConnection> Take() { return std::move(conn_); }

 private:
  std::unique_ptr<AsyncConnection> conn_;
  std::shared_ptr<ConnBudget> budget_;
};

}  // namespace

LocalPool* AsyncShared::Local() {
  async::Loop* loop = async::CurrentLoop();
  boost::asio::io_context* io = async::CurrentIoContext();
  if (loop == nullptr || io == nullptr) return nullptr;
  auto& local = loop->Local<std::shared_ptr<LocalPool>>(this, [&] {
    return std::make_shared<std::shared_ptr<LocalPool>>(std::make_shared<LocalPool>(shared_from_this(), *loop, *io));
  });
  return local.get();
}

LocalPool::LocalPool(std::shared_ptr<AsyncShared> shared, async::Loop& loop, boost::asio::io_context& io)
    : shared_(std::move(shared)), loop_(loop), io_(io) {
  Budget().Join(this);
}

LocalPool::~LocalPool() {
  EnsureThreadReady();
  Budget().Leave(this);
  closing_ = true;
  const auto n = static_cast<std::int64_t>(idle_.size());
  Budget().CountClosed(ConnectionEvent::kClosedShutdown, idle_.size());
  idle_.clear();
  Budget().DropIdle(n);
  Budget().FreeSlots(n);
}

bool LocalPool::Expired(const AsyncConnection& c, std::chrono::steady_clock::time_point now) const {
  const auto life = shared_->budget->MaxLifetime();
  return life.count() > 0 && now - c.OpenedAt() >= life;
}

void LocalPool::Close(std::unique_ptr<AsyncConnection> conn, ConnectionEvent reason) {
  Budget().CountClosed(reason);
  conn.reset();
  Budget().FreeSlots(1);
}

void LocalPool::TrimIdle(bool atOnce) {
  if (idle_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<AsyncConnection>> expired;
  std::size_t kept = 0;
  for (auto& c : idle_) {
    if (Expired(*c.conn, now)) {
      expired.push_back(std::move(c.conn));
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  idle_.resize(kept);
  Budget().DropIdle(static_cast<std::int64_t>(expired.size()));
  // The longest idle go first, once no caller has wanted them for a while.
  const auto excess =
      static_cast<std::size_t>(std::min<std::int64_t>(Budget().IdleExcess(), static_cast<std::int64_t>(idle_.size())));
  std::size_t beyond = 0;
  while (beyond < excess && (atOnce || now - idle_[beyond].since >= kIdleGrace)) ++beyond;
  std::vector<std::unique_ptr<AsyncConnection>> spare;
  for (std::size_t i = 0; i < beyond; ++i) spare.push_back(std::move(idle_[i].conn));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(beyond));
  Budget().DropIdle(static_cast<std::int64_t>(beyond));
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  for (auto& c : expired) Close(std::move(c), ConnectionEvent::kClosedLifetime);
  for (auto& c : spare) Close(std::move(c), ConnectionEvent::kClosedIdle);
}

void LocalPool::Wake(Waiter* w) {
  w->done = true;
  // A caller given a connection sends its statement at once, from inside the release: the
  // connection does not wait for the loop to come round. Only one level deep; a caller woken by
  // a woken caller (one whose statement failed before any wait) is resumed from the loop.
  thread_local int depth = 0;
  if (w->conn && depth == 0) {
    // Copies: the waiter lives in the caller's frame, which may be gone when it suspends again.
    const auto carry = w->carry;
    const std::coroutine_handle<> h = w->h;
    ++depth;
    carry.Resume(h);
    --depth;
    return;
  }
  loop_.Post([h = w->h, carry = w->carry] { carry.Resume(h); });
}

struct LocalPool::WaitTurn {
  Waiter& w;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept {
    w.h = h;
    w.carry.Take();
  }
  void await_resume() const noexcept {}
};

async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> LocalPool::Acquire() {
  TrimIdle();
  std::unique_ptr<AsyncConnection> conn;
  // The longest idle first: under a steady load every connection is taken again well within
  // kIdleGrace, so none is closed only to be opened again at the next peak.
  while (!idle_.empty() && !conn) {
    auto c = std::move(idle_.front().conn);
    idle_.pop_front();
    idleHere_.store(static_cast<std::int64_t>(idle_.size()));
    Budget().DropIdle();
    if (c->LooksAlive()) {
      conn = std::move(c);
    } else {
      Close(std::move(c), ConnectionEvent::kClosedBroken);
    }
  }
  if (!conn) {
    if (!Budget().TryReserve()) {
      Waiter w;
      w.since = Clock::now();
      waiters_.push_back(&w);
      waitingHere_.fetch_add(1, std::memory_order_relaxed);
      waitsHere_.fetch_add(1, std::memory_order_relaxed);
      if (inUse_ == 0) {
        // Nothing of this loop can come back to it. Otherwise one will soon: idle connections of
        // another loop are asked for only after the turn, so two loops that are each idle for a
        // moment in turn do not pass their connections back and forth.
        Escalate(Clock::time_point::max());
        Budget().AskForIdle(this);
      } else {
        ArmTurn();
      }
      co_await WaitTurn{w};
      if (w.conn) {
        conn = std::move(w.conn);
      }
      // else: a slot was reserved for this caller.
    }
    if (!conn) {
      auto opened = co_await OpenReserved();
      if (opened) ++inUse_;
      co_return opened;
    }
  }
  ++inUse_;
  if (conn->TimeZoneDue()) {
    if (auto tz = co_await conn->SyncTimeZone(); !tz) {
      Release(std::move(conn));
      co_return errors::Fail(tz.error());
    }
  }
  co_return conn;
}

async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> LocalPool::OpenReserved() {
  auto conn = co_await AsyncConnection::Open(shared_->options, io_);
  if (conn) {
    Budget().CountOpened();
  } else {
    Budget().FreeSlots(1);
  }
  co_return conn;
}

void LocalPool::Release(std::unique_ptr<AsyncConnection> conn) {
  if (!conn) return;
  --inUse_;
  const bool expired = Expired(*conn, std::chrono::steady_clock::now());
  const std::int64_t limit = Budget().MaxOpen();
  if (closing_ || conn->Broken() || expired || (limit > 0 && Budget().Open() > limit)) {
    const ConnectionEvent reason = closing_         ? ConnectionEvent::kClosedShutdown
                                   : conn->Broken() ? ConnectionEvent::kClosedBroken
                                   : expired        ? ConnectionEvent::kClosedLifetime
                                                    : ConnectionEvent::kClosedIdle;
    Close(std::move(conn), reason);
    // Its slot, unless a caller in the budget's queue came first, is for a caller here.
    if (!waiters_.empty() && !closing_ && Budget().TryReserve()) Serve(waiters_.begin(), nullptr);
  } else {
    Place(std::move(conn));
  }
  AfterRelease();
  TrimIdle();
}

void LocalPool::AfterRelease() {
  if (inUse_ == 0 && escalated_ < waiters_.size()) {
    Escalate(Clock::time_point::max());
    Budget().AskForIdle(this);
  }
}

void LocalPool::Place(std::unique_ptr<AsyncConnection> conn) {
  if (!waiters_.empty() && !Budget().SomeoneWaits()) {
    // The saturated path: nobody waits in the budget's queue, so the longest waiting caller here
    // has waited longest of all (one of this loop whose ticket left the queue has a slot or a
    // connection on its way, and passes it on when it arrives).
    Serve(waiters_.begin(), std::move(conn));
    return;
  }
  if (Budget().SomeoneWaits()) {
    std::optional<ConnBudget::Oldest> mine;
    if (!waiters_.empty()) mine = ConnBudget::Oldest{waiters_.front()->since, waiters_.front()->ticket, inUse_ == 0};
    std::uint64_t ticket = 0;
    switch (Budget().HandOver(this, mine ? &*mine : nullptr, conn, &ticket)) {
      case ConnBudget::Handed::kHere: {
        auto it = ticket == 0 ? waiters_.begin() : FindWaiter(ticket);
        if (it == waiters_.end()) break;  // cannot happen: a queued ticket of this loop waits here
        Serve(it, std::move(conn));
        return;
      }
      case ConnBudget::Handed::kTaken: return;
      case ConnBudget::Handed::kMakeRoom: Close(std::move(conn), ConnectionEvent::kClosedIdle); return;
      case ConnBudget::Handed::kNobody: break;
    }
  }
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  Budget().AddIdle();
}

std::deque<LocalPool::Waiter*>::iterator LocalPool::FindWaiter(std::uint64_t ticket) {
  return std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->ticket == ticket; });
}

void LocalPool::Serve(const std::deque<Waiter*>::iterator& it, std::unique_ptr<AsyncConnection> conn) {
  Waiter* w = *it;
  waiters_.erase(it);
  if (w->ticket != 0) {
    --escalated_;
  } else {
    waitingHere_.fetch_sub(1, std::memory_order_relaxed);
  }
  w->conn = std::move(conn);
  Wake(w);
}

void LocalPool::Escalate(Clock::time_point cutoff) {
  if (escalated_ == waiters_.size()) return;
  {
    std::lock_guard lock(Budget().Mutex());
    for (std::size_t i = escalated_; i < waiters_.size() && waiters_[i]->since <= cutoff; ++i) {
      waiters_[i]->ticket = Budget().EscalateLocked(this, waiters_[i]->since);
      ++escalated_;
      waitingHere_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // A slot freed while they waited here only must not be missed.
  Budget().OfferSlots();
}

void LocalPool::ArmTurn() {
  if (turnArmed_ || escalated_ == waiters_.size()) return;
  if (!turn_) turn_.emplace(io_);
  turnArmed_ = true;
  turn_->expires_at(waiters_[escalated_]->since + kLocalTurn);
  turn_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTurn();
  });
}

void LocalPool::OnTurn() {
  turnArmed_ = false;
  const std::size_t before = escalated_;
  Escalate(Clock::now() - kLocalTurn);
  if (escalated_ != before) Budget().AskForIdle(this);
  ArmTurn();
}

ConnBudget::Member::Take LocalPool::TakeOver(std::uint64_t ticket, std::unique_ptr<AsyncConnection>& conn) {
  // Under the budget's lock, on the releasing loop's thread. Expired once this pool's destruction
  // has begun: it waits for the lock to leave the budget.
  std::weak_ptr<LocalPool> weak = weak_from_this();
  if (weak.expired()) return Take::kGone;
  conn->MoveTo(io_);
  Budget().CountMoved();
  loop_.Post([weak = std::move(weak), ticket, carried = Carried(std::move(conn), shared_->budget)]() mutable {
    if (auto self = weak.lock()) self->OnTakenOver(ticket, carried.Take());
  });
  return Take::kTaken;
}

void LocalPool::OnTakenOver(std::uint64_t ticket, std::unique_ptr<AsyncConnection> conn) {
  auto it = FindWaiter(ticket);
  if (it == waiters_.end()) {
    // That caller was served meanwhile: the connection is for the next one, else it stays.
    if (waiters_.empty()) {
      ++inUse_;  // as if taken here, for Release
      Release(std::move(conn));
      return;
    }
    it = waiters_.begin();
    if ((*it)->ticket != 0) (void)Budget().Dequeue((*it)->ticket);
  }
  Serve(it, std::move(conn));
}

bool LocalPool::Granted(std::uint64_t ticket) {
  // Under the budget's lock, possibly while this pool is being destroyed on its loop.
  auto self = weak_from_this().lock();
  if (!self) return false;
  loop_.Post([self = std::move(self), ticket] { self->OnGranted(ticket); });
  return true;
}

// The budget's other callbacks hold the pool weakly: a message that arrives after the loop's end
// does nothing.
void LocalPool::ShedIdle(ConnBudget::Doomed& /*doomed*/) {
  loop_.Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ShedOne();
  });
}

void LocalPool::Trim(ConnBudget::Doomed& /*doomed*/) {
  loop_.Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TrimIdle(true);
  });
}

void LocalPool::Sweep(ConnBudget::Doomed& /*doomed*/) {
  if (idleHere_.load() == 0) return;
  loop_.Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TrimIdle();
  });
}

void LocalPool::OnGranted(std::uint64_t ticket) {
  auto it = FindWaiter(ticket);
  if (it == waiters_.end()) {
    // That caller was served here meanwhile: the slot is for the next one, else it goes back.
    if (waiters_.empty()) {
      Budget().FreeSlots(1);
      return;
    }
    it = waiters_.begin();
    if ((*it)->ticket != 0) (void)Budget().Dequeue((*it)->ticket);
  }
  Serve(it, nullptr);
}

void LocalPool::ShedOne() {
  // A caller of another loop waits while this one has a connection to spare: it moves there (or
  // is closed for the blocking pool's caller).
  if (idle_.empty()) return;
  auto c = std::move(idle_.front().conn);
  idle_.pop_front();
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  Budget().DropIdle();
  Place(std::move(c));
}

}  // namespace sql::detail
