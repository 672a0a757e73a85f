#pragma once

namespace cmd {

// Caps glibc's malloc at two arenas unless MALLOC_ARENA_MAX (or the glibc.malloc.arena_max
// tunable) says otherwise. Call before any thread exists.
void LimitMallocArenas();

}  // namespace cmd
