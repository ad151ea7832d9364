// The pool as it lies, read under the pool lock without changing an entry,
// or, when KORVANE_POOL puts it on a server, as one consistent reading there.
// This is the one unit of the tool that knows the pool's segments and
// entries (pool_core.h, pool_layout.h); it only copies names, lengths and
// the first bytes of values, so that a change to those internals stays here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SnapshotEntry {          // one named entry of the scalar chain
    std::string name;
    uint64_t length = 0;        // the value's length
    std::string head;           // its first bytes
};

struct SnapshotStem {           // one stem segment
    std::string prefix;         // the stem's name with its period, from its first element
    uint64_t elements = 0;      // element entries in its chain
    std::vector<std::string> heads;   // the first elements' first bytes
};

struct PoolSnapshot {
    std::vector<SnapshotEntry> scalars;   // chain order
    std::vector<SnapshotStem> stems;      // chain order
    uint32_t scalarSegments = 0;
    uint32_t stemSegments = 0;
    uint64_t bytes = 0;                   // the segments' sizes together
    // A pool on a server (KORVANE_POOL): the server and the pool's key
    // prefix; it has no segments, and bytes counts the values.
    std::string server;
};

enum class SnapshotResult { Read, NoPool, Failed, Unreachable };

// headBytes: how many bytes of each value to copy; headElements: of how many
// elements per stem. Failed: problem says why (the lock, a segment, the
// setting, the server); Unreachable: the pool's server cannot be reached,
// and problem names it.
SnapshotResult ReadPoolSnapshot(size_t headBytes, size_t headElements, PoolSnapshot *out,
                                std::string *problem);

// Why the library's last pool call of this thread answered "2", when the
// pool is on a server: Unreachable or Failed with the line it traced (which
// names the server, never a secret); None when the server answered (there
// is no pool) or the pool is in shared memory.
enum class PoolTrouble { None, Unreachable, Failed };
PoolTrouble LastPoolTrouble(std::string *line);
