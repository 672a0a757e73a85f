#include "pool_core.h"

#include <algorithm>

#include "library_init.h"

namespace sql::detail {

PoolCore::~PoolCore() {
  EnsureThreadReady();
  idle_.clear();
}

bool PoolCore::ExpiredLocked(const Connection& c, Clock::time_point now) const {
  return maxLifetime_.count() > 0 && now - c.OpenedAt() >= maxLifetime_;
}

void PoolCore::GrantSlotLocked() {
  while (!waiters_.empty() && (maxOpen_ <= 0 || numOpen_ < maxOpen_)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++numOpen_;
    w->mayOpen = true;
    w->done = true;
    w->cv.notify_one();
  }
}

void PoolCore::TrimIdleLocked(std::vector<std::unique_ptr<Connection>>& toClose) {
  auto now = Clock::now();
  const std::size_t before = toClose.size();
  std::size_t kept = 0;
  for (auto& c : idle_) {
    if (ExpiredLocked(*c, now)) {
      ++maxLifetimeClosed_;
      toClose.push_back(std::move(c));
    } else {
      idle_[kept++] = std::move(c);
    }
  }
  idle_.resize(kept);
  auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxIdle_, 0));
  if (idle_.size() > limit) {
    // The longest idle go first.
    std::size_t excess = idle_.size() - limit;
    for (std::size_t i = 0; i < excess; ++i) toClose.push_back(std::move(idle_[i]));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(excess));
    maxIdleClosed_ += excess;
  }
  numOpen_ -= static_cast<std::int64_t>(toClose.size() - before);
  GrantSlotLocked();
}

errors::Result<std::unique_ptr<Connection>> PoolCore::OpenReserved() {
  auto conn = Connection::Open(options_);
  if (!conn) {
    std::lock_guard lock(mu_);
    --numOpen_;
    GrantSlotLocked();
  }
  return conn;
}

errors::Result<std::unique_ptr<Connection>> PoolCore::Acquire() {
  std::vector<std::unique_ptr<Connection>> toClose;  // closed outside the lock (the server is told)
  std::unique_ptr<Connection> conn;
  bool open = false;
  {
    std::unique_lock lock(mu_);
    TrimIdleLocked(toClose);
    while (!idle_.empty() && !conn) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->LooksAlive()) {
        conn = std::move(c);
      } else {
        --numOpen_;
        toClose.push_back(std::move(c));
      }
    }
    if (!conn) {
      GrantSlotLocked();
      if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
        ++numOpen_;
        open = true;
      } else {
        Waiter w;
        waiters_.push_back(&w);
        ++waitCount_;
        lock.unlock();
        toClose.clear();
        lock.lock();
        w.cv.wait(lock, [&] { return w.done; });
        if (w.conn) {
          conn = std::move(w.conn);
        } else {
          open = true;  // the slot was reserved by whoever granted it
        }
      }
    }
  }
  toClose.clear();
  if (open) return OpenReserved();
  if (auto tz = conn->SyncTimeZone(); !tz) {
    Release(std::move(conn));
    return errors::Fail(tz.error());
  }
  return conn;
}

void PoolCore::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::vector<std::unique_ptr<Connection>> toClose;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    bool expired = ExpiredLocked(*conn, now);
    if (conn->Broken() || expired || (maxOpen_ > 0 && numOpen_ > maxOpen_)) {
      if (expired) ++maxLifetimeClosed_;
      --numOpen_;
      toClose.push_back(std::move(conn));
      GrantSlotLocked();
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->done = true;
      w->cv.notify_one();
    } else if (static_cast<std::int64_t>(idle_.size()) < maxIdle_) {
      idle_.push_back(std::move(conn));
    } else {
      ++maxIdleClosed_;
      --numOpen_;
      toClose.push_back(std::move(conn));
    }
    TrimIdleLocked(toClose);
  }
}

void PoolCore::Adopt(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    ++numOpen_;
  }
  Release(std::move(conn));
}

void PoolCore::SetMaxIdleConns(std::int64_t n) {
  std::vector<std::unique_ptr<Connection>> toClose;
  std::lock_guard lock(mu_);
  maxIdle_ = n > 0 ? n : 0;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  TrimIdleLocked(toClose);
  // toClose is destroyed after the lock is released (declared first).
}

void PoolCore::SetMaxOpenConns(std::int64_t n) {
  std::vector<std::unique_ptr<Connection>> toClose;
  std::lock_guard lock(mu_);
  maxOpen_ = n > 0 ? n : 0;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  TrimIdleLocked(toClose);
}

void PoolCore::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Connection>> toClose;
  std::lock_guard lock(mu_);
  maxLifetime_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
  TrimIdleLocked(toClose);
}

PoolStats PoolCore::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.maxOpen = maxOpen_;
  s.maxIdle = maxIdle_;
  s.maxLifetime = maxLifetime_;
  s.open = numOpen_;
  s.idle = static_cast<std::int64_t>(idle_.size());
  s.inUse = numOpen_ - s.idle;
  s.waiting = static_cast<std::int64_t>(waiters_.size());
  s.waitCount = waitCount_;
  s.maxIdleClosed = maxIdleClosed_;
  s.maxLifetimeClosed = maxLifetimeClosed_;
  return s;
}

}  // namespace sql::detail
