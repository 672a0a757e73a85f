#include "async_pool_core.h"

#include <async/asio_loop.h>

#include <algorithm>

#include "library_init.h"

namespace sql::detail {

// ---- AsyncShared --------------------------------------------------------------------------

LocalPool* AsyncShared::Local() {
  async::Loop* loop = async::CurrentLoop();
  boost::asio::io_context* io = async::CurrentIoContext();
  if (loop == nullptr || io == nullptr) return nullptr;
  auto& local = loop->Local<std::shared_ptr<LocalPool>>(this, [&] {
    auto made = std::make_shared<LocalPool>(shared_from_this(), *loop, *io);
    {
      std::lock_guard lock(mu_);
      pools_.push_back(made.get());
    }
    return std::make_shared<std::shared_ptr<LocalPool>>(std::move(made));
  });
  return local.get();
}

bool AsyncShared::TryReserve() {
  std::int64_t now = open.load();
  for (;;) {
    const std::int64_t limit = maxOpen.load();
    if (limit > 0 && now >= limit) return false;
    if (open.compare_exchange_weak(now, now + 1)) return true;
  }
}

void AsyncShared::FreeSlot() {
  open.fetch_sub(1);
  if (waiting.load() > 0) OfferSlots();
}

bool AsyncShared::TryTakeIdle() {
  std::int64_t now = idle.load();
  for (;;) {
    if (now >= maxIdle.load()) return false;
    if (idle.compare_exchange_weak(now, now + 1)) return true;
  }
}

std::uint64_t AsyncShared::Enqueue(LocalPool* pool) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextTicket_++;
  order_.push_back({id, pool});
  waiting.fetch_add(1);
  waitCount.fetch_add(1);
  return id;
}

bool AsyncShared::Dequeue(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(order_.begin(), order_.end(), [&](const Ticket& t) { return t.id == ticket; });
  if (it == order_.end()) return false;
  order_.erase(it);
  waiting.fetch_sub(1);
  return true;
}

void AsyncShared::OfferSlots() {
  std::lock_guard lock(mu_);
  while (!order_.empty() && TryReserve()) {
    const Ticket t = order_.front();
    order_.pop_front();
    waiting.fetch_sub(1);
    // The pool stays registered, and so its loop alive, while the lock is held.
    t.pool->loop().Post([pool = t.pool->shared_from_this(), id = t.id] { pool->Granted(id); });
  }
}

void AsyncShared::AskForIdle(const LocalPool* except) {
  std::lock_guard lock(mu_);
  for (LocalPool* p : pools_) {
    if (p != except && p->IdleHere() > 0) {
      p->loop().Post([pool = p->shared_from_this()] { pool->ShedIdle(); });
      return;
    }
  }
}

void AsyncShared::TrimEverywhere() {
  std::lock_guard lock(mu_);
  for (LocalPool* p : pools_) p->loop().Post([pool = p->shared_from_this()] { pool->Trim(); });
}

void AsyncShared::Forget(LocalPool* pool) {
  std::lock_guard lock(mu_);
  std::erase(pools_, pool);
  // Its waiters, if any, are gone with their loop.
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->pool == pool) {
      it = order_.erase(it);
      waiting.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

// ---- LocalPool ----------------------------------------------------------------------------

LocalPool::~LocalPool() {
  EnsureThreadReady();
  shared_->Forget(this);
  closing_ = true;
  const auto n = static_cast<std::int64_t>(idle_.size());
  idle_.clear();
  shared_->DropIdle(n);
  for (std::int64_t i = 0; i < n; ++i) shared_->FreeSlot();
}

bool LocalPool::Expired(const AsyncConnection& c, std::chrono::steady_clock::time_point now) const {
  const std::int64_t life = shared_->maxLifetimeNs.load();
  return life > 0 && now - c.OpenedAt() >= std::chrono::nanoseconds(life);
}

void LocalPool::Close(std::unique_ptr<AsyncConnection> conn) {
  conn.reset();
  shared_->FreeSlot();
}

void LocalPool::TrimIdle() {
  if (idle_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<AsyncConnection>> gone;
  std::size_t kept = 0;
  for (auto& c : idle_) {
    if (Expired(*c, now)) {
      shared_->maxLifetimeClosed.fetch_add(1);
      gone.push_back(std::move(c));
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  idle_.resize(kept);
  // The longest idle go first.
  std::size_t excess = 0;
  while (excess < idle_.size() && shared_->idle.load() - static_cast<std::int64_t>(gone.size() + excess) >
                                      std::max<std::int64_t>(shared_->maxIdle.load(), 0)) {
    ++excess;
  }
  for (std::size_t i = 0; i < excess; ++i) gone.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(excess));
  shared_->maxIdleClosed.fetch_add(excess);
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  shared_->DropIdle(static_cast<std::int64_t>(gone.size()));
  for (auto& c : gone) Close(std::move(c));
}

void LocalPool::Wake(Waiter* w) {
  w->done = true;
  // Resumed from the loop rather than from inside the caller that released the connection.
  loop_.Post([h = w->h] { h.resume(); });
}

struct LocalPool::WaitTurn {
  Waiter& w;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { w.h = h; }
  void await_resume() const noexcept {}
};

async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> LocalPool::Acquire() {
  TrimIdle();
  std::unique_ptr<AsyncConnection> conn;
  while (!idle_.empty() && !conn) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    idleHere_.store(static_cast<std::int64_t>(idle_.size()));
    shared_->DropIdle();
    if (c->LooksAlive()) {
      conn = std::move(c);
    } else {
      Close(std::move(c));
    }
  }
  if (!conn) {
    if (!shared_->TryReserve()) {
      Waiter w;
      w.ticket = shared_->Enqueue(this);
      waiters_.push_back(&w);
      // A slot freed between the failed reservation and the queueing must not be missed, and
      // idle connections of other loops count against the limit too.
      shared_->OfferSlots();
      shared_->AskForIdle(this);
      co_await WaitTurn{w};
      if (w.conn) {
        conn = std::move(w.conn);
      }
      // else: a slot was reserved for this caller.
    }
    if (!conn) co_return co_await OpenReserved();
  }
  if (auto tz = co_await conn->SyncTimeZone(); !tz) {
    Release(std::move(conn));
    co_return errors::Fail(tz.error());
  }
  co_return conn;
}

async::Task<errors::Result<std::unique_ptr<AsyncConnection>>> LocalPool::OpenReserved() {
  auto conn = co_await AsyncConnection::Open(shared_->options, io_);
  if (!conn) shared_->FreeSlot();
  co_return conn;
}

void LocalPool::Release(std::unique_ptr<AsyncConnection> conn) {
  if (!conn) return;
  const bool expired = Expired(*conn, std::chrono::steady_clock::now());
  const std::int64_t limit = shared_->maxOpen.load();
  if (closing_ || conn->Broken() || expired || (limit > 0 && shared_->open.load() > limit)) {
    if (expired) shared_->maxLifetimeClosed.fetch_add(1);
    Close(std::move(conn));
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // False when a slot reserved for it is already on its way: Granted passes that one on.
    (void)shared_->Dequeue(w->ticket);
    w->conn = std::move(conn);
    Wake(w);
  } else if (shared_->waiting.load() > 0) {
    // Callers wait on another loop, and a connection cannot move there: make room for them.
    Close(std::move(conn));
  } else if (shared_->TryTakeIdle()) {
    idle_.push_back(std::move(conn));
    idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  } else {
    shared_->maxIdleClosed.fetch_add(1);
    Close(std::move(conn));
  }
  TrimIdle();
}

void LocalPool::Granted(std::uint64_t ticket) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->ticket == ticket; });
  if (it == waiters_.end()) {
    // That caller was served here meanwhile: the slot is for the next one, else it goes back.
    if (waiters_.empty()) {
      shared_->FreeSlot();
      return;
    }
    it = waiters_.begin();
    (void)shared_->Dequeue((*it)->ticket);
  }
  Waiter* w = *it;
  waiters_.erase(it);
  Wake(w);
}

void LocalPool::ShedIdle() {
  if (idle_.empty()) return;
  auto c = std::move(idle_.front());
  idle_.erase(idle_.begin());
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  shared_->DropIdle();
  Close(std::move(c));
}

void LocalPool::Trim() { TrimIdle(); }

}  // namespace sql::detail
