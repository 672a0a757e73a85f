// A pool of threads kept for one kind of blocking call: BlockingOn runs the call there, never on
// the loop's own blocking executor, and the task comes back to its loop; calls up to the pool's
// size wait at once; the pool finishes what was queued before it goes.

#include <async/blocking.h>
#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <async/thread_pool.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

// The loop's blocking executor, which BlockingOn must leave alone.
class Refusing final : public async::Executor {
 public:
  void Post(std::move_only_function<void()> /*fn*/) override { ADD_FAILURE() << "posted to the loop's executor"; }
};

TEST(AsyncThreadPool, CallsRunOnThePoolAndTheTaskComesBackToItsLoop) {
  Refusing workers;
  async::ThreadPool pool(2);
  async::LoopThread loop(&workers);
  auto hop = [&]() -> async::Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    ids.push_back(co_await async::BlockingOn(pool, [] { return std::this_thread::get_id(); }));
    ids.push_back(std::this_thread::get_id());
    co_return ids;
  };
  const auto ids = async::BlockOn(loop.Get(), hop());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
  // Off any loop the call runs in place, as Blocking does.
  const auto here = std::this_thread::get_id();
  auto inPlace = [&]() -> async::Task<std::thread::id> {
    co_return co_await async::BlockingOn(pool, [] { return std::this_thread::get_id(); });
  };
  EXPECT_EQ(async::RunSync(inPlace()), here);
}

TEST(AsyncThreadPool, AsManyCallsWaitAtOnceAsThereAreThreadsAndQueuedOnesStillRun) {
  constexpr unsigned kThreads = 4;
  std::latch together(kThreads);
  std::atomic<int> ran{0};
  {
    async::ThreadPool pool(kThreads);
    // Each of the first calls waits until all of them run at once: a pool with fewer threads
    // would never get past the latch.
    for (unsigned i = 0; i < kThreads; ++i) {
      pool.Post([&] {
        together.arrive_and_wait();
        ++ran;
      });
    }
    for (int i = 0; i < 20; ++i) pool.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran, static_cast<int>(kThreads) + 20);
}

}  // namespace
