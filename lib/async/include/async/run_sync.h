#pragma once

// Runs a task to its end on the calling thread, for synchronous callers (start-up, tools, tests, a
// handler on a worker) of code written as tasks:
//
//   auto languages = async::RunSync(repo.GetActive());
//
// The task must finish without waiting for an event loop. Outside a loop it does when all it
// awaits are other tasks, async::Blocking (which then runs in place) and lib/sql's awaitable
// calls (a blocking Queryer behind sql::QueryerAsAsync runs in place; AsyncPool fails at once).
// A task that would wait anyway is a programming error: the process ends with a message.

#include <async/task.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace async {

namespace detail {
[[noreturn]] void RunSyncSuspended();
void StartInPlace(Task<void> task, bool* finished, std::exception_ptr* failure);
}  // namespace detail

template <class T>
T RunSync(Task<T> task) {
  bool finished = false;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    detail::StartInPlace(std::move(task), &finished, &failure);
    if (!finished) detail::RunSyncSuspended();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    auto keep = [](Task<T> t, std::optional<T>* out) -> Task<void> { out->emplace(co_await std::move(t)); };
    detail::StartInPlace(keep(std::move(task), &result), &finished, &failure);
    if (!finished) detail::RunSyncSuspended();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace async
