/*
 * Ends the process with a message when RunSync finds its task unfinished.
 */
#include <async/run_sync.h>

#include <cstdio>
#include <cstdlib>

namespace async::detail {

void RunSyncSuspended() {
  std::fputs("async::RunSync: the task waits for an event loop; run it on one instead\n", stderr);
  std::abort();
}

}  // namespace async::detail
