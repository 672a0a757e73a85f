#include "worker_pool.h"

#include <algorithm>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace web::detail {

namespace {

// Long enough to cover the gap between two requests of a busy server, short enough that an idle
// server sleeps almost at once.
constexpr std::chrono::microseconds kSpinTime{50};
// A job that waited this long gets a sleeper woken for it; no finished job for this long means
// the running workers may all be blocked.
constexpr std::chrono::microseconds kStall{100};
// While the pool flows, a queued job that waited this long means the running workers do not
// keep up: the next Post wakes a sleeper.
constexpr std::chrono::microseconds kBacklog{20};
// How often the monitor looks while jobs come in, and how long without any before it sleeps.
constexpr std::chrono::microseconds kMonitorTick{100};
constexpr std::chrono::milliseconds kMonitorIdle{20};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void WorkerPool::Sleeper::Wait() {
  while (woken.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&woken), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  woken.store(0, std::memory_order_relaxed);
}

void WorkerPool::Sleeper::Wake() {
  woken.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

WorkerPool::WorkerPool(unsigned threads) {
  // A few spinners are enough to absorb a burst; more would only burn the cores the io threads need.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  max_spinning_ = std::clamp<std::size_t>(cores / 4, 1, 4);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (monitor_.joinable()) monitor_.join();
}

bool WorkerPool::Flowing(Clock::time_point now) const {
  return running_.load() > 0 && now.time_since_epoch().count() - last_done_.load(std::memory_order_relaxed) <
                                    std::chrono::duration_cast<Clock::duration>(kStall).count();
}

void WorkerPool::TakeSleepers(std::size_t jobs, std::vector<Sleeper*>& out) {
  const std::size_t spinning = spinning_.load();
  for (std::size_t taken = spinning; taken < jobs && !sleepers_.empty(); ++taken) {
    out.push_back(sleepers_.back());
    sleepers_.pop_back();
  }
}

void WorkerPool::Post(std::move_only_function<void()> job) {
  Sleeper* wake = nullptr;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Queued{std::move(job), now});
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    if (!sleepers_.empty() && jobs_.size() > spinning_.load() &&
        (!Flowing(now) || now - jobs_.front().since >= kBacklog)) {
      wake = sleepers_.back();
      sleepers_.pop_back();
    } else if (monitor_parked_) {
      monitor_parked_ = false;
      wake = &monitor_wake_;
    }
  }
  if (wake) wake->Wake();
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + running_.load();
}

void WorkerPool::Stop() {
  std::vector<Sleeper*> sleepers;
  bool monitor_parked = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    sleepers.swap(sleepers_);
    monitor_parked = std::exchange(monitor_parked_, false);
  }
  for (Sleeper* sleeper : sleepers) sleeper->Wake();
  if (monitor_parked) monitor_wake_.Wake();
}

void WorkerPool::Abandon() {
  Stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
  if (monitor_.joinable()) monitor_.detach();
}

void WorkerPool::Monitor() {
  std::vector<Sleeper*> wake;
  auto last_job = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (!jobs_.empty()) last_job = now;
    if (jobs_.empty() && now - last_job > kMonitorIdle) {
      // Whoever clears the flag wakes the monitor, exactly once.
      monitor_parked_ = true;
      lock.unlock();
      monitor_wake_.Wait();
      lock.lock();
      last_job = Clock::now();
      continue;
    }
    std::size_t stale = 0;
    while (stale < jobs_.size() && now - jobs_[stale].since >= kStall) ++stale;
    TakeSleepers(stale, wake);
    lock.unlock();
    for (Sleeper* sleeper : wake) sleeper->Wake();
    wake.clear();
    std::this_thread::sleep_for(kMonitorTick);
    lock.lock();
  }
}

bool WorkerPool::Spin(std::unique_lock<std::mutex>& lock) {
  const auto until = Clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0 && lock.try_lock()) {
        // Still counted as spinning while the lock is held, so that Post sees no gap.
        if (!jobs_.empty()) return true;
        lock.unlock();
      }
      CpuRelax();
    }
    if (Clock::now() >= until) {
      lock.lock();
      return !jobs_.empty();
    }
  }
}

bool WorkerPool::StartSpinning() {
  std::size_t now = spinning_.load();
  while (now < max_spinning_) {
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
      // spinning_ drops under the lock, where Post reads it: a Post that counted this spinner
      // finds its job taken here.
      spinning_.fetch_sub(1);
      locked = true;
    }
    if (!locked) lock.lock();
    while (jobs_.empty() && !stopping_) {
      // Whoever takes this worker off the list wakes it, exactly once.
      sleepers_.push_back(&me);
      lock.unlock();
      me.Wait();
      lock.lock();
    }
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front().job);
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    running_.fetch_add(1);
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the job counts as done
    last_done_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    running_.fetch_sub(1);
  }
}

}  // namespace web::detail
