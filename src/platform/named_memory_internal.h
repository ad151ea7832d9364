// The insides of named shared memory, shared by its units (promises in
// named_memory.h).
//
// One table per session, a /dev/shm object mapped by every process that uses
// this unit, holds every live segment (name, size, generation, references per
// process) and the processes that use it; no address, since each process maps
// a segment wherever its kernel puts it and keeps that address in its own
// record of mappings (g_local). It is guarded by flock on each process's own descriptor (released
// by the kernel when a holder dies) and, within a process, by a mutex. Each
// registered process also holds a one-byte record lock at offset = pid in the
// same file; a process whose byte is unlocked has ended. Record locks and
// flock do not interact on Linux, and the process keeps exactly one
// descriptor of the table open, so closing another one never drops its
// record lock by accident.
//
// A segment object is one header page (magic, format, generation, size)
// followed by the caller's memory; the caller's address is the page after
// the header in this process's mapping. The table also records up to kMaxSpares objects of destroyed
// segments, kept for reuse under spare names.
//
// Crash consistency. A process may die at any instant, also inside the
// table's lock; the kernel then drops its flock and the table stays as that
// instant left it.
// - A process registers once: it finds itself in the table afterwards
//   without the lock (NamedMemoryHoldsGroup: its slot holds its pid, the
//   group flag, and the table is not retired), and `retired` is set under
//   the lock before the table file is removed, so a process still mapping
//   a removed table knows it without a system call.
// - Invariant (true whenever no process is inside the lock): every slot with
//   a hash is a live segment whose object exists under its name with the
//   slot's header; its references are the sum of its holders' (the group's
//   record, proc kGroupProc, among them); each holder is on exactly one live
//   list or on the free list; the group's records exist only while some
//   registered process has kHoldsGroup, or until the next reclaim after the
//   last such process ended; liveSegments counts the
//   live slots; each spare record names an existing object; no segment or
//   spare object of the session exists that no record names; every slot
//   and holder in use lies below its array's mark (segsBacked,
//   holdersBacked), nothing beyond a mark is touched, and the marks only
//   grow while the table lives.
// - A process's own record of a mapping (g_local[slot]) names the slot's
//   generation when it was mapped; one whose slot no longer holds that
//   generation is stale and is unmapped at the process's next locked call
//   (the table's epoch tells that some segment went). A stale mapping
//   blocks nothing: no address is shared.
// - A mark is raised only after the pages under it were backed
//   (posix_fallocate), by one store, so a kill between the two leaves
//   backed pages that no mark covers yet, never a mark over a hole. Reading
//   a hole of a tmpfs allocates a page as writing does, and in a full one
//   that is SIGBUS: so no loop goes past a mark, also in the repair.
// - Every locked stretch writes TableHeader::busy first and clears it last.
//   The next holder that finds it set knows the previous one died inside and
//   runs RepairTable before anything else, which restores the invariant
//   from the facts each step writes before it relies on them
//   (named_memory_repair.cpp says how), in time bounded by the table's size.
// - Objects are never unknown: a new segment's slot is recorded, marked
//   `creating`, before its object exists, and the object is made unnamed and
//   named only when it is sized, reserved and mapped (shm_objects.h), so a
//   kill leaves either nothing or a record that the repair resolves. A
//   rename or a spare's rename that dies halfway leaves an object that the
//   repair finds by its header or removes.
// - The table itself is made in place under the lock with its magic number
//   written last: a table without it was left by a maker that died, and the
//   next process makes it again (emptied by truncation, and its magic read
//   with pread, so a hole is never touched). A new table removes every segment and
//   spare object of the session, which by then no live segment can own.
//
// Locks. The rules for the whole library are numbered in
// docs/architecture.md ("Lock rules"); 1 (the pool lock), 4 (the leaves) and
// 5 (the order) stand there alone. Named memory's own:
//  2. The table lock (flock on this process's one descriptor of the table)
//     guards all of Table: slots, holders, process slots and their flags,
//     spares, epoch and generations; and the making, naming,
//     renaming and removal of segment and spare objects. It is held only
//     inside one call of this unit, never across a call out of it.
//  3. The process mutex (g_mutex) guards this process's view of the table:
//     g_table, the descriptor, g_myProc, g_local, the name cache and the
//     kept mapping of a spare. Every public function of this unit takes it
//     first, then the table lock, through one TableLock for the whole call,
//     which gives both back in the other order on every way out. Only the
//     exit handler (GiveBackAtExit) pairs ProcessLock with the file's flock
//     itself, since it must not open or register.
//  6. Unlocked reads: NamedMemoryMap answers a name this process mapped
//     before from its cache, checking the slot's generation (an acquire
//     load) and name without the table lock, and NamedMemoryHoldsGroup
//     reads this process's slot and the table's `retired` word. That is
//     safe because only a holder of the pool lock destroys or renames a
//     pool segment, a group whose holders all ended is reclaimed only by a
//     process that is not in it, that is, never under a live caller, and
//     `retired` is set before the table file is removed.
#pragma once

#include "platform/named_memory.h"
#include "platform/os2.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/stat.h>

namespace namedmem {

constexpr uint64_t kTableMagic = 0x314254474553564bull;   // "KVSEGTB1"
constexpr uint64_t kSegMagic = 0x31474553454d564bull;     // "KVMESEG1"
constexpr uint32_t kTableFormat = 6;
constexpr uint32_t kSegFormat = 1;

constexpr uint64_t kPage = 4096;

constexpr uint32_t kMaxSegments = kNamedMemoryMaxSegments;
constexpr uint32_t kMaxHolders = 16384;
constexpr uint32_t kMaxProcesses = 1024;
// The holder record of this process index stands for the pool's holders
// together (named_memory_group.cpp): procs[kGroupProc] is never a process.
constexpr uint32_t kGroupProc = kMaxProcesses;
// ProcSlot::flags: the process holds the group's segments.
constexpr uint32_t kHoldsGroup = 1;
constexpr size_t kNameMax = 128;
constexpr char kNamePrefix[] = "\\SHAREMEM\\";   // every name begins with it, in any case
// Objects of destroyed segments kept for reuse: at most this many, this many
// bytes together, and never more than 1/16 of the machine's memory.
constexpr uint32_t kMaxSpares = 4;
constexpr uint64_t kSpareBytesMax = 256ull << 20;

struct TableHeader {
    uint64_t magic;
    uint32_t format;
    uint32_t layoutSize;     // sizeof the whole table, checked with the format
    uint64_t epoch;          // changes whenever a segment is destroyed
    uint64_t nextGen;        // a segment's generation names it for the table's life
    uint32_t liveSegments;
    uint32_t holderFree;     // 1-based head of the free holder list, 0 = none
    uint32_t holderHigh;     // holders ever used
    uint64_t busy;           // pid of the process inside the table's lock, 0 = none
    // How many entries of segs and holders are backed (fallocate'd):
    // nothing beyond them is ever read or written, and they only grow while
    // the table lives (BackedSegs, BackedHolders).
    uint32_t segsBacked;
    uint32_t holdersBacked;
    // Set, under the lock, just before the table file is removed: a process
    // that still maps it knows without a system call that it is no longer
    // the session's table (NamedMemoryJoinGroup's fast way).
    uint32_t retired;
};

struct ProcSlot {
    int32_t pid;             // 0 = free
    uint32_t flags;          // kHoldsGroup
    uint64_t token;          // tells a process from an earlier one with its pid
};

struct Holder {
    uint32_t next;           // 1-based, 0 = end
    uint32_t proc;           // index into procs
    int32_t refs;
    uint32_t creator;
};

struct SegSlot {
    uint64_t gen;
    uint64_t mapLen;         // bytes of the object and of each mapping
    int64_t refs;            // all references together
    uint32_t holders;        // 1-based list head
    uint32_t creating;       // 1 while its creator makes the object (repair drops it)
    uint64_t soleMapper;     // token of the one process that ever mapped it, 0 = several
    char name[kNameMax];     // mapped name ("SHAREMEM.VARSMEM.000")
};

// A spare object: /dev/shm name SparePath(index), fully backed, `size` bytes.
struct Spare {
    uint64_t size;           // 0 = none
    uint64_t seq;            // order of keeping: the lowest is the oldest
};

// The file has the whole table's size from the start, so offsets and
// addresses never change, but only its prefix up to segs is backed when it
// is made (about 48 KB); each array after it is backed a step at a time as
// its entries are handed out, lowest first, so a session that has a few
// segments holds a few pages of /dev/shm, not the whole table.
struct Table {
    TableHeader h;
    uint64_t spareSeq;
    Spare spares[kMaxSpares];
    ProcSlot procs[kMaxProcesses + 1];   // the last: kGroupProc, always empty
    uint32_t hashes[kMaxSegments];   // 0 = free slot; always 0 from segsBacked on
    SegSlot segs[kMaxSegments];
    Holder holders[kMaxHolders];
};

// Backing grows by about this many bytes of an array at a time.
constexpr size_t kTableStep = 16 * 1024;
constexpr uint32_t kSegsStep = kTableStep / sizeof(SegSlot);
constexpr uint32_t kHoldersStep = kTableStep / sizeof(Holder);
// Backed from the start: header, spares, process slots and hashes.
constexpr size_t kTablePrefix = offsetof(Table, segs);

struct SegHeader {   // first bytes of every segment object
    uint64_t magic;
    uint32_t format;
    uint32_t slot;
    uint64_t gen;
    uint64_t mapLen;
};

struct LocalMap {   // this process's mapping of a slot
    uint64_t gen;    // 0 = none
    uint64_t addr;   // where this process mapped the header page
    uint64_t len;
    bool forked;     // the process forked while it had this mapping
};

// ---- Process-local state (defined in named_memory_table.cpp) ---------------

extern pthread_mutex_t g_mutex;
extern Table *g_table;
extern int g_myProc;
extern uint64_t g_seenEpoch;
extern LocalMap *g_local;
// Every slot this process ever mapped lies below this mark, so the loops
// over g_local stop there and never touch the untouched rest of its pages.
extern uint32_t g_localHigh;
inline void SetLocalMap(uint32_t slot, const LocalMap &m) {
    g_local[slot] = m;
    if (slot >= g_localHigh) g_localHigh = slot + 1;
}

struct ProcessLock {
    ProcessLock() { pthread_mutex_lock(&g_mutex); }
    ~ProcessLock() { pthread_mutex_unlock(&g_mutex); }
};

// ---- The table and its records (named_memory_table.cpp) --------------------

uint32_t HashName(const char *s);

// The backed entries of each array, never beyond the array. Read without
// the table lock only where a slot is known to have been live in this
// table: a mark never goes down while the table lives.
inline uint32_t BackedSegs() {
    const uint32_t n = __atomic_load_n(&g_table->h.segsBacked, __ATOMIC_ACQUIRE);
    return n < kMaxSegments ? n : kMaxSegments;
}
inline uint32_t BackedHolders() {
    return g_table->h.holdersBacked < kMaxHolders ? g_table->h.holdersBacked : kMaxHolders;
}
// Backs the next step of segs; NO_ERROR, or ERROR_NOT_ENOUGH_MEMORY when
// there is no room or no slot.
APIRET BackMoreSegs();
bool TablePath(char *path, size_t size);
Holder &HolderAt(uint32_t oneBased);
uint32_t NewHolder(uint32_t proc);
void FreeHolder(uint32_t idx);
uint32_t FindHolder(uint32_t slot, uint32_t proc, uint32_t *prev = nullptr);
void UnlinkHolder(uint32_t slot, uint32_t idx, uint32_t prev);
// Gives back the references of ended processes; when no live process holds
// the group any more, the group's references too (DropGroup).
void ReclaimEnded();
bool ReclaimHoldersOf(uint32_t slot);
int FindSegment(const char *mapped);
// The live slot that this process maps with its memory starting at pb, or -1.
int FindByAddress(const void *pb);
// The caller's memory of a slot in this process's mapping of it.
inline void *LocalAddress(uint32_t slot) { return reinterpret_cast<char *>(g_local[slot].addr + kPage); }
APIRET LockTable(bool create);
void UnlockTable();

// One call's hold on the table: the process mutex, then the table lock
// (LockTable), given back in the other order when it goes, so that no way
// out of a call leaves either held. rc() is LockTable's answer; when it is
// not NO_ERROR, only the mutex is held. Made without an argument it holds
// the mutex alone until Lock(): NamedMemoryMap reads its cache in between.
class TableLock {
  public:
    TableLock() { pthread_mutex_lock(&g_mutex); }
    explicit TableLock(bool create) : TableLock() { Lock(create); }
    ~TableLock() {
        if (rc_ == NO_ERROR) UnlockTable();
        pthread_mutex_unlock(&g_mutex);
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

    APIRET Lock(bool create) { return rc_ = LockTable(create); }
    APIRET rc() const { return rc_; }

  private:
    APIRET rc_ = ERROR_GEN_FAILURE;   // no table lock until Lock()
};

// ---- The group of the pool's holders (named_memory_table.cpp) ---------------

// True when a live process other than the ended ones holds the group.
bool GroupHeld();
// Gives back the group's reference on every segment; destroys what goes to 0.
void DropGroup(bool unmapHere);

// ---- Repair after a death inside the lock (named_memory_repair.cpp) ------

void RepairTable();
// Removes every segment and spare object of the session (for a new table).
void RemoveOrphans();

// ---- Mappings and segment objects (named_memory_map.cpp) -------------------

void UnmapLocal(uint32_t slot);
// Unmaps this process's stale mappings when a segment went since the last
// look (the table's epoch), or at once when `now`.
void SweepStale(bool now);
void UnmapAllLocal();
bool SegmentPath(uint32_t slot, char *path, size_t size);
uint64_t MemoryLimit();
APIRET MapSegment(uint32_t slot);
// Maps fd (mapLen bytes, populated) wherever the kernel puts it.
APIRET MapObject(int fd, uint64_t mapLen, void **out);
APIRET Reserve(int fd, uint64_t mapLen);
APIRET CreateObject(const char *path, uint64_t mapLen, void **out);

// ---- Spares (named_memory_spares.cpp) --------------------------------------

uint32_t DropSpares();
void RemoveTableObjects();
bool MayKeep(uint32_t slot, bool unmapHere);
// Renames the object to a spare name; *index is the spare it became.
bool KeepAsSpare(const char *path, uint64_t size, uint32_t *index);
// This process's mapping of a segment just kept as spare index: kept mapped,
// so that reusing that spare here takes the mapping where it lies instead
// of mapping (and populating) every page again. One at a time; it goes when
// the spare is used up or dropped, at a fork in the child, and with every
// other mapping of the process.
void KeepMapping(uint32_t index, void *addr, uint64_t len);
void DropKeptMapping();
// Drops the kept mapping when its spare is no longer the one it maps.
void CheckKeptMapping();
int FindSpare(uint64_t mapLen);
APIRET ReuseSpare(uint32_t i, const char *path, uint64_t mapLen, void **out, bool *fresh);

// ---- Segments (named_memory.cpp) -------------------------------------------

void DestroySegment(uint32_t slot, bool unmapHere);

}  // namespace namedmem
