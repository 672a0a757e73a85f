#pragma once

// A coroutine that produces one value: `async::Task<T>`.
//
//   async::Task<errors::Result<int>> Count(sql::AsyncPool& db) {
//     auto row = co_await db.QueryRow("SELECT COUNT(*) FROM t");
//     if (!row) co_return errors::Fail(row.error());
//     co_return row->Get<int>(0);
//   }
//
// A task starts only when it is awaited (or handed to async::Spawn / async::BlockOn), runs on the
// thread that resumes it, and resumes its awaiter directly when it ends (symmetric transfer, so a
// long chain of awaits needs no stack). An exception thrown inside reaches the awaiter at its
// co_await. A task is awaited at most once; destroying one that never ran destroys its frame.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace async {

template <class T = void>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
    auto next = done.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase {
  std::variant<std::monostate, T, std::exception_ptr> result;

  Task<T> get_return_object() noexcept;
  // Emplacing an exception_ptr cannot throw: the variant's other members are not constructed.
  void unhandled_exception() noexcept {  // NOLINT(bugprone-exception-escape)
    result.template emplace<2>(std::current_exception());
  }
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& value) {
    result.template emplace<1>(std::forward<U>(value));
  }
  T Take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct Promise<void> : PromiseBase {
  std::exception_ptr failure;

  Task<void> get_return_object() noexcept;
  void unhandled_exception() noexcept { failure = std::current_exception(); }
  void return_void() noexcept {}
  void Take() {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool Valid() const noexcept { return static_cast<bool>(h_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() const noexcept { return !h || h.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() { return h.promise().Take(); }
    };
    return Awaiter{h_};
  }
  // Awaiting a named task (`co_await task;`) is the same as awaiting the temporary.
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

  // For the runners in this library: the frame, released from this object.
  std::coroutine_handle<promise_type> Release() noexcept { return std::exchange(h_, {}); }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace async
