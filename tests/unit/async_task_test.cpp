// The coroutine type and the loops it runs on: lazy start, values and errors through awaits,
// deep chains without stack growth, the hop to a blocking executor and back, and the ambient
// value that follows a task across its suspensions.

#include <async/ambient.h>
#include <async/blocking.h>
#include <async/loop.h>
#include <async/run_sync.h>
#include <async/started.h>
#include <async/task.h>
#include <errors/error.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

async::Task<int> Answer(bool* started) {
  *started = true;
  co_return 42;
}

async::Task<errors::Result<std::string>> MaybeText(bool fail) {
  if (fail) co_return errors::Fail(errors::Error::New("no text"));
  co_return std::string("text");
}

async::Task<int> Thrower() {
  throw std::runtime_error("boom");
  co_return 0;
}

async::Task<long> Depth(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await Depth(n - 1);
}

async::Task<void> Outer(bool* started, std::vector<std::string>* seen) {
  seen->push_back(std::to_string(co_await Answer(started)));
  auto ok = co_await MaybeText(false);
  seen->push_back(ok ? *ok : ok.error().Text());
  auto bad = co_await MaybeText(true);
  seen->push_back(bad ? *bad : bad.error().Text());
  try {
    (void)co_await Thrower();
  } catch (const std::runtime_error& e) {
    seen->push_back(e.what());
  }
}

// An executor with one thread of its own, standing for the worker pool.
class OneThread final : public async::Executor {
 public:
  OneThread() : thread_([this] { Run(); }) {}
  ~OneThread() override {
    Post({});
    thread_.join();
  }
  void Post(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_one();
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Run() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (!job) return;
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::thread thread_;
};

TEST(AsyncTask, StartsLazilyAndCarriesValuesErrorsAndExceptions) {
  async::LoopThread loop;
  bool started = false;
  std::vector<std::string> seen;
  auto task = Outer(&started, &seen);
  EXPECT_FALSE(started);
  async::BlockOn(loop.Get(), std::move(task));
  EXPECT_TRUE(started);
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "text", "no text", "boom"}));
  EXPECT_THROW(async::BlockOn(loop.Get(), Thrower()), std::runtime_error);

  bool never = false;
  { auto dropped = Answer(&never); }  // destroyed unstarted: its frame goes, nothing runs
  EXPECT_FALSE(never);
}

TEST(AsyncTask, DeepChainsOfAwaitsComplete) {
  // Symmetric transfer keeps the stack flat in optimised builds only (g++ -O0 makes no tail call).
  // This depth is well beyond any real chain.
  async::LoopThread loop;
  EXPECT_EQ(async::BlockOn(loop.Get(), Depth(5000)), 5000);
}

// Suspends and is never resumed: what a task waiting for an event loop looks like off one.
struct Forever {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> /*unused*/) const noexcept {}
  void await_resume() const noexcept {}
};

TEST(AsyncTask, RunSyncFinishesATaskInPlaceOrEndsTheProcess) {
  bool started = false;
  EXPECT_EQ(async::RunSync(Answer(&started)), 42);
  EXPECT_EQ(async::RunSync(MaybeText(true)).error().Text(), "no text");
  EXPECT_THROW(async::RunSync(Thrower()), std::runtime_error);
  // Outside a loop a blocking call runs in place, on this thread.
  const auto here = std::this_thread::get_id();
  auto hop = []() -> async::Task<std::thread::id> {
    co_return co_await async::Blocking([] { return std::this_thread::get_id(); });
  };
  EXPECT_EQ(async::RunSync(hop()), here);
  auto waits = []() -> async::Task<void> { co_await Forever{}; };
  EXPECT_DEATH(async::RunSync(waits()), "waits for an event loop");

  // On a loop too it runs as off one (blocking that loop meanwhile), and the loop is back after.
  OneThread pool;
  async::LoopThread loop(&pool);
  auto onLoop = [&]() -> async::Task<std::vector<bool>> {
    std::vector<bool> seen{async::CurrentLoop() != nullptr};
    auto inside = [&]() -> async::Task<bool> {
      const bool offLoop = async::CurrentLoop() == nullptr;
      const auto ranOn = co_await async::Blocking([] { return std::this_thread::get_id(); });
      co_return offLoop&& ranOn == std::this_thread::get_id();
    };
    seen.push_back(async::RunSync(inside()));
    seen.push_back(async::CurrentLoop() != nullptr);
    co_return seen;
  };
  EXPECT_EQ(async::BlockOn(loop.Get(), onLoop()), (std::vector<bool>{true, true, true}));
}

TEST(AsyncTask, BlockingWorkRunsOnTheExecutorAndTheTaskComesBackToItsLoop) {
  OneThread pool;
  async::LoopThread loop(&pool);
  auto hop = []() -> async::Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    ids.push_back(co_await async::Blocking([] { return std::this_thread::get_id(); }));
    ids.push_back(std::this_thread::get_id());
    try {
      co_await async::Blocking([] { throw std::logic_error("in the pool"); });
    } catch (const std::logic_error&) {
      ids.push_back(std::this_thread::get_id());
    }
    co_return ids;
  };
  auto ids = async::BlockOn(loop.Get(), hop());
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], pool.Id());
  EXPECT_NE(ids[0], pool.Id());
  EXPECT_EQ(ids[2], ids[0]);
  EXPECT_EQ(ids[3], ids[0]);
}

// A started call runs while its task goes on, and is awaited later: finished before the await
// or after it, its value or exception reaches the task on its loop; outside a loop it runs in place.
TEST(AsyncTask, AStartedCallRunsWhileItsTaskGoesOnAndIsAwaitedLater) {
  OneThread pool;
  async::LoopThread loop(&pool);
  auto run = []() -> async::Task<std::vector<bool>> {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Held until the task has gone on past its start: still running at the await, as a rule.
    async::Started<int> slow([released] {
      released.wait();
      return 7;
    });
    const std::thread::id loopThread = std::this_thread::get_id();
    release.set_value();
    const int seven = co_await slow;
    const bool backOnLoop = std::this_thread::get_id() == loopThread;
    auto quick = async::StartBlocking([] { return std::this_thread::get_id(); });
    co_await async::Blocking([] {});  // by now the quick call has ended: OneThread runs in order
    const bool ranElsewhere = co_await quick != loopThread;
    auto failing = async::StartBlocking([]() -> int { throw std::logic_error("in the pool"); });
    bool thrown = false;
    try {
      co_await failing;
    } catch (const std::logic_error&) {
      thrown = true;
    }
    co_return std::vector<bool>{seven == 7, backOnLoop, ranElsewhere, thrown};
  };
  EXPECT_EQ(async::BlockOn(loop.Get(), run()), (std::vector<bool>{true, true, true, true}));
  auto inPlace = async::StartBlocking([] { return std::this_thread::get_id(); });
  EXPECT_EQ(async::RunSync([&]() -> async::Task<std::thread::id> { co_return co_await inPlace; }()),
            std::this_thread::get_id());
}

// A thread per job, so that two blocking calls can wait at once.
class ThreadPerJob final : public async::Executor {
 public:
  ~ThreadPerJob() override {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  void Post(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

async::Task<std::string> Nested(std::string* inner) {
  {
    const async::AmbientScope scope("nested");
    co_await async::Blocking([] {});
    *inner = std::string(async::Ambient());
  }
  co_return std::string(async::Ambient());
}

// Two tasks on one loop, each in a scope of its own, interleaved at their suspensions: each sees
// its own value after every one (a Blocking hop, a nested task, a nested scope), the blocking
// call sees it, and the loop's thread holds none while they wait.
TEST(AsyncTask, TheAmbientValueFollowsItsTaskAcrossSuspensions) {
  ThreadPerJob pool;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
  {
    async::LoopThread loop(&pool);
    std::mutex mu;
    std::vector<std::string> seen[2];
    auto task = [&](int which, std::string name) -> async::Task<void> {
      const async::AmbientScope scope(name);
      std::vector<std::string> out{std::string(async::Ambient())};
      out.push_back(co_await async::Blocking([&] {
        ++waiting;
        open.wait();  // both tasks wait here at once
        return std::string(async::Ambient());
      }));
      out.emplace_back(async::Ambient());
      std::string inner;
      out.push_back(co_await Nested(&inner));
      out.push_back(inner);
      co_await async::Blocking([] {});
      out.emplace_back(async::Ambient());
      std::lock_guard lock(mu);
      seen[which] = std::move(out);
    };
    async::Spawn(loop.Get(), task(0, "a"), [&](std::exception_ptr) { ++finished; });
    async::Spawn(loop.Get(), task(1, "b"), [&](std::exception_ptr) { ++finished; });
    while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<std::string> probe;
    loop.Get().Post([&] { probe.set_value(std::string(async::Ambient())); });
    EXPECT_EQ(probe.get_future().get(), "") << "a waiting task's value stays with the task";
    gate.set_value();
    while (finished.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"a", "a", "a", "a", "nested", "a"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"b", "b", "b", "b", "nested", "b"}));

    // BlockOn carries the caller's value into the task it runs, and takes it out again.
    const async::AmbientScope caller("caller");
    auto read = []() -> async::Task<std::string> {
      co_await async::Blocking([] {});
      co_return std::string(async::Ambient());
    };
    EXPECT_EQ(async::BlockOn(loop.Get(), read()), "caller");
    std::promise<std::string> after;
    loop.Get().Post([&] { after.set_value(std::string(async::Ambient())); });
    EXPECT_EQ(after.get_future().get(), "");
  }
  EXPECT_EQ(async::Ambient(), "");
}

TEST(AsyncTask, LoopLocalsAreDestroyedOnTheLoopThread) {
  std::thread::id created;
  std::atomic<bool> destroyedHere{false};
  struct Local {
    Local(std::thread::id o, std::atomic<bool>* f) : owner(o), flag(f) {}
    std::thread::id owner;
    std::atomic<bool>* flag;
    ~Local() { flag->store(std::this_thread::get_id() == owner); }
  };
  {
    async::LoopThread loop;
    static const int kEy = 0;
    auto make = [&]() -> async::Task<void> {
      auto& l = async::CurrentLoop()->Local<Local>(
          &kEy, [&] { return std::make_shared<Local>(std::this_thread::get_id(), &destroyedHere); });
      created = l.owner;
      co_return;
    };
    async::BlockOn(loop.Get(), make());
    EXPECT_NE(created, std::this_thread::get_id());
  }
  EXPECT_TRUE(destroyedHere.load());
}

}  // namespace
