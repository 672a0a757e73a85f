#include "worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace web::detail {

namespace {

// Below the io threads' priority (nice 0). A thread may lower its own priority without privilege;
// when even that is refused the worker runs as it is.
constexpr int kWorkerNice = 10;

void LowerPriority() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice); }

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      LowerPriority();
      Run();
    });
  }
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
    if (!sleepers_.empty()) {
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

void WorkerPool::Run() {
  Sleeper me;
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    lock.lock();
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
    running_.fetch_add(1);
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the job counts as done
    running_.fetch_sub(1);
  }
}

}  // namespace web::detail
