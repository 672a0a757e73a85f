/*
 * Starts tasks from ordinary code and tells them which loop they run on. Two thread-local pointers
 * hold that answer: LoopScope sets them, StartOffLoop clears them for one call, and CurrentLoop
 * and CurrentIoContext read them. Tasks start through RunDetached, at once on the calling thread
 * or, for Spawn, when the loop runs the posted job.
 */
#include <async/asio_loop.h>
#include <async/loop.h>
#include <async/run_sync.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <thread>
#include <utility>

namespace async {

namespace {

thread_local Loop* currentLoop = nullptr;
thread_local AsioLoop* currentAsioLoop = nullptr;

// A coroutine that owns itself: its frame goes when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

// Runs at the call up to the first suspension, then wherever the task is resumed. The parameters
// live in this frame, so the task's own frame still exists while done runs.
Detached RunDetached(Task<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (done) done(failure);
}

}  // namespace

namespace detail {

void StartOffLoop(Task<void> task, bool* finished, std::exception_ptr* failure) {
  // Either pointer left set would tell the task it is on a loop. Both are put back once the task
  // ends or first suspends.
  Loop* const loop = std::exchange(currentLoop, nullptr);
  AsioLoop* const asioLoop = std::exchange(currentAsioLoop, nullptr);
  RunDetached(std::move(task), [finished, failure](std::exception_ptr e) {
    *failure = std::move(e);
    *finished = true;
  });
  currentLoop = loop;
  currentAsioLoop = asioLoop;
}

}  // namespace detail

Loop* CurrentLoop() { return currentLoop; }

boost::asio::io_context* CurrentIoContext() {
  return currentAsioLoop != nullptr ? &currentAsioLoop->Context() : nullptr;
}

void StartHere(Task<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  RunDetached(std::move(task), std::move(done));
}

void Spawn(Loop& loop, Task<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  loop.Post(
      [task = std::move(task), done = std::move(done)]() mutable { RunDetached(std::move(task), std::move(done)); });
}

// Asio wakes the loop's thread after it has let go of its queue's lock, so the loop may already
// have run fn, and its owner may be tearing it down, while the thread that posted is still inside
// post, signalling the io_context's condition variable.
void AsioLoop::Post(std::move_only_function<void()> fn) {
  // Counted before the post, so the destructor cannot see zero while this call is still using io_.
  posting_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(io_, std::move(fn));
  posting_.fetch_sub(1, std::memory_order_release);
}

AsioLoop::~AsioLoop() {
  while (posting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

LoopScope::LoopScope(AsioLoop& loop) : loop_(loop), previous_(currentLoop) {
  currentLoop = &loop;
  currentAsioLoop = &loop;
}

LoopScope::~LoopScope() {
  loop_.ClearLocals();
  currentLoop = previous_;
  // Null when there was no outer loop or it is of another kind.
  currentAsioLoop = dynamic_cast<AsioLoop*>(previous_);
}

struct LoopThread::Impl {
  explicit Impl(Executor* blocking) : loop(io, blocking), guard(boost::asio::make_work_guard(io)) {
    thread = std::thread([this] {
      LoopScope scope(loop);
      io.run();
    });
  }
  ~Impl() {
    // Without the guard, run() returns once the work still queued is done, and join waits for
    // that.
    guard.reset();
    thread.join();
  }
  // Members go in reverse order, so the loop's destructor waits for late posters while io still
  // exists.
  boost::asio::io_context io{1};
  AsioLoop loop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
};

LoopThread::LoopThread(Executor* blocking) : impl_(std::make_unique<Impl>(blocking)) {}
LoopThread::~LoopThread() = default;
Loop& LoopThread::Get() { return impl_->loop; }

}  // namespace async
