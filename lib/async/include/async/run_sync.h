#pragma once

// Runs a task to its end on the calling thread, for synchronous callers (start-up, tools, tests, a
// handler on a worker) of code written as tasks:
//
//   auto languages = async::RunSync(repo.GetActive());
//
// The task runs as it would off any loop, also when the caller is on one (which it then blocks):
// CurrentLoop() is null within it, so async::Blocking runs in place, sql::Database uses its
// blocking pool, and AsyncPool fails at once. A task that waits anyway (for a loop's I/O) is a
// programming error: the process ends with a message.

#include <async/task.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace async {

namespace detail {
[[noreturn]] void RunSyncSuspended();
void StartOffLoop(Task<void> task, bool* finished, std::exception_ptr* failure);
}  // namespace detail

template <class T>
T RunSync(Task<T> task) {
  bool finished = false;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    detail::StartOffLoop(std::move(task), &finished, &failure);
    if (!finished) detail::RunSyncSuspended();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    auto keep = [](Task<T> t, std::optional<T>* out) -> Task<void> { out->emplace(co_await std::move(t)); };
    detail::StartOffLoop(keep(std::move(task), &result), &finished, &failure);
    if (!finished) detail::RunSyncSuspended();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace async
