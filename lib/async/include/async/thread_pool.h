#pragma once

// A fixed set of threads for one kind of blocking work, kept apart from the loop's blocking
// executor so that a slow peer of that kind cannot take the threads every other request needs:
//
//   async::ThreadPool calls(32);
//   auto reply = co_await async::BlockingOn(calls, [&] { return client.Do(request); });
//
// Jobs beyond the threads wait in order. The destructor runs the queued jobs, then joins.

#include <async/loop.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace async {

class ThreadPool final : public Executor {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Post(std::move_only_function<void()> job) override;

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace async
