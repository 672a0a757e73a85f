#pragma once

// The threads for work that must block or burn the CPU (bcrypt, a blocking client), handed over
// through async::Blocking, so that io threads never wait on it. They run at a lower scheduling priority than the
// io threads: a flood of such work (log-ins hashing passwords) must not delay the requests that
// only wait for the database.

#include <async/loop.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace web::detail {

class WorkerPool final : public async::Executor {
 public:
  explicit WorkerPool(unsigned threads);
  // Joins the threads (see Abandon).
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::move_only_function<void()> job) override;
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

  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::atomic<std::size_t> running_{0};
  std::vector<Sleeper*> sleepers_;  // most recently asleep last: woken first, still warm
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web::detail
