#pragma once

// The threads that run request chains, so that io threads never wait on a handler.
//
// Waking a sleeping thread costs far more than a short request, so:
// - a worker that runs out of jobs spins for a moment before it sleeps;
// - while the pool is flowing (a job finished lately), Post wakes nobody: a worker about to finish
//   takes the job. Only when no worker finished for a while (all of them may be waiting on a
//   database), or the oldest queued job has waited a little already, does Post wake a sleeper;
// - a monitor thread wakes sleepers for jobs that waited too long anyway, so a job never waits
//   behind handlers that block.
// Under load the jobs thus pass from io threads to workers without a futex wake each.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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
  using Clock = std::chrono::steady_clock;

  // A sleeping thread, woken through a futex of its own: no shared condition variable whose
  // internal locks every waker and sleeper would contend for, and no std::binary_semaphore,
  // whose wait yields the processor a dozen times before it sleeps.
  struct Sleeper {
    std::atomic<int> woken{0};
    void Wait();
    void Wake();
  };

  struct Queued {
    std::move_only_function<void()> job;
    Clock::time_point since;
  };

  void Run();
  void Monitor();
  void Stop();
  // Spins until a job is queued or the spin time is over; returns with the lock held, true when
  // a job is queued.
  bool Spin(std::unique_lock<std::mutex>& lock);
  // Counts the caller as spinning unless enough workers spin already.
  bool StartSpinning();
  // Under the lock: whether a running worker will soon be free to take a queued job.
  bool Flowing(Clock::time_point now) const;
  // Under the lock: takes sleepers off the list, one for each of the first `jobs` queued jobs
  // that no spinner will take; the caller wakes them after unlocking.
  void TakeSleepers(std::size_t jobs, std::vector<Sleeper*>& out);

  mutable std::mutex mutex_;
  std::deque<Queued> jobs_;
  std::atomic<std::size_t> running_{0};
  std::vector<Sleeper*> sleepers_;  // most recently asleep last: woken first, still warm
  bool stopping_ = false;
  std::atomic<std::size_t> queued_{0};    // jobs_.size(), for the spinners to watch without the lock
  // Workers spinning for a job; raised without the lock, lowered only under it.
  std::atomic<std::size_t> spinning_{0};
  std::size_t max_spinning_ = 1;
  std::atomic<Clock::rep> last_done_{0};  // when a job last finished
  Sleeper monitor_wake_;
  bool monitor_parked_ = false;  // asleep until a Post wakes it
  std::vector<std::thread> threads_;
  std::thread monitor_;
};

}  // namespace web::detail
