/*
 * Caps glibc's malloc arenas unless the environment already chose a limit.
 */
#include "MemoryArenas.h"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

void MemoryArenas::limit()
{
#ifdef __GLIBC__
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}
