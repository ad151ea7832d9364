// The pool as it lies, read at one instant by the store the setting chose
// (pool/pool_store.h): under the pool lock without changing an entry, or on
// a server as one consistent reading. The tool knows no engine's layout.
#pragma once

#include "pool/pool_store.h"

#include <cstdint>
#include <string>

using SnapshotEntry = ListedVariable;
using SnapshotStem = ListedStem;
using PoolSnapshot = PoolListing;
using SnapshotResult = ListResult;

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
using PoolTrouble = StoreTrouble;
PoolTrouble LastPoolTrouble(std::string *line);
