#pragma once

// The threads that run request chains, so that io threads never wait on a handler.

#include <condition_variable>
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
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web::detail
