/*
 * Caps the number of glibc malloc arenas, unless the environment already sets a limit.
 */
#include "host/MallocArenas.h"

#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qxhost {

int ChooseMallocArenaLimit(const char* mallocArenaMax, const char* glibcTunables) {
    if (mallocArenaMax != nullptr) return 0;
    if (glibcTunables != nullptr &&
        std::strstr(glibcTunables, "glibc.malloc.arena_max=") != nullptr)
        return 0;
    return kHostMallocArenas;
}

int BoundMallocArenas() {
#ifdef __GLIBC__
    const int limit =
        ChooseMallocArenaLimit(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
    // mallopt returns 1 on success, so a refused limit is reported as 0, like one the environment
    // settled.
    if (limit > 0 && mallopt(M_ARENA_MAX, limit) == 1) return limit;
#endif
    return 0;
}

}  // namespace qxhost
