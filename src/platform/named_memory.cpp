// Named shared memory (promises in named_memory.h): the public functions and
// the operations they make under the table's lock.
#include "platform/named_memory.h"

#include "platform/named_memory_internal.h"
#include "platform/names.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <cstdint>
#include <cstring>

namespace namedmem {

namespace {

// Checks the OS/2 name and gives its upper-case form and its /dev/shm path.
APIRET ResolveName(PCSZ name, char *upper, size_t upperSize, char *path, size_t pathSize) {
    const APIRET rc = UpperObjectName(name, kNamePrefix, upper, upperSize);
    if (rc != NO_ERROR) return rc;
    if (!ShmObjectPath(upper, path, pathSize)) return ERROR_FILENAME_EXCED_RANGE;
    return NO_ERROR;
}

bool MappedName(const char *upper, char *out) { return MapObjectName(upper, out, kNameMax); }

}  // namespace

// Removes a segment whose last reference went: its name, its holders and
// this process's mapping (unless the process is exiting). Its
// object is kept as a spare when that is safe, else unlinked.
void DestroySegment(uint32_t slot, bool unmapHere) {
    SegSlot &s = g_table->segs[slot];
    char path[512];
    uint32_t spare = 0;
    bool kept = false;
    if (SegmentPath(slot, path, sizeof path)) {
        kept = MayKeep(slot, unmapHere) && KeepAsSpare(path, s.mapLen, &spare);
        if (!kept) sys_unlink(path);
    }
    for (uint32_t i = s.holders; i;) {
        uint32_t next = HolderAt(i).next;
        FreeHolder(i);
        i = next;
    }
    g_table->hashes[slot] = 0;
    --g_table->h.liveSegments;
    ++g_table->h.epoch;
    if (unmapHere && g_local && g_local[slot].gen == s.gen) {
        if (kept) {   // MayKeep: this process alone maps it, and the mapping goes now
            KeepMapping(spare, reinterpret_cast<void *>(g_local[slot].addr), g_local[slot].len);
            g_local[slot] = LocalMap{};
        } else {
            UnmapLocal(slot);
        }
    } else if (g_local && g_local[slot].gen == s.gen) {
        g_local[slot] = LocalMap{};
    }
    s = SegSlot{};
}

namespace {

APIRET AllocLocked(PVOID *ppb, const char *mapped, const char *path, uint64_t cb, bool forGroup) {
    ReclaimEnded();
    if (FindSegment(mapped) >= 0) return ERROR_ALREADY_EXISTS;
    // The lowest free slot, so that the backed part of the table stays as
    // small as the most segments the session had at once.
    int slot = -1;
    const uint32_t backed = BackedSegs();
    for (uint32_t i = 0; i < backed; ++i)
        if (g_table->hashes[i] == 0) {
            slot = static_cast<int>(i);
            break;
        }
    if (slot < 0) {
        const APIRET rc = BackMoreSegs();
        if (rc != NO_ERROR) return rc;
        slot = static_cast<int>(backed);
    }
    // A segment of the group is the group's from its first instant: there is
    // no moment at which it lives only as long as its maker.
    const uint32_t holder = NewHolder(forGroup ? kGroupProc : static_cast<uint32_t>(g_myProc));
    if (!holder) return ERROR_NOT_ENOUGH_MEMORY;
    if (forGroup) g_table->procs[g_myProc].flags |= kHoldsGroup;
    const uint64_t mapLen = kPage + ((cb + kPage - 1) & ~(kPage - 1));
    // The segment is recorded, marked as in the making, before its object
    // exists: a process killed from here on leaves a record that the repair
    // of the table finds (named_memory_repair.cpp), never an unknown object.
    const uint64_t gen = g_table->h.nextGen++;
    SegSlot &s = g_table->segs[slot];
    s = SegSlot{};
    s.gen = gen;
    s.mapLen = mapLen;
    s.refs = 1;
    s.holders = holder;
    s.creating = 1;
    s.soleMapper = g_table->procs[g_myProc].token;
    std::strcpy(s.name, mapped);
    HolderAt(holder).refs = 1;
    HolderAt(holder).creator = 1;
    g_table->hashes[slot] = HashName(mapped);
    ++g_table->h.liveSegments;
    void *p = nullptr;
    APIRET rc = CreateObject(path, mapLen, &p);
    if (rc != NO_ERROR) {
        g_table->hashes[slot] = 0;
        --g_table->h.liveSegments;
        s = SegSlot{};
        FreeHolder(holder);
        return rc;
    }
    auto *hdr = static_cast<SegHeader *>(p);
    *hdr = SegHeader{kSegMagic, kSegFormat, static_cast<uint32_t>(slot), gen, mapLen};
    s.creating = 0;
    SetLocalMap(slot, LocalMap{gen, reinterpret_cast<uintptr_t>(p), mapLen, false});
    *ppb = static_cast<char *>(p) + kPage;
    return NO_ERROR;
}

APIRET GetLocked(PVOID *ppb, const char *mapped) {
    int slot = FindSegment(mapped);
    if (slot < 0) return ERROR_FILE_NOT_FOUND;
    const uint32_t u = static_cast<uint32_t>(slot);
    if (ReclaimHoldersOf(u)) return ERROR_FILE_NOT_FOUND;
    uint32_t holder = FindHolder(u, static_cast<uint32_t>(g_myProc));
    if (!holder) {
        holder = NewHolder(static_cast<uint32_t>(g_myProc));
        if (!holder) return ERROR_NOT_ENOUGH_MEMORY;
        HolderAt(holder).next = g_table->segs[u].holders;
        g_table->segs[u].holders = holder;
    }
    APIRET rc = MapSegment(u);
    if (rc != NO_ERROR) {
        if (HolderAt(holder).refs == 0) UnlinkHolder(u, holder, 0);
        return rc;
    }
    ++HolderAt(holder).refs;
    ++g_table->segs[u].refs;
    *ppb = LocalAddress(u);
    return NO_ERROR;
}

// A stale mapping at pb is gone already: the table lock's sweep took it.
APIRET FreeLocked(PVOID pb) {
    int slot = FindByAddress(pb);
    if (slot < 0) return ERROR_INVALID_ADDRESS;
    const uint32_t u = static_cast<uint32_t>(slot);
    uint32_t prev = 0;
    uint32_t holder = FindHolder(u, static_cast<uint32_t>(g_myProc), &prev);
    if (!holder || HolderAt(holder).refs <= 0) {
        // Not held here: give back the creator's reference, else the first.
        holder = 0;
        uint32_t p = 0;
        for (uint32_t i = g_table->segs[u].holders; i; p = i, i = HolderAt(i).next) {
            if (HolderAt(i).refs <= 0) continue;
            if (!holder || HolderAt(i).creator) {
                holder = i;
                prev = p;
            }
            if (HolderAt(i).creator) break;
        }
    }
    if (holder) {
        if (--HolderAt(holder).refs <= 0) UnlinkHolder(u, holder, prev);
    }
    if (--g_table->segs[u].refs <= 0) DestroySegment(u, true);
    return NO_ERROR;
}

}  // namespace

}  // namespace namedmem

using namespace namedmem;

bool NamedMemoryMapped(const void *pb) {
    ProcessLock lock;
    if (!g_local) return false;
    const uint64_t a = reinterpret_cast<uintptr_t>(pb);
    for (uint32_t i = 0; i < g_localHigh; ++i)
        if (g_local[i].gen != 0 && g_local[i].addr + kPage == a) return true;
    return false;
}

APIRET NamedMemoryAlloc(PVOID *ppb, PCSZ name, ULONG cb, ULONG flag) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    char upper[kNameMax], path[512], mapped[kNameMax];
    APIRET rc = ResolveName(name, upper, sizeof upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    if (!MappedName(upper, mapped)) return ERROR_FILENAME_EXCED_RANGE;
    if (cb == 0) return ERROR_INVALID_PARAMETER;
    if (static_cast<uint64_t>(cb) > MemoryLimit()) return ERROR_NOT_ENOUGH_MEMORY;
    TableLock table(true);
    if (table.rc() != NO_ERROR) {
        ReleaseShmFolder();   // made for a table that could not be had, perhaps
        return table.rc();
    }
    return AllocLocked(ppb, mapped, path, cb, (flag & OBJ_GROUP) != 0);
}

APIRET NamedMemoryGet(PVOID *ppb, PCSZ name, ULONG) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    char upper[kNameMax], path[512], mapped[kNameMax];
    APIRET rc = ResolveName(name, upper, sizeof upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    if (!MappedName(upper, mapped)) return ERROR_FILENAME_EXCED_RANGE;
    TableLock table(false);
    if (table.rc() != NO_ERROR) return table.rc();
    return GetLocked(ppb, mapped);
}

APIRET NamedMemoryFree(PVOID pb) {
    if (!NamedMemoryMapped(pb)) return ERROR_INVALID_ADDRESS;
    TableLock table(false);
    if (table.rc() == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_ADDRESS;
    if (table.rc() != NO_ERROR) return table.rc();
    return FreeLocked(pb);
}

APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ name, ULONG flag) { return NamedMemoryGet(ppb, name, flag); }

void NamedMemoryReclaim() {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return;
    ReclaimEnded();
    SweepStale(true);
    DropSpares();
}

long NamedMemoryOwnRefs(const void *pb) {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return -1;
    int slot = FindByAddress(pb);
    if (slot < 0) return -1;
    uint32_t h = FindHolder(static_cast<uint32_t>(slot), static_cast<uint32_t>(g_myProc));
    return h ? HolderAt(h).refs : 0;
}

long NamedMemoryTotalRefs(const void *pb) {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return -1;
    int slot = FindByAddress(pb);
    return slot >= 0 ? static_cast<long>(g_table->segs[slot].refs) : -1;
}
