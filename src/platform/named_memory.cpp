// Named shared memory (promises in named_memory.h).
//
// One table per session, a /dev/shm object mapped by every process that uses
// this unit, holds every live segment (name, address, size, references per
// process), the processes that use it and the free address ranges of the
// window. It is guarded by flock on each process's own descriptor (released
// by the kernel when a holder dies) and, within a process, by a mutex. Each
// registered process also holds a one-byte record lock at offset = pid in the
// same file; a process whose byte is unlocked has ended. Record locks and
// flock do not interact on Linux, and the process keeps exactly one
// descriptor of the table open, so closing another one never drops its
// record lock by accident.
//
// A segment object is one header page (magic, format, generation, size)
// followed by the caller's memory; the caller's address is the page after
// the header. The table also records up to kMaxSpares objects of destroyed
// segments, kept for reuse under spare names.
#include "platform/named_memory.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/file.h>

namespace {

constexpr uint64_t kTableMagic = 0x314254474553564bull;   // "KVSEGTB1"
constexpr uint64_t kSegMagic = 0x31474553454d564bull;     // "KVMESEG1"
constexpr uint32_t kTableFormat = 2;
constexpr uint32_t kSegFormat = 1;

// Far from PIE images (0x55..-0x56..), the mmap area (0x7e..-0x7f..) and the
// sanitizers' shadow and allocator ranges (below 0x1000'8000'0000, and
// 0x5000'0000'0000 / 0x6000'0000'0000 with 4 TiB each).
constexpr uintptr_t kWindowBase = 0x680000000000ull;
constexpr uintptr_t kWindowSize = 0x040000000000ull;   // 4 TiB
constexpr uint64_t kPage = 4096;

constexpr uint32_t kMaxSegments = 8192;
constexpr uint32_t kMaxHolders = 16384;
constexpr uint32_t kMaxProcesses = 1024;
constexpr uint32_t kMaxRanges = kMaxSegments + 2;   // gaps never outnumber live segments + 1
constexpr size_t kNameMax = 128;
// Objects of destroyed segments kept for reuse: at most this many, this many
// bytes together, and never more than 1/16 of the machine's memory.
constexpr uint32_t kMaxSpares = 4;
constexpr uint64_t kSpareBytesMax = 256ull << 20;

struct TableHeader {
    uint64_t magic;
    uint32_t format;
    uint32_t layoutSize;     // sizeof the whole table, checked with the format
    uint64_t epoch;          // changes whenever a segment is destroyed
    uint64_t nextGen;
    uint64_t top;            // window offset beyond every range ever given
    uint32_t liveSegments;
    uint32_t rangeCount;
    uint32_t holderFree;     // 1-based head of the free holder list, 0 = none
    uint32_t holderHigh;     // holders ever used
    uint32_t reserved[6];
};

struct ProcSlot {
    int32_t pid;             // 0 = free
    uint32_t pad;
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
    uint64_t addr;           // start of the header page
    uint64_t span;           // bytes reserved in the window (mapping + guard page)
    uint64_t mapLen;         // bytes of the object and of each mapping
    int64_t refs;            // all references together
    uint32_t holders;        // 1-based list head
    uint32_t pad;
    uint64_t soleMapper;     // token of the one process that ever mapped it, 0 = several
    char name[kNameMax];     // mapped name ("SHAREMEM.VARSMEM.000")
};

struct Range {
    uint64_t start;          // window offset
    uint64_t len;
};

// A spare object: /dev/shm name SparePath(index), fully backed, `size` bytes.
struct Spare {
    uint64_t size;           // 0 = none
    uint64_t seq;            // order of keeping: the lowest is the oldest
};

struct Table {
    TableHeader h;
    uint64_t spareSeq;
    Spare spares[kMaxSpares];
    ProcSlot procs[kMaxProcesses];
    uint32_t hashes[kMaxSegments];   // 0 = free slot
    SegSlot segs[kMaxSegments];
    Holder holders[kMaxHolders];
    Range ranges[kMaxRanges];        // free ranges below top, sorted, coalesced
};

struct SegHeader {   // first bytes of every segment object
    uint64_t magic;
    uint32_t format;
    uint32_t slot;
    uint64_t gen;
    uint64_t mapLen;
};

struct LocalMap {   // this process's mapping of a slot
    uint64_t gen;    // 0 = none
    uint64_t addr;
    uint64_t len;
    bool forked;     // the process forked while it had this mapping
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;
pid_t g_pid = 0;             // process that opened g_fd
Table *g_table = nullptr;
dev_t g_tableDev = 0;
ino_t g_tableIno = 0;
int g_myProc = -1;
uint64_t g_myToken = 0;
uint64_t g_seenEpoch = 0;
LocalMap *g_local = nullptr;

uint32_t HashName(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        h ^= static_cast<unsigned char>(*s);
        h *= 16777619u;
    }
    return h | 1u;   // never 0, the mark of a free slot
}

// Checks the OS/2 name and gives its upper-case form and its /dev/shm path.
APIRET ResolveName(PCSZ name, char *upper, size_t upperSize, char *path, size_t pathSize) {
    static const char kPrefix[] = "\\SHAREMEM\\";
    if (!name) return ERROR_INVALID_NAME;
    const size_t n = std::strlen(name);
    if (n <= sizeof kPrefix - 1 || n >= upperSize) return n >= upperSize ? ERROR_FILENAME_EXCED_RANGE
                                                                          : ERROR_INVALID_NAME;
    for (size_t i = 0; i <= n; ++i) {
        char c = name[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (std::strncmp(upper, kPrefix, sizeof kPrefix - 1) != 0) return ERROR_INVALID_NAME;
    if (!ShmObjectPath(upper, path, pathSize)) return ERROR_FILENAME_EXCED_RANGE;
    return NO_ERROR;
}

bool MappedName(const char *upper, char *out) { return MapObjectName(upper, out, kNameMax); }

bool TablePath(char *path, size_t size) { return ShmObjectPath("~NAMEDMEM.TABLE", path, size); }

bool OwnPrivateObject(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

uint64_t NewToken() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    static uint64_t counter = 0;
    return (static_cast<uint64_t>(ts.tv_sec) << 30) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 40) ^ ++counter;
}

// ---- Local mappings ---------------------------------------------------------

void UnmapLocal(uint32_t slot) {
    LocalMap &m = g_local[slot];
    if (m.gen == 0) return;
    sys_munmap(reinterpret_cast<void *>(m.addr), m.len);
    m = LocalMap{};
}

// Unmaps every mapping of this process whose segment is gone.
void SweepStale(bool force) {
    if (!g_table || !g_local) return;
    if (!force && g_seenEpoch == g_table->h.epoch) return;
    for (uint32_t i = 0; i < kMaxSegments; ++i) {
        if (g_local[i].gen == 0) continue;
        if (g_table->hashes[i] == 0 || g_table->segs[i].gen != g_local[i].gen) UnmapLocal(i);
    }
    g_seenEpoch = g_table->h.epoch;
}

void UnmapAllLocal() {
    if (!g_local) return;
    for (uint32_t i = 0; i < kMaxSegments; ++i) UnmapLocal(i);
}

// ---- Address ranges ---------------------------------------------------------

bool TakeRange(uint64_t len, uint64_t *start) {
    TableHeader &h = g_table->h;
    for (uint32_t i = 0; i < h.rangeCount; ++i) {
        Range &r = g_table->ranges[i];
        if (r.len < len) continue;
        *start = r.start;
        r.start += len;
        r.len -= len;
        if (r.len == 0) {
            std::memmove(&g_table->ranges[i], &g_table->ranges[i + 1],
                         (h.rangeCount - i - 1) * sizeof(Range));
            --h.rangeCount;
        }
        return true;
    }
    if (h.top > kWindowSize || kWindowSize - h.top < len) return false;
    *start = h.top;
    h.top += len;
    return true;
}

void GiveRange(uint64_t start, uint64_t len) {
    TableHeader &h = g_table->h;
    Range *r = g_table->ranges;
    uint32_t i = 0;
    while (i < h.rangeCount && r[i].start < start) ++i;
    const bool joinPrev = i > 0 && r[i - 1].start + r[i - 1].len == start;
    const bool joinNext = i < h.rangeCount && start + len == r[i].start;
    if (joinPrev && joinNext) {
        r[i - 1].len += len + r[i].len;
        std::memmove(&r[i], &r[i + 1], (h.rangeCount - i - 1) * sizeof(Range));
        --h.rangeCount;
    } else if (joinPrev) {
        r[i - 1].len += len;
    } else if (joinNext) {
        r[i].start = start;
        r[i].len += len;
    } else {
        if (h.rangeCount >= kMaxRanges) return;   // cannot happen: see kMaxRanges
        std::memmove(&r[i + 1], &r[i], (h.rangeCount - i) * sizeof(Range));
        r[i] = Range{start, len};
        ++h.rangeCount;
    }
    // A free range that reaches the top lowers the top instead.
    if (h.rangeCount > 0) {
        Range &last = r[h.rangeCount - 1];
        if (last.start + last.len == h.top) {
            h.top = last.start;
            --h.rangeCount;
        }
    }
}

// ---- Holders ------------------------------------------------------------------

Holder &HolderAt(uint32_t oneBased) { return g_table->holders[oneBased - 1]; }

uint32_t NewHolder(uint32_t proc) {
    TableHeader &h = g_table->h;
    uint32_t idx;
    if (h.holderFree) {
        idx = h.holderFree;
        h.holderFree = HolderAt(idx).next;
    } else if (h.holderHigh < kMaxHolders) {
        idx = ++h.holderHigh;
    } else {
        return 0;
    }
    HolderAt(idx) = Holder{0, proc, 0, 0};
    return idx;
}

void FreeHolder(uint32_t idx) {
    HolderAt(idx) = Holder{g_table->h.holderFree, 0, 0, 0};
    g_table->h.holderFree = idx;
}

// Finds the holder record of proc on slot; with prev for unlinking.
uint32_t FindHolder(uint32_t slot, uint32_t proc, uint32_t *prev = nullptr) {
    uint32_t p = 0;
    for (uint32_t i = g_table->segs[slot].holders; i; i = HolderAt(i).next) {
        if (HolderAt(i).proc == proc) {
            if (prev) *prev = p;
            return i;
        }
        p = i;
    }
    return 0;
}

void UnlinkHolder(uint32_t slot, uint32_t idx, uint32_t prev) {
    uint32_t next = HolderAt(idx).next;
    if (prev)
        HolderAt(prev).next = next;
    else
        g_table->segs[slot].holders = next;
    FreeHolder(idx);
}

// ---- Segments -----------------------------------------------------------------

bool SegmentPath(uint32_t slot, char *path, size_t size) {
    // The slot keeps the mapped name; rebuild the OS/2 form for names.h.
    char os2[kNameMax + 2];
    int n = std::snprintf(os2, sizeof os2, "\\%s", g_table->segs[slot].name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof os2) return false;
    return ShmObjectPath(os2, path, size);
}

uint64_t MemoryLimit();

// ---- Spares -------------------------------------------------------------------
//
// Allocating and freeing the pages of a large tmpfs object costs several
// times more than reusing backed pages, so the object of a destroyed segment
// may be kept under a spare name for the next creation of about its size.
// Its pages then become the new segment's, so an object is kept only when no
// mapping of it can outlive the destroying call (MayKeep).

bool SparePath(uint32_t i, char *path, size_t size) {
    char name[32];
    std::snprintf(name, sizeof name, "~SPARE.%u", i);
    return ShmObjectPath(name, path, size);
}

uint64_t SpareBudget() {
    const uint64_t share = MemoryLimit() / 16;
    return share < kSpareBytesMax ? share : kSpareBytesMax;
}

void DropSpare(uint32_t i) {
    char path[512];
    if (g_table->spares[i].size != 0 && SparePath(i, path, sizeof path)) sys_unlink(path);
    g_table->spares[i] = Spare{};
}

// Drops every spare; answers how many there were.
uint32_t DropSpares() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kMaxSpares; ++i) {
        if (g_table->spares[i].size == 0) continue;
        DropSpare(i);
        ++n;
    }
    return n;
}

// With the table every spare name goes, also one that no record knows (its
// process died between the rename and the record).
void RemoveTableObjects() {
    char path[512];
    for (uint32_t i = 0; i < kMaxSpares; ++i) {
        if (SparePath(i, path, sizeof path)) sys_unlink(path);
        g_table->spares[i] = Spare{};
    }
    if (TablePath(path, sizeof path)) sys_unlink(path);
}

// The object of a destroyed segment may be reused only when no mapping of it
// can outlive this call: this process is the only one that ever mapped it,
// its mapping goes now, and no child forked while it was mapped shares it.
// A process that merely gave back the references of others never qualifies.
bool MayKeep(uint32_t slot, bool unmapHere) {
    const SegSlot &s = g_table->segs[slot];
    return unmapHere && g_myProc >= 0 && g_local && s.soleMapper != 0 &&
           s.soleMapper == g_table->procs[g_myProc].token && g_local[slot].gen == s.gen &&
           !g_local[slot].forked;
}

// Renames the object at path (size bytes, fully backed) to a spare name,
// dropping the oldest spares beyond the bounds; false when it is not kept.
bool KeepAsSpare(const char *path, uint64_t size) {
    const uint64_t budget = SpareBudget();
    if (size > budget) return false;
    for (;;) {
        uint64_t total = 0;
        int oldest = -1, vacant = -1;
        for (uint32_t i = 0; i < kMaxSpares; ++i) {
            const Spare &sp = g_table->spares[i];
            if (sp.size == 0) {
                if (vacant < 0) vacant = static_cast<int>(i);
                continue;
            }
            total += sp.size;
            if (oldest < 0 || sp.seq < g_table->spares[oldest].seq) oldest = static_cast<int>(i);
        }
        if (vacant >= 0 && total + size <= budget) {
            char spare[512];
            const uint32_t u = static_cast<uint32_t>(vacant);
            if (!SparePath(u, spare, sizeof spare) || sys_rename(path, spare) != 0) return false;
            g_table->spares[u] = Spare{size, ++g_table->spareSeq};
            return true;
        }
        DropSpare(static_cast<uint32_t>(oldest));   // some spare exists: size <= budget
    }
}

// The smallest spare of mapLen bytes up to 1/8 more (cut down on reuse).
int FindSpare(uint64_t mapLen) {
    int best = -1;
    for (uint32_t i = 0; i < kMaxSpares; ++i) {
        const uint64_t size = g_table->spares[i].size;
        if (size < mapLen || size - mapLen > mapLen / 8) continue;
        if (best < 0 || size < g_table->spares[best].size) best = static_cast<int>(i);
    }
    return best;
}

// Removes a segment whose last reference went: its name, its range, its
// holders and this process's mapping (unless the process is exiting). Its
// object is kept as a spare when that is safe, else unlinked.
void DestroySegment(uint32_t slot, bool unmapHere) {
    SegSlot &s = g_table->segs[slot];
    char path[512];
    if (SegmentPath(slot, path, sizeof path) && !(MayKeep(slot, unmapHere) && KeepAsSpare(path, s.mapLen)))
        sys_unlink(path);
    for (uint32_t i = s.holders; i;) {
        uint32_t next = HolderAt(i).next;
        FreeHolder(i);
        i = next;
    }
    GiveRange(s.addr - kWindowBase, s.span);
    g_table->hashes[slot] = 0;
    --g_table->h.liveSegments;
    ++g_table->h.epoch;
    if (unmapHere && g_local && g_local[slot].gen == s.gen) UnmapLocal(slot);
    else if (g_local && g_local[slot].gen == s.gen) g_local[slot] = LocalMap{};
    s = SegSlot{};
}

// Takes every reference of process slot proc back; destroys what goes to 0.
void DropProcess(uint32_t proc, bool unmapHere) {
    for (uint32_t slot = 0; slot < kMaxSegments; ++slot) {
        if (g_table->hashes[slot] == 0) continue;
        uint32_t prev = 0;
        uint32_t idx = FindHolder(slot, proc, &prev);
        if (!idx) continue;
        g_table->segs[slot].refs -= HolderAt(idx).refs;
        UnlinkHolder(slot, idx, prev);
        if (g_table->segs[slot].refs <= 0) DestroySegment(slot, unmapHere);
    }
    g_table->procs[proc] = ProcSlot{};
}

bool ProcessEnded(uint32_t proc) {
    const ProcSlot &p = g_table->procs[proc];
    if (p.pid == 0) return false;
    if (static_cast<int>(proc) == g_myProc) return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = p.pid;
    fl.l_len = 1;
    if (sys_fcntl(g_fd, F_GETLK, &fl) != 0) return false;   // unsure: keep it
    return fl.l_type == F_UNLCK;
}

void ReclaimEnded() {
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
        if (g_table->procs[i].pid != 0 && ProcessEnded(i)) DropProcess(i, true);
}

// Reclaims the ended holders of one segment; true when the segment is gone.
bool ReclaimHoldersOf(uint32_t slot) {
    const uint64_t gen = g_table->segs[slot].gen;
    for (uint32_t i = g_table->segs[slot].holders; i;) {
        uint32_t next = HolderAt(i).next;
        uint32_t proc = HolderAt(i).proc;
        if (ProcessEnded(proc)) {
            DropProcess(proc, true);
            if (g_table->hashes[slot] == 0 || g_table->segs[slot].gen != gen) return true;
            next = g_table->segs[slot].holders;   // the list changed: start over
        }
        i = next;
    }
    return false;
}

int FindSegment(const char *mapped) {
    const uint32_t h = HashName(mapped);
    for (uint32_t i = 0; i < kMaxSegments; ++i)
        if (g_table->hashes[i] == h && std::strcmp(g_table->segs[i].name, mapped) == 0)
            return static_cast<int>(i);
    return -1;
}

int FindByAddress(const void *pb) {
    const uint64_t a = reinterpret_cast<uintptr_t>(pb);
    for (uint32_t i = 0; i < kMaxSegments; ++i)
        if (g_table->hashes[i] != 0 && g_table->segs[i].addr + kPage == a) return static_cast<int>(i);
    return -1;
}

// ---- The table --------------------------------------------------------------

void CloseTable(bool unmapView) {
    if (g_table && unmapView) sys_munmap(g_table, sizeof(Table));
    g_table = nullptr;
    if (g_fd >= 0) sys_close(g_fd);
    g_fd = -1;
    g_myProc = -1;
}

APIRET InitTable(int fd) {
    if (sys_ftruncate(fd, sizeof(Table)) != 0) return OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    if (sys_fallocate(fd, 0, sizeof(Table)) != 0) return OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    void *p = sys_mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    auto *t = static_cast<Table *>(p);
    t->h.format = kTableFormat;
    t->h.layoutSize = sizeof(Table);
    t->h.nextGen = 1;
    t->h.magic = kTableMagic;
    g_table = t;
    return NO_ERROR;
}

// Opens the session's table (creating it when `create`) and takes its lock.
// On success the lock is held and the process is registered. Without
// `create`, a session without a table answers ERROR_FILE_NOT_FOUND: it has no
// segment, so every mapping this process still has is stale and goes.
APIRET LockTable(bool create) {
    if (g_pid != getpid()) {
        // A child of fork: the descriptor is shared with the parent, so its
        // flock would be the parent's. Take a descriptor of our own; the
        // inherited mappings stay valid (same table, same segments).
        if (g_table) sys_munmap(g_table, sizeof(Table));
        g_table = nullptr;
        if (g_fd >= 0) sys_close(g_fd);
        g_fd = -1;
        g_myProc = -1;
        g_pid = getpid();
    }
    if (!g_local) {
        g_local = static_cast<LocalMap *>(sys_calloc(kMaxSegments, sizeof(LocalMap)));
        if (!g_local) return ERROR_NOT_ENOUGH_MEMORY;
    }
    char path[512];
    if (!TablePath(path, sizeof path)) return ERROR_FILENAME_EXCED_RANGE;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (g_fd < 0) {
            g_fd = sys_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
            if (g_fd < 0) {
                if (errno == ENOENT && !create) {
                    UnmapAllLocal();
                    return ERROR_FILE_NOT_FOUND;
                }
                return OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
            }
        }
        // A registered process never closes its descriptor on a passing
        // failure: that would drop its record lock, and with it the proof
        // that its references are alive.
        if (sys_flock(g_fd, LOCK_EX) != 0) {
            APIRET rc = OsCodeFromErrno(errno);
            if (g_myProc < 0) CloseTable(true);
            return rc;
        }
        struct stat st;
        if (sys_fstat(g_fd, &st) != 0) {
            APIRET rc = OsCodeFromErrno(errno);
            sys_flock(g_fd, LOCK_UN);
            if (g_myProc < 0) CloseTable(true);
            return rc;
        }
        if (st.st_nlink == 0) {   // removed by the last user of the session: open anew
            CloseTable(true);
            continue;
        }
        if (!OwnPrivateObject(st)) {
            CloseTable(true);
            return ERROR_ACCESS_DENIED;
        }
        const bool sameFile = g_table && st.st_dev == g_tableDev && st.st_ino == g_tableIno;
        if (!sameFile) {
            if (g_table) sys_munmap(g_table, sizeof(Table));
            g_table = nullptr;
            g_myProc = -1;
            if (st.st_size == 0) {
                APIRET rc = InitTable(g_fd);
                if (rc != NO_ERROR) {
                    sys_unlink(path);   // nobody can use a half-made table
                    CloseTable(true);
                    return rc;
                }
            } else if (st.st_size != static_cast<off_t>(sizeof(Table))) {
                CloseTable(true);
                return ERROR_ACCESS_DENIED;
            } else {
                void *p = sys_mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, 0);
                if (p == MAP_FAILED) {
                    APIRET rc = OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
                    CloseTable(false);
                    return rc;
                }
                g_table = static_cast<Table *>(p);
            }
            if (g_table->h.magic != kTableMagic || g_table->h.format != kTableFormat ||
                g_table->h.layoutSize != sizeof(Table)) {
                CloseTable(true);
                return ERROR_ACCESS_DENIED;
            }
            // Mappings made under an earlier table are all stale.
            if (g_tableIno != 0 && (st.st_dev != g_tableDev || st.st_ino != g_tableIno)) UnmapAllLocal();
            g_tableDev = st.st_dev;
            g_tableIno = st.st_ino;
            g_seenEpoch = g_table->h.epoch;
            SweepStale(true);
        }
        if (g_myProc < 0) {
            // A slot with our pid belongs to an ended process whose pid we got.
            const pid_t me = getpid();
            int freeSlot = -1;
            for (uint32_t i = 0; i < kMaxProcesses; ++i) {
                if (g_table->procs[i].pid == me) DropProcess(i, true);
                if (g_table->procs[i].pid == 0 && freeSlot < 0) freeSlot = static_cast<int>(i);
            }
            if (freeSlot < 0) {
                ReclaimEnded();
                for (uint32_t i = 0; i < kMaxProcesses && freeSlot < 0; ++i)
                    if (g_table->procs[i].pid == 0) freeSlot = static_cast<int>(i);
            }
            if (freeSlot < 0) {
                sys_flock(g_fd, LOCK_UN);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = me;
            fl.l_len = 1;
            if (sys_fcntl(g_fd, F_SETLK, &fl) != 0) {
                APIRET rc = OsCodeFromErrno(errno);
                sys_flock(g_fd, LOCK_UN);
                return rc;
            }
            g_myToken = NewToken();
            g_table->procs[freeSlot] = ProcSlot{me, 0, g_myToken};
            g_myProc = freeSlot;
            ReclaimEnded();
        }
        SweepStale(false);
        return NO_ERROR;
    }
    CloseTable(true);
    return ERROR_GEN_FAILURE;
}

// Ends a locked stretch: removes the table when no segment is left.
void UnlockTable() {
    if (!g_table) return;
    if (g_table->h.liveSegments == 0) {
        RemoveTableObjects();
        UnmapAllLocal();    // no segment lives: every mapping left is stale
        CloseTable(true);   // drops the flock and our record lock with the descriptor
        return;
    }
    sys_flock(g_fd, LOCK_UN);
}

struct ProcessLock {
    ProcessLock() { pthread_mutex_lock(&g_mutex); }
    ~ProcessLock() { pthread_mutex_unlock(&g_mutex); }
};

// Maps a live segment into this process at its address.
APIRET MapSegment(uint32_t slot) {
    SegSlot &s = g_table->segs[slot];
    if (g_local[slot].gen == s.gen) return NO_ERROR;
    UnmapLocal(slot);
    char path[512];
    if (!SegmentPath(slot, path, sizeof path)) return ERROR_FILENAME_EXCED_RANGE;
    int fd = sys_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
    struct stat st;
    APIRET rc = NO_ERROR;
    if (sys_fstat(fd, &st) != 0) rc = OsCodeFromErrno(errno);
    else if (!OwnPrivateObject(st) || static_cast<uint64_t>(st.st_size) != s.mapLen) rc = ERROR_ACCESS_DENIED;
    void *want = reinterpret_cast<void *>(s.addr);
    void *p = MAP_FAILED;
    for (int attempt = 0; rc == NO_ERROR && attempt < 2; ++attempt) {
        p = sys_mmap(want, s.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) break;
        if (errno != EEXIST || attempt > 0) {
            rc = errno == EEXIST ? ERROR_INVALID_ADDRESS : OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        SweepStale(true);   // a stale mapping of ours may still sit there
    }
    sys_close(fd);
    if (rc != NO_ERROR) return rc;
    if (p != want) {   // a kernel that treats the address as a hint only
        sys_munmap(p, s.mapLen);
        return ERROR_INVALID_ADDRESS;
    }
    const auto *hdr = static_cast<const SegHeader *>(p);
    if (hdr->magic != kSegMagic || hdr->format != kSegFormat || hdr->gen != s.gen ||
        hdr->slot != slot || hdr->mapLen != s.mapLen) {
        sys_munmap(p, s.mapLen);
        return ERROR_ACCESS_DENIED;
    }
    g_local[slot] = LocalMap{s.gen, s.addr, s.mapLen, false};
    return NO_ERROR;
}

uint64_t MemoryLimit() {
    static uint64_t limit = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long size = sysconf(_SC_PAGESIZE);
        uint64_t phys = pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size)
                                              : kWindowSize;
        return phys < kWindowSize / 4 ? phys : kWindowSize / 4;
    }();
    return limit;
}

// Maps fd (mapLen bytes) at want; a stale mapping of ours in the way goes.
APIRET MapAt(int fd, void *want, uint64_t mapLen, void **out) {
    void *p = MAP_FAILED;
    for (int attempt = 0; attempt < 2; ++attempt) {
        p = sys_mmap(want, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED || errno != EEXIST || attempt > 0) break;
        SweepStale(true);
    }
    if (p == MAP_FAILED)
        return errno == EEXIST ? ERROR_INVALID_ADDRESS : OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    if (p != want) {   // a kernel that treats the address as a hint only
        sys_munmap(p, mapLen);
        return ERROR_INVALID_ADDRESS;
    }
    *out = p;
    return NO_ERROR;
}

// Sizes the object and reserves all of it, so no later access raises SIGBUS.
APIRET Reserve(int fd, uint64_t mapLen) {
    if (sys_ftruncate(fd, static_cast<off_t>(mapLen)) != 0 || sys_fallocate(fd, 0, static_cast<off_t>(mapLen)) != 0)
        return OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    return NO_ERROR;
}

// A new object at path, mapped at want; on failure nothing is left.
APIRET MakeFresh(const char *path, uint64_t mapLen, void *want, void **out) {
    int fd = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd = sys_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST || attempt > 0) break;
        sys_unlink(path);   // unknown to the table: left by a process that died making it
    }
    if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
    APIRET rc = Reserve(fd, mapLen);
    if (rc == NO_ERROR) rc = MapAt(fd, want, mapLen, out);
    sys_close(fd);
    if (rc != NO_ERROR) sys_unlink(path);
    return rc;
}

// Spare i as the object at path: cut to mapLen, reserved, mapped at want and
// zero-filled, and only then renamed to path (replacing an object the table
// does not know), so the name never shows old data. The spare is used up
// either way; *fresh asks for a new object instead (the spare was gone or
// not ours).
APIRET ReuseSpare(uint32_t i, const char *path, uint64_t mapLen, void *want, void **out, bool *fresh) {
    *fresh = false;
    const uint64_t size = g_table->spares[i].size;
    g_table->spares[i] = Spare{};
    char spare[512];
    if (!SparePath(i, spare, sizeof spare)) {
        *fresh = true;
        return NO_ERROR;
    }
    int fd = sys_open(spare, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        const int err = errno;
        *fresh = err == ENOENT;
        if (*fresh) return NO_ERROR;
        sys_unlink(spare);
        return OsCodeFromErrno(err, ERROR_OPEN_FAILED);
    }
    APIRET rc = NO_ERROR;
    struct stat st;
    if (sys_fstat(fd, &st) != 0) rc = OsCodeFromErrno(errno);
    else if (!OwnPrivateObject(st) || static_cast<uint64_t>(st.st_size) != size) *fresh = true;
    void *p = nullptr;
    if (rc == NO_ERROR && !*fresh) rc = Reserve(fd, mapLen);
    if (rc == NO_ERROR && !*fresh) rc = MapAt(fd, want, mapLen, &p);
    if (rc == NO_ERROR && !*fresh) {
        std::memset(p, 0, mapLen);   // the pages still hold the old segment's data
        if (sys_rename(spare, path) != 0) {
            rc = OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
            sys_munmap(p, mapLen);
        }
    }
    sys_close(fd);
    if (rc != NO_ERROR || *fresh) {
        sys_unlink(spare);
        return rc;
    }
    *out = p;
    return NO_ERROR;
}

// The object of a new segment, from a spare of its size when there is one.
// Lacking memory, the spares are given up and a new object is tried once
// more.
APIRET CreateObject(const char *path, uint64_t mapLen, void *want, void **out) {
    const int spare = FindSpare(mapLen);
    APIRET rc = NO_ERROR;
    bool fresh = true;
    if (spare >= 0) rc = ReuseSpare(static_cast<uint32_t>(spare), path, mapLen, want, out, &fresh);
    if (fresh) rc = MakeFresh(path, mapLen, want, out);
    if (rc == ERROR_NOT_ENOUGH_MEMORY && DropSpares() > 0) rc = MakeFresh(path, mapLen, want, out);
    return rc;
}

APIRET AllocLocked(PVOID *ppb, const char *mapped, const char *path, uint64_t cb) {
    ReclaimEnded();
    if (FindSegment(mapped) >= 0) return ERROR_ALREADY_EXISTS;
    int slot = -1;
    for (uint32_t i = 0; i < kMaxSegments; ++i)
        if (g_table->hashes[i] == 0) {
            slot = static_cast<int>(i);
            break;
        }
    if (slot < 0) return ERROR_NOT_ENOUGH_MEMORY;
    const uint32_t holder = NewHolder(static_cast<uint32_t>(g_myProc));
    if (!holder) return ERROR_NOT_ENOUGH_MEMORY;
    const uint64_t mapLen = kPage + ((cb + kPage - 1) & ~(kPage - 1));
    const uint64_t span = mapLen + kPage;   // a guard page keeps neighbours apart
    uint64_t start;
    if (!TakeRange(span, &start)) {
        FreeHolder(holder);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    void *p = nullptr;
    APIRET rc = CreateObject(path, mapLen, reinterpret_cast<void *>(kWindowBase + start), &p);
    if (rc != NO_ERROR) {
        GiveRange(start, span);
        FreeHolder(holder);
        return rc;
    }
    const uint64_t gen = g_table->h.nextGen++;
    auto *hdr = static_cast<SegHeader *>(p);
    *hdr = SegHeader{kSegMagic, kSegFormat, static_cast<uint32_t>(slot), gen, mapLen};
    SegSlot &s = g_table->segs[slot];
    s = SegSlot{};
    s.gen = gen;
    s.addr = kWindowBase + start;
    s.span = span;
    s.mapLen = mapLen;
    s.refs = 1;
    s.holders = holder;
    s.soleMapper = g_table->procs[g_myProc].token;
    std::strcpy(s.name, mapped);
    HolderAt(holder).refs = 1;
    HolderAt(holder).creator = 1;
    g_table->hashes[slot] = HashName(mapped);
    ++g_table->h.liveSegments;
    g_local[slot] = LocalMap{gen, s.addr, mapLen, false};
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
    // From now on a mapping of another process may exist: never reuse the object.
    if (g_table->segs[u].soleMapper != g_table->procs[g_myProc].token) g_table->segs[u].soleMapper = 0;
    APIRET rc = MapSegment(u);
    if (rc != NO_ERROR) {
        if (HolderAt(holder).refs == 0) UnlinkHolder(u, holder, 0);
        return rc;
    }
    ++HolderAt(holder).refs;
    ++g_table->segs[u].refs;
    *ppb = reinterpret_cast<char *>(g_table->segs[u].addr + kPage);
    return NO_ERROR;
}

APIRET FreeLocked(PVOID pb) {
    int slot = FindByAddress(pb);
    if (slot < 0) {
        // A segment destroyed elsewhere: drop our stale mapping of it now.
        const uint64_t a = reinterpret_cast<uintptr_t>(pb) - kPage;
        for (uint32_t i = 0; i < kMaxSegments; ++i)
            if (g_local[i].gen != 0 && g_local[i].addr == a) UnmapLocal(i);
        return ERROR_INVALID_ADDRESS;
    }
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

// A child of fork shares every mapping of this moment: marked, their objects
// are never reused.
void AtFork(int phase) {
    if (phase == 0) {
        pthread_mutex_lock(&g_mutex);
        if (g_local)
            for (uint32_t i = 0; i < kMaxSegments; ++i)
                if (g_local[i].gen != 0) g_local[i].forked = true;
    } else {
        pthread_mutex_unlock(&g_mutex);
    }
}

__attribute__((constructor)) void InstallForkHandlers() {
    pthread_atfork([] { AtFork(0); }, [] { AtFork(1); }, [] { AtFork(2); });
}

// A process that ends normally gives its references back at once. Nothing is
// unmapped: other threads may still be running.
__attribute__((destructor)) void GiveBackAtExit() {
    ProcessLock lock;
    if (!g_table || g_pid != getpid() || g_myProc < 0) return;
    if (sys_flock(g_fd, LOCK_EX) != 0) return;
    struct stat st;
    if (sys_fstat(g_fd, &st) != 0 || st.st_nlink == 0) {
        sys_flock(g_fd, LOCK_UN);
        return;
    }
    DropProcess(static_cast<uint32_t>(g_myProc), false);
    g_myProc = -1;
    if (g_table->h.liveSegments == 0) RemoveTableObjects();
    sys_flock(g_fd, LOCK_UN);
}

}  // namespace

bool NamedMemoryContains(const void *p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= kWindowBase && a - kWindowBase < kWindowSize;
}

APIRET NamedMemoryAlloc(PVOID *ppb, PCSZ name, ULONG cb, ULONG) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    char upper[kNameMax], path[512], mapped[kNameMax];
    APIRET rc = ResolveName(name, upper, sizeof upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    if (!MappedName(upper, mapped)) return ERROR_FILENAME_EXCED_RANGE;
    if (cb == 0) return ERROR_INVALID_PARAMETER;
    if (static_cast<uint64_t>(cb) > MemoryLimit()) return ERROR_NOT_ENOUGH_MEMORY;
    ProcessLock lock;
    rc = LockTable(true);
    if (rc != NO_ERROR) return rc;
    rc = AllocLocked(ppb, mapped, path, cb);
    UnlockTable();
    return rc;
}

APIRET NamedMemoryGet(PVOID *ppb, PCSZ name, ULONG) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    char upper[kNameMax], path[512], mapped[kNameMax];
    APIRET rc = ResolveName(name, upper, sizeof upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    if (!MappedName(upper, mapped)) return ERROR_FILENAME_EXCED_RANGE;
    ProcessLock lock;
    rc = LockTable(false);
    if (rc != NO_ERROR) return rc;
    rc = GetLocked(ppb, mapped);
    UnlockTable();
    return rc;
}

APIRET NamedMemoryFree(PVOID pb) {
    if (!NamedMemoryContains(pb)) return ERROR_INVALID_ADDRESS;
    ProcessLock lock;
    APIRET rc = LockTable(false);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_ADDRESS;
    if (rc != NO_ERROR) return rc;
    rc = FreeLocked(pb);
    UnlockTable();
    return rc;
}

APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ name, ULONG flag) { return NamedMemoryGet(ppb, name, flag); }

void NamedMemoryReclaim() {
    ProcessLock lock;
    if (LockTable(false) != NO_ERROR) return;
    ReclaimEnded();
    SweepStale(true);
    DropSpares();
    UnlockTable();
}

long NamedMemoryOwnRefs(const void *pb) {
    ProcessLock lock;
    if (LockTable(false) != NO_ERROR) return -1;
    long n = -1;
    int slot = FindByAddress(pb);
    if (slot >= 0) {
        uint32_t h = FindHolder(static_cast<uint32_t>(slot), static_cast<uint32_t>(g_myProc));
        n = h ? HolderAt(h).refs : 0;
    }
    UnlockTable();
    return n;
}

long NamedMemoryTotalRefs(const void *pb) {
    ProcessLock lock;
    if (LockTable(false) != NO_ERROR) return -1;
    int slot = FindByAddress(pb);
    long n = slot >= 0 ? static_cast<long>(g_table->segs[slot].refs) : -1;
    UnlockTable();
    return n;
}
