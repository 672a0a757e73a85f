#include "cmd/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace cmd {

// glibc gives threads their own arenas, up to eight per core. The server runs an io thread per
// core and four workers per core, so under a mixed load each of some eighty arenas grows to its
// own high-water mark and keeps its free memory: the RSS climbs for many minutes while the live
// heap stays near 10 MB. With two, bench/soak's RSS after its first minute stays within 10% of
// its last value; small blocks come from each thread's cache anyway.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos) {
    return;
  }
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace cmd
