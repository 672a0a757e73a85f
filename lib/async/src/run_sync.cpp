#include <async/loop.h>
#include <async/run_sync.h>

#include <cstdio>
#include <cstdlib>

namespace async::detail {

void RunSyncSuspended() {
  std::fputs("async::RunSync: the task waits for an event loop; run it on one instead\n", stderr);
  std::abort();
}

void StartInPlace(Task<void> task, bool* finished, std::exception_ptr* failure) {
  StartHere(std::move(task), [finished, failure](std::exception_ptr e) {
    *failure = std::move(e);
    *finished = true;
  });
}

}  // namespace async::detail
