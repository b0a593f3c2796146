/*
 * Feeds ChooseMallocArenaLimit pairs of environment values, null standing for unset, and checks
 * that it returns kHostMallocArenas unless either value already sets an arena limit, when it
 * returns 0.
 */
#include <gtest/gtest.h>

#include "host/MallocArenas.h"

namespace {

TEST(MallocArenas, TheEnvironmentsOwnLimitWins) {
    struct Case {
        const char* arenaMax;
        const char* tunables;
        int expected;
    };
    // An arenaMax that is set but empty still counts as the environment's choice.
    const Case cases[] = {
        {nullptr, nullptr, qxhost::kHostMallocArenas},
        {"8", nullptr, 0},
        {"0", nullptr, 0},  // glibc's default, asked for explicitly
        {"", nullptr, 0},
        {nullptr, "glibc.malloc.arena_max=16", 0},
        {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1", 0},
        {nullptr, "glibc.malloc.tcache_count=0", qxhost::kHostMallocArenas},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qxhost::ChooseMallocArenaLimit(c.arenaMax, c.tunables), c.expected)
            << (c.arenaMax ? c.arenaMax : "(unset)") << " / "
            << (c.tunables ? c.tunables : "(unset)");
    }
}

}  // namespace
