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
  max_spinning_ = std::clamp<std::size_t>(cores / 4, 1, 4);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::Post(std::move_only_function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    wake = sleeping_ > 0 && jobs_.size() > spinning_;
  }
  if (wake) cv_.notify_one();
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + running_;
}

void WorkerPool::Abandon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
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

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before the job counts as done
      lock.lock();
      --running_;
      continue;
    }
    if (stopping_) return;
    if (spinning_ < max_spinning_) {
      ++spinning_;
      lock.unlock();
      // Returns with the lock held. spinning_ drops under the lock, where Post reads it, so a
      // Post either sees this spinner (which then finds its job) or wakes a sleeper.
      const bool found = Spin(lock);
      --spinning_;
      if (found || stopping_) continue;
    }
    ++sleeping_;
    cv_.wait(lock);
    --sleeping_;
  }
}

}  // namespace web::detail
