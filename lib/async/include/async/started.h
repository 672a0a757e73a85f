#pragma once

// A blocking call started at once and awaited later, so that the task goes on meanwhile: it
// reads the next part of a result from the database, say, while the last part is being encoded.
//
//   auto encoded = async::StartBlocking([book, page = std::move(page)] { return book->Encode(page); });
//   auto next = co_await ReadPage();
//   std::string bytes = co_await encoded;
//
// The call runs on the current loop's blocking executor (in place outside a loop, or on a loop
// without one). It owns what it captures, since it may outlive the task that started it (a task
// destroyed while suspended, at shutdown). Each Started is awaited at most once. Unlike
// async::Blocking, the call does not see the task's Ambient() value.

#include <async/ambient.h>
#include <async/loop.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace async {

template <class R>
class Started {
 public:
  explicit Started(std::move_only_function<R()> fn) : state_(std::make_shared<State>()) {
    state_->loop = CurrentLoop();
    Executor* executor = state_->loop != nullptr ? state_->loop->Blocking() : nullptr;
    if (executor == nullptr) {
      state_->Run(fn);
      state_->done = true;
      return;
    }
    executor->Post([state = state_, fn = std::move(fn)]() mutable {
      state->Run(fn);
      std::coroutine_handle<> waiter;
      {
        const std::lock_guard lock(state->mu);
        state->done = true;
        waiter = state->waiter;
      }
      if (waiter) state->loop->Post([state] { state->carry.Resume(state->waiter); });
    });
  }

  bool await_ready() const {
    const std::lock_guard lock(state_->mu);
    return state_->done;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    state_->carry.Take();
    const std::lock_guard lock(state_->mu);
    if (state_->done) {
      // Finished in between: the task goes on at once, with its value back.
      detail::SwapAmbient(state_->carry.Saved());
      return false;
    }
    state_->waiter = h;
    return true;
  }
  R await_resume() {
    if (state_->failure) std::rethrow_exception(state_->failure);
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    std::coroutine_handle<> waiter;
    Loop* loop = nullptr;
    detail::AmbientCarry carry;
    std::optional<R> value;
    std::exception_ptr failure;

    void Run(std::move_only_function<R()>& fn) noexcept {
      try {
        value.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    }
  };
  std::shared_ptr<State> state_;
};

template <class F>
auto StartBlocking(F fn) {
  return Started<std::invoke_result_t<F&>>(std::move_only_function<std::invoke_result_t<F&>()>(std::move(fn)));
}

}  // namespace async
