#pragma once

// Runs a blocking call off the event loop: `auto hash = co_await async::Blocking([&] { return
// Bcrypt(password); });` The call runs on the current loop's blocking executor while the loop
// serves others, and the task continues on its loop. Outside a loop, or on a loop without such an
// executor, the call runs in place. An exception thrown by the call is rethrown at the co_await.
// The task's Ambient() value goes along (see ambient.h).
//
// BlockingOn(executor, fn) is the same with an executor of the caller's choosing (a pool kept for
// one kind of call); off any loop the call still runs in place.

#include <async/ambient.h>
#include <async/loop.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace async {

namespace detail {

template <class F>
class BlockingAwaiter {
 public:
  using R = std::invoke_result_t<F&>;

  explicit BlockingAwaiter(F fn, Executor* executor = nullptr) : fn_(std::move(fn)), executor_(executor) {}

  bool await_ready() {
    loop_ = CurrentLoop();
    if (loop_ == nullptr) return true;
    if (executor_ == nullptr) executor_ = loop_->Blocking();
    return executor_ == nullptr;
  }
  void await_suspend(std::coroutine_handle<> awaiting) {
    carry_.Take();
    executor_->Post([this, awaiting] {
      {
        const AmbientScope scope(carry_.Saved());
        Call();
      }
      loop_->Post([this, awaiting] { carry_.Resume(awaiting); });
    });
  }
  R await_resume() {
    if (!called_) Call();
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  void Call() noexcept {
    called_ = true;
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  struct Empty {};
  F fn_;
  Executor* executor_;
  Loop* loop_ = nullptr;
  AmbientCarry carry_;
  bool called_ = false;
  std::exception_ptr failure_;
  std::conditional_t<std::is_void_v<R>, Empty, std::optional<R>> result_;
};

}  // namespace detail

template <class F>
auto Blocking(F&& fn) {
  // g++ 12 destroys a temporary closure in a co_await expression twice, so one that owns
  // something (a string, a shared_ptr captured by value) would be freed twice. Capture by
  // reference, or name the lambda and pass that.
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "async::Blocking: a temporary closure must not own its captures (g++ 12 destroys it twice)");
  return detail::BlockingAwaiter<std::remove_cvref_t<F>>(std::forward<F>(fn));
}

template <class F>
auto BlockingOn(Executor& executor, F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "async::BlockingOn: a temporary closure must not own its captures (g++ 12 destroys it twice)");
  return detail::BlockingAwaiter<std::remove_cvref_t<F>>(std::forward<F>(fn), &executor);
}

}  // namespace async
