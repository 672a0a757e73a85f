#pragma once

// The threads that run request chains, so that io threads never wait on a handler.
//
// Waking a sleeping thread costs far more than a short request, so a worker that runs out of jobs
// spins for a moment before it sleeps, and Post wakes a sleeper only when the spinning workers
// cannot take all queued jobs. Under load the jobs thus pass from io threads to workers without
// a futex wake each.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace web::detail {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Joins the threads (see Abandon).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::move_only_function<void()> job);
  // Jobs queued or running.
  std::size_t Pending() const;
  // Lets the threads go without joining, for a process that leaves while a job still runs; the
  // pool object must then never be destroyed.
  void Abandon();

 private:
  // A sleeping worker, woken through its own semaphore: no shared condition variable whose
  // internal locks every waker and sleeper would contend for.
  struct Sleeper {
    std::binary_semaphore wake{0};
  };

  void Run();
  void Stop();
  // Spins until a job is queued or the spin time is over; returns with the lock held, true when
  // a job is queued.
  bool Spin(std::unique_lock<std::mutex>& lock);
  // Counts the caller as spinning unless enough workers spin already.
  bool StartSpinning();

  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::atomic<std::size_t> running_{0};
  std::vector<Sleeper*> sleepers_;  // most recently asleep last: woken first, still warm
  bool stopping_ = false;
  std::atomic<std::size_t> queued_{0};    // jobs_.size(), for the spinners to watch without the lock
  // Workers spinning for a job; raised without the lock, lowered only under it.
  std::atomic<std::size_t> spinning_{0};
  std::size_t maxSpinning_ = 1;
  std::vector<std::thread> threads_;
};

}  // namespace web::detail
