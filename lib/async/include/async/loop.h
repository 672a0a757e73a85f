#pragma once

// Where tasks run: event loops (one thread each) and executors for blocking work.
//
// An io thread runs one Loop. Code running on it finds it with CurrentLoop(); libraries keep
// per-loop state in its locals (lib/sql keeps a loop's connections there), so the hot path needs
// no lock. Work that must block (bcrypt, a blocking HTTP client) goes to the loop's blocking
// executor through async::Blocking and the task continues on its loop afterwards.

#include <async/ambient.h>
#include <async/task.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace async {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `fn` soon on one of the executor's threads; callable from any thread.
  virtual void Post(std::move_only_function<void()> fn) = 0;
};

class Loop : public Executor {
 public:
  ~Loop() override = default;

  // Where Blocking sends its work; null runs it in place (on the loop: only for tests and tools).
  Executor* Blocking() const { return blocking_; }

  // The loop's object under `key`, made by `make()` (a std::unique_ptr<T> or std::shared_ptr<T>)
  // on first use. Only on the loop's own thread. Locals are destroyed in reverse order of
  // creation on that thread when the loop ends, while its I/O objects still exist.
  template <class T, class Make>
  T& Local(const void* key, Make&& make) {
    for (auto& [k, v] : locals_) {
      if (k == key) return *static_cast<T*>(v.get());
    }
    std::shared_ptr<T> made = std::forward<Make>(make)();
    T& out = *made;
    locals_.emplace_back(key, std::move(made));
    return out;
  }

 protected:
  explicit Loop(Executor* blocking) : blocking_(blocking) {}
  void ClearLocals() {
    while (!locals_.empty()) locals_.pop_back();
  }

 private:
  Executor* blocking_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> locals_;
};

// The loop the calling thread runs, or null.
Loop* CurrentLoop();

// Starts `task` on the calling thread now; `done` (optional) runs when it ends, with the
// exception that escaped it, if any. An escaping exception without `done` is dropped.
void StartHere(Task<void> task, std::move_only_function<void(std::exception_ptr)> done = {});

// Starts `task` on `loop`'s thread.
void Spawn(Loop& loop, Task<void> task, std::move_only_function<void(std::exception_ptr)> done = {});

// Runs `task` on `loop` and waits for its result on the calling thread, which must not be that
// loop's thread. For tests, and for synchronous code that needs an asynchronous piece. The task
// runs with the caller's Ambient().
template <class T>
T BlockOn(Loop& loop, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  // The caller waits meanwhile, so the task carries on the caller's work and its Ambient().
  auto run = [](Task<T> t, std::promise<T>* p, std::string_view ambient) -> Task<void> {
    const AmbientScope scope(ambient);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  Spawn(loop, run(std::move(task), &promise, Ambient()));
  return future.get();
}

// A thread running a loop of its own, for tests, tools and App::Dispatch. The destructor lets
// the loop run out of work (every task it runs must be able to finish), then joins.
class LoopThread {
 public:
  explicit LoopThread(Executor* blocking = nullptr);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  Loop& Get();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace async
