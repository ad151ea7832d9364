// Named shared memory (promises in named_memory.h): the creator of a
// segment, renaming, destroying outright, listing by name, and mapping a
// segment without taking a reference.
#include "platform/named_memory.h"

#include "platform/named_memory_internal.h"
#include "platform/names.h"
#include "platform/syscalls.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <string>
#include <unordered_map>

namespace namedmem {

namespace {

// The creator's holder record of a slot, or 0.
uint32_t CreatorHolder(uint32_t slot, uint32_t *prev) {
    uint32_t p = 0;
    for (uint32_t i = g_table->segs[slot].holders; i; p = i, i = HolderAt(i).next) {
        if (HolderAt(i).creator && HolderAt(i).refs > 0) {
            if (prev) *prev = p;
            return i;
        }
    }
    return 0;
}

// This process's cache of name -> slot for mappings made without a reference.
// A name this process mapped: its slot, the slot's generation then, and the
// name as the table writes it. Generations start again with a new table
// (after the session's last segment went), and a rename keeps the slot's
// generation: so a hit also needs the slot to carry the same name.
struct Cached {
    uint32_t slot;
    uint64_t gen;
    std::string mapped;
};
// Looked up by the caller's name as it is, without making a string of it.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameCache = std::unordered_map<std::string, Cached, NameHash, std::equal_to<>>;
NameCache *g_cache = nullptr;

// A child of fork starts with an empty cache (it is told by the fork, not
// by asking for the pid at every lookup).
NameCache &Cache() {
    if (!g_cache) {
        g_cache = new NameCache;
        pthread_atfork(nullptr, nullptr, [] { g_cache->clear(); });
    }
    return *g_cache;
}

}  // namespace

}  // namespace namedmem

using namespace namedmem;

pid_t NamedMemoryCreatorPid(const void *pb) {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return 0;
    const int slot = FindByAddress(pb);
    if (slot < 0) return 0;
    const uint32_t c = CreatorHolder(static_cast<uint32_t>(slot), nullptr);
    return c ? g_table->procs[HolderAt(c).proc].pid : 0;
}

APIRET NamedMemoryDestroy(PVOID pb) {
    if (!NamedMemoryMapped(pb)) return ERROR_INVALID_ADDRESS;
    TableLock table(false);
    if (table.rc() != NO_ERROR)
        return table.rc() == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_ADDRESS : table.rc();
    const int slot = FindByAddress(pb);
    if (slot < 0) return ERROR_INVALID_ADDRESS;
    DestroySegment(static_cast<uint32_t>(slot), true);
    return NO_ERROR;
}

size_t NamedMemoryList(PCSZ prefix, void (*each)(const char *rest, void *pb, void *ctx), void *ctx) {
    char mapped[kNameMax];
    if (!prefix || !MapObjectName(prefix, mapped, sizeof mapped)) return 0;
    UpperCaseName(mapped);
    const size_t n = std::strlen(mapped);
    TableLock table(false);
    if (table.rc() != NO_ERROR) return 0;
    ReclaimEnded();
    size_t found = 0;
    for (uint32_t i = 0, backed = BackedSegs(); i < backed; ++i) {
        if (g_table->hashes[i] == 0 || std::strncmp(g_table->segs[i].name, mapped, n) != 0) continue;
        ++found;
        // Mapped here (without a reference), so that its address means
        // something to the caller; null when it cannot be mapped.
        if (each) each(g_table->segs[i].name + n, MapSegment(i) == NO_ERROR ? LocalAddress(i) : nullptr, ctx);
    }
    return found;
}

APIRET NamedMemoryMap(PVOID *ppb, PCSZ name) {
    if (!ppb || !name) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    TableLock table;   // the mutex only, for the cache; the table lock below
    auto &cache = Cache();
    // The fast way: this process mapped the segment before, and the table
    // says the slot still holds the same segment (its generation).
    if (g_table && g_local) {
        auto it = cache.find(std::string_view(name));
        if (it != cache.end()) {
            // A slot this process maps lies below the table's mark (a new
            // table unmaps every mapping of the old one, and a mark never
            // shrinks); checked all the same before the slot is read.
            const uint32_t slot = it->second.slot;
            const bool mine = g_local[slot].gen == it->second.gen && slot < BackedSegs();
            const uint64_t gen = mine ? __atomic_load_n(&g_table->segs[slot].gen, __ATOMIC_ACQUIRE) : 0;
            if (mine && gen == it->second.gen && g_table->hashes[slot] != 0 &&
                std::strcmp(it->second.mapped.c_str(), g_table->segs[slot].name) == 0) {
                *ppb = LocalAddress(slot);
                return NO_ERROR;
            }
            cache.erase(it);
        }
    }
    char upper[kNameMax], mapped[kNameMax];
    APIRET rc = UpperObjectName(name, kNamePrefix, upper, sizeof upper);
    if (rc != NO_ERROR) return rc;
    if (!MapObjectName(upper, mapped, sizeof mapped)) return ERROR_FILENAME_EXCED_RANGE;
    rc = table.Lock(false);
    if (rc != NO_ERROR) return rc;
    const int slot = FindSegment(mapped);
    if (slot < 0) return ERROR_FILE_NOT_FOUND;
    const uint32_t u = static_cast<uint32_t>(slot);
    rc = MapSegment(u);
    if (rc == NO_ERROR) {
        *ppb = LocalAddress(u);
        cache[name] = Cached{u, g_table->segs[u].gen, mapped};
    }
    return rc;
}

APIRET NamedMemoryRename(PVOID pb, PCSZ newName) {
    char upper[kNameMax], mapped[kNameMax], path[512], from[512];
    APIRET rc = UpperObjectName(newName, kNamePrefix, upper, sizeof upper);
    if (rc != NO_ERROR) return rc;
    if (!MapObjectName(upper, mapped, sizeof mapped) || !ShmObjectPath(upper, path, sizeof path))
        return ERROR_FILENAME_EXCED_RANGE;
    TableLock table(false);
    rc = table.rc();
    if (rc != NO_ERROR) return rc == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_ADDRESS : rc;
    const int slot = FindByAddress(pb);
    if (slot < 0) rc = ERROR_INVALID_ADDRESS;
    else if (FindSegment(mapped) >= 0) rc = ERROR_ALREADY_EXISTS;
    else if (!SegmentPath(static_cast<uint32_t>(slot), from, sizeof from)) rc = ERROR_FILENAME_EXCED_RANGE;
    else if (sys_rename(from, path) != 0) rc = ERROR_ACCESS_DENIED;
    else {
        SegSlot &s = g_table->segs[slot];
        std::strcpy(s.name, mapped);
        g_table->hashes[slot] = HashName(mapped);
        ++g_table->h.epoch;   // cached names of other processes must be checked again
    }
    return rc;
}
