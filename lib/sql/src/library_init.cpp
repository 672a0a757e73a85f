#include "library_init.h"

#include <mysql.h>

#include <mutex>

namespace sql::detail {
namespace {

struct ThreadGuard {
  ThreadGuard() { mysql_thread_init(); }
  ~ThreadGuard() { mysql_thread_end(); }
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;
};

}  // namespace

void EnsureThreadReady() {
  // The library stays initialised until the process ends: connections may be closed by static
  // destructors, so mysql_library_end is never called.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  thread_local ThreadGuard guard;
  (void)guard;
}

}  // namespace sql::detail
