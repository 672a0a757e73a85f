#include "async_pool_core.h"

#include <async/asio_loop.h>

#include <algorithm>

#include "library_init.h"

namespace sql::detail {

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
  idle_.clear();
  Budget().DropIdle(n);
  Budget().FreeSlots(n);
}

bool LocalPool::Expired(const AsyncConnection& c, std::chrono::steady_clock::time_point now) const {
  const auto life = shared_->budget->MaxLifetime();
  return life.count() > 0 && now - c.OpenedAt() >= life;
}

void LocalPool::Close(std::unique_ptr<AsyncConnection> conn) {
  conn.reset();
  Budget().FreeSlots(1);
}

void LocalPool::TrimIdle() {
  if (idle_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<AsyncConnection>> gone;
  std::size_t kept = 0;
  for (auto& c : idle_) {
    if (Expired(*c, now)) {
      Budget().CountLifetimeClosed();
      gone.push_back(std::move(c));
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  idle_.resize(kept);
  Budget().DropIdle(static_cast<std::int64_t>(gone.size()));
  // The longest idle go first.
  const auto excess =
      static_cast<std::size_t>(std::min<std::int64_t>(Budget().IdleExcess(), static_cast<std::int64_t>(idle_.size())));
  for (std::size_t i = 0; i < excess; ++i) gone.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(excess));
  Budget().DropIdle(static_cast<std::int64_t>(excess));
  Budget().CountIdleClosed(excess);
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  for (auto& c : gone) Close(std::move(c));
}

void LocalPool::Wake(Waiter* w) {
  w->done = true;
  // Resumed from the loop rather than from inside the caller that released the connection.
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
  while (!idle_.empty() && !conn) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    idleHere_.store(static_cast<std::int64_t>(idle_.size()));
    Budget().DropIdle();
    if (c->LooksAlive()) {
      conn = std::move(c);
    } else {
      Close(std::move(c));
    }
  }
  if (!conn) {
    if (!Budget().TryReserve()) {
      Waiter w;
      w.ticket = Budget().Enqueue(this);
      waiters_.push_back(&w);
      // A slot freed between the failed reservation and the queueing must not be missed, and
      // idle connections of other members count against the limit too.
      Budget().OfferSlots();
      Budget().AskForIdle(this);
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
  if (!conn) Budget().FreeSlots(1);
  co_return conn;
}

void LocalPool::Release(std::unique_ptr<AsyncConnection> conn) {
  if (!conn) return;
  const bool expired = Expired(*conn, std::chrono::steady_clock::now());
  const std::int64_t limit = Budget().MaxOpen();
  if (closing_ || conn->Broken() || expired || (limit > 0 && Budget().Open() > limit)) {
    if (expired) Budget().CountLifetimeClosed();
    Close(std::move(conn));
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // False when a slot reserved for it is already on its way: Granted passes that one on.
    (void)Budget().Dequeue(w->ticket);
    w->conn = std::move(conn);
    Wake(w);
  } else if (Budget().SomeoneWaits()) {
    // Callers of another member wait, and a connection cannot move there: make room for them.
    Close(std::move(conn));
  } else if (Budget().TryTakeIdle()) {
    idle_.push_back(std::move(conn));
    idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  } else {
    Budget().CountIdleClosed();
    Close(std::move(conn));
  }
  TrimIdle();
}

bool LocalPool::Granted(std::uint64_t ticket) {
  // Under the budget's lock, possibly while this pool is being destroyed on its loop.
  auto self = weak_from_this().lock();
  if (!self) return false;
  loop_.Post([self = std::move(self), ticket] { self->OnGranted(ticket); });
  return true;
}

void LocalPool::ShedIdle(ConnBudget::Doomed& /*doomed*/) {
  if (auto self = weak_from_this().lock()) loop_.Post([self = std::move(self)] { self->ShedOne(); });
}

void LocalPool::Trim(ConnBudget::Doomed& /*doomed*/) {
  if (auto self = weak_from_this().lock()) loop_.Post([self = std::move(self)] { self->TrimIdle(); });
}

void LocalPool::OnGranted(std::uint64_t ticket) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->ticket == ticket; });
  if (it == waiters_.end()) {
    // That caller was served here meanwhile: the slot is for the next one, else it goes back.
    if (waiters_.empty()) {
      Budget().FreeSlots(1);
      return;
    }
    it = waiters_.begin();
    (void)Budget().Dequeue((*it)->ticket);
  }
  Waiter* w = *it;
  waiters_.erase(it);
  Wake(w);
}

void LocalPool::ShedOne() {
  if (idle_.empty()) return;
  auto c = std::move(idle_.front());
  idle_.erase(idle_.begin());
  idleHere_.store(static_cast<std::int64_t>(idle_.size()));
  Budget().DropIdle();
  Close(std::move(c));
}

}  // namespace sql::detail
