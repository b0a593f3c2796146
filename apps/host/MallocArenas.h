// qxmp-host bounds glibc's malloc arenas. glibc gives a thread that finds the arenas busy an
// arena of its own, up to eight per core, and keeps the pages each arena has touched: a host
// whose sessions come and go (two threads each) ends up resting on dozens of half-empty
// arenas, its resident size rising with every new one. A few arenas serve the host's
// threads as well (most small blocks come from each thread's own cache, not an arena).
//
// The environment wins: MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES,
// keeps the host's hands off (MALLOC_ARENA_MAX=0 or a large value restores glibc's
// default). Does nothing where the C library is not glibc.
#pragma once

namespace qxhost {

// The arena limit qxmp-host sets when the environment names none.
constexpr int kHostMallocArenas = 2;

// The limit to set for the given environment values (each may be null): kHostMallocArenas,
// or 0 when the environment already sets one.
int ChooseMallocArenaLimit(const char* mallocArenaMax, const char* glibcTunables);

// Applies ChooseMallocArenaLimit to this process's environment; call first thing in main,
// before any thread exists. Returns the limit set (0: none).
int BoundMallocArenas();

}  // namespace qxhost
