#include "worker_pool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace web::detail {

namespace {

// Long enough to cover the gap between two requests of a busy server, short enough that an idle
// server sleeps almost at once.
constexpr std::chrono::microseconds kSpinTime{50};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  // A few spinners are enough to absorb a burst; more would only burn the cores the io threads need.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  maxSpinning_ = std::clamp<std::size_t>(cores / 4, 1, 4);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::Post(std::move_only_function<void()> job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    if (!sleepers_.empty() && jobs_.size() > spinning_.load()) {
      wake = sleepers_.back();
      sleepers_.pop_back();
    }
  }
  if (wake) wake->wake.release();
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + running_.load();
}

void WorkerPool::Stop() {
  std::vector<Sleeper*> sleepers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    sleepers.swap(sleepers_);
  }
  for (Sleeper* sleeper : sleepers) sleeper->wake.release();
}

void WorkerPool::Abandon() {
  Stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

bool WorkerPool::Spin(std::unique_lock<std::mutex>& lock) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0 && lock.try_lock()) {
        // Still counted as spinning while the lock is held, so that Post sees no gap.
        if (!jobs_.empty()) return true;
        lock.unlock();
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) {
      lock.lock();
      return !jobs_.empty();
    }
  }
}

bool WorkerPool::StartSpinning() {
  std::size_t now = spinning_.load();
  while (now < maxSpinning_) {
    if (spinning_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void WorkerPool::Run() {
  Sleeper me;
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    // Right after a job (and at the start), look for the next one by spinning, without the lock.
    bool locked = false;
    if (StartSpinning()) {
      Spin(lock);
      // spinning_ drops under the lock, where Post reads it: a Post either saw this spinner
      // (whose job is now in the queue) or woke a sleeper.
      spinning_.fetch_sub(1);
      locked = true;
    }
    if (!locked) lock.lock();
    while (jobs_.empty() && !stopping_) {
      // Whoever takes this worker off the list releases its semaphore, exactly once.
      sleepers_.push_back(&me);
      lock.unlock();
      me.wake.acquire();
      lock.lock();
    }
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    running_.fetch_add(1);
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the job counts as done
    running_.fetch_sub(1);
  }
}

}  // namespace web::detail
