#pragma once

// How many malloc arenas the process may use.
//
// glibc gives each thread that allocates while the others hold the main arena an arena of its own
// (up to eight per core) and keeps the memory freed in it for that arena. The updater's worker
// threads each allocate in bursts once (reading a release index of 10,000 files, hashing, unpacking,
// Qt's TLS), so every such arena keeps a few MiB that no later allocation of the GUI thread can use:
// a run over https of 10,000 small files peaked at 70 MiB, 63 MiB with two arenas, and no run was
// slower for it.
class MemoryArenas
{
public:
    // The cap applied when the environment sets none.
    static constexpr int kMaxArenas = 2;

    // Caps the arenas at kMaxArenas unless MALLOC_ARENA_MAX is set (glibc has read it already, and
    // whoever set it wants it). Call before the first thread starts; does nothing without glibc.
    static void limit();
};
