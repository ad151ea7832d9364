// The session's segment table: opening, locking and registering in it, its
// records (holders, segments by name and by this process's address) and
// giving back the references of processes that ended.
#include "platform/named_memory_internal.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/notice.h"
#include "platform/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/file.h>

namespace namedmem {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Table *g_table = nullptr;
int g_myProc = -1;
uint64_t g_seenEpoch = 0;
LocalMap *g_local = nullptr;
uint32_t g_localHigh = 0;

namespace {

int g_fd = -1;
pid_t g_pid = 0;             // process that opened g_fd
dev_t g_tableDev = 0;
ino_t g_tableIno = 0;
uint64_t g_myToken = 0;

uint64_t NewToken() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    static uint64_t counter = 0;
    return (static_cast<uint64_t>(ts.tv_sec) << 30) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 40) ^ ++counter;
}

}  // namespace

uint32_t HashName(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        h ^= static_cast<unsigned char>(*s);
        h *= 16777619u;
    }
    return h | 1u;   // never 0, the mark of a free slot
}

bool TablePath(char *path, size_t size) { return ShmObjectPath("~NAMEDMEM.TABLE", path, size); }

// ---- Backing the table's arrays -----------------------------------------------

namespace {

// Backs entries [from, to) of the array at offset `at` of the table file.
bool BackEntries(size_t at, size_t size, uint32_t from, uint32_t to) {
    const size_t start = at + size * from;
    return sys_fallocate(g_fd, static_cast<off_t>(start), static_cast<off_t>(size * (to - from))) == 0;
}

// Backs the next step of holders; false when there is no room or no holder.
bool BackMoreHolders() {
    const uint32_t have = BackedHolders();
    if (have >= kMaxHolders) return false;
    const uint32_t want = std::min(kMaxHolders, have + kHoldersStep);
    if (!BackEntries(offsetof(Table, holders), sizeof(Holder), have, want)) return false;
    __atomic_store_n(&g_table->h.holdersBacked, want, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

APIRET BackMoreSegs() {
    const uint32_t have = BackedSegs();
    if (have >= kMaxSegments) return ERROR_NOT_ENOUGH_MEMORY;
    const uint32_t want = std::min(kMaxSegments, have + kSegsStep);
    if (!BackEntries(offsetof(Table, segs), sizeof(SegSlot), have, want)) return OsCodeForMemory(errno);
    __atomic_store_n(&g_table->h.segsBacked, want, __ATOMIC_RELEASE);
    return NO_ERROR;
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
        if (h.holderHigh >= BackedHolders() && !BackMoreHolders()) return 0;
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
uint32_t FindHolder(uint32_t slot, uint32_t proc, uint32_t *prev) {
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

// ---- Ended processes ----------------------------------------------------------

namespace {

// Takes every reference of process slot proc back; destroys what goes to 0.
void DropProcess(uint32_t proc, bool unmapHere) {
    for (uint32_t slot = 0, n = BackedSegs(); slot < n; ++slot) {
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

}  // namespace

void ReclaimEnded() {
    bool held = false;
    for (uint32_t i = 0; i < kMaxProcesses; ++i) {
        if (g_table->procs[i].pid == 0) continue;
        if (ProcessEnded(i))
            DropProcess(i, true);
        else if (g_table->procs[i].flags & kHoldsGroup)
            held = true;
    }
    if (!held) DropGroup(true);
}

bool GroupHeld() {
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
        if (g_table->procs[i].pid != 0 && (g_table->procs[i].flags & kHoldsGroup) && !ProcessEnded(i)) return true;
    return false;
}

void DropGroup(bool unmapHere) {
    uint32_t seen = 0;
    const uint32_t live = g_table->h.liveSegments;
    for (uint32_t slot = 0, n = BackedSegs(); slot < n && seen < live; ++slot) {
        if (g_table->hashes[slot] == 0) continue;
        ++seen;
        uint32_t prev = 0;
        const uint32_t idx = FindHolder(slot, kGroupProc, &prev);
        if (!idx) continue;
        g_table->segs[slot].refs -= HolderAt(idx).refs;
        UnlinkHolder(slot, idx, prev);
        if (g_table->segs[slot].refs <= 0) DestroySegment(slot, unmapHere);
    }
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
    for (uint32_t i = 0, n = BackedSegs(); i < n; ++i)
        if (g_table->hashes[i] == h && std::strcmp(g_table->segs[i].name, mapped) == 0)
            return static_cast<int>(i);
    return -1;
}

int FindByAddress(const void *pb) {
    const uint64_t a = reinterpret_cast<uintptr_t>(pb);
    const uint32_t backed = BackedSegs();
    for (uint32_t i = 0; i < g_localHigh && i < backed; ++i)   // this process's records
        if (g_local[i].gen != 0 && g_local[i].addr + kPage == a && g_table->hashes[i] != 0 &&
            g_table->segs[i].gen == g_local[i].gen)
            return static_cast<int>(i);
    return -1;
}

// ---- The table --------------------------------------------------------------

namespace {

void CloseTable(bool unmapView) {
    if (g_table && unmapView) sys_munmap(g_table, sizeof(Table));
    g_table = nullptr;
    if (g_fd >= 0) sys_close(g_fd);
    g_fd = -1;
    g_myProc = -1;
}

// Makes the table in the object fd (size bytes now: 0, or the table's size
// when a process died making it). The magic number is written last, so a
// table without it is always one whose maker died before finishing, and the
// next process under the lock simply makes it again. A new table means that
// no segment lives: objects of an earlier table that died with its session
// are removed. The file gets the whole table's size, but only its prefix is
// backed: the arrays after it are backed as their entries are handed out.
APIRET InitTable(int fd, off_t size) {
    // What a maker that died left goes with its pages: truncated, the file is
    // all holes and reads as zeros.
    if (size != 0 && sys_ftruncate(fd, 0) != 0) return OsCodeForMemory(errno);
    if (sys_ftruncate(fd, sizeof(Table)) != 0) return OsCodeForMemory(errno);
    if (sys_fallocate(fd, 0, kTablePrefix) != 0) return OsCodeForMemory(errno);
    void *p = sys_mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return OsCodeForMemory(errno);
    auto *t = static_cast<Table *>(p);
    g_table = t;
    RemoveOrphans();
    t->h.format = kTableFormat;
    t->h.layoutSize = sizeof(Table);
    t->h.nextGen = 1;
    __atomic_store_n(&t->h.magic, kTableMagic, __ATOMIC_RELEASE);
    return NO_ERROR;
}

// Whether the file holds a finished table, from its magic number. Read
// with pread, not through the mapping: the first page of a file whose maker
// died before backing it is a hole, and reading a hole through a mapping
// of a full tmpfs is SIGBUS.
APIRET ReadMade(bool *made) {
    uint64_t magic = 0;
    const ssize_t n = sys_pread(g_fd, &magic, sizeof magic, 0);
    if (n < 0) return OsCodeFromErrno(errno);
    *made = n == static_cast<ssize_t>(sizeof magic) && magic != 0;
    return NO_ERROR;
}

// A step of LockTable answers NO_ERROR to go on, a code to give up, or
// this (never a code) to open the table file again from the start.
constexpr APIRET kOpenAgain = static_cast<APIRET>(-1);

// A child of fork shares its parent's descriptor, whose flock would be the
// parent's: it takes one of its own. Inherited mappings stay valid (same
// table, same segments).
void LeaveParentsDescriptor() {
    CloseTable(true);
    g_pid = getpid();
}

// This process's record of its mappings, one per slot, made once.
APIRET MakeLocalMaps() {
    if (g_local) return NO_ERROR;
    g_local = static_cast<LocalMap *>(sys_calloc(kMaxSegments, sizeof(LocalMap)));
    return g_local ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// The table's path; a maker makes the session's folder first.
APIRET FindTablePath(bool create, char *path, size_t size) {
    if (create && !EnsureShmFolder()) {
        RefuseNames(NamesProblem());
        return ERROR_ACCESS_DENIED;
    }
    if (!TablePath(path, size)) {
        if (*NamesProblem() == '\0') return ERROR_FILENAME_EXCED_RANGE;
        RefuseNames(NamesProblem());
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

// Opens the table file unless this process has it open already: a session
// without one has no segment, so every mapping left here is stale.
APIRET OpenTableFile(bool create, char *path, size_t size) {
    if (g_fd >= 0) return NO_ERROR;
    g_fd = sys_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (g_fd >= 0) return NO_ERROR;
    if (errno == ENOENT && !create) {
        UnmapAllLocal();
        return ERROR_FILE_NOT_FOUND;
    }
    // The session's folder went with its last object meanwhile.
    if (errno == ENOENT && EnsureShmFolder() && TablePath(path, size)) return kOpenAgain;
    return OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
}

// Takes the file's lock and reads what the file is now. A registered
// process never closes its descriptor on a passing failure: that would drop
// its record lock, and with it the proof that its references are alive.
APIRET LockTableFile(struct stat *st) {
    if (sys_flock(g_fd, LOCK_EX) != 0) {
        APIRET rc = OsCodeFromErrno(errno);
        if (g_myProc < 0) CloseTable(true);
        return rc;
    }
    if (sys_fstat(g_fd, st) != 0) {
        APIRET rc = OsCodeFromErrno(errno);
        sys_flock(g_fd, LOCK_UN);
        if (g_myProc < 0) CloseTable(true);
        return rc;
    }
    return NO_ERROR;
}

// A locked file that is gone from its folder is opened anew; one that is
// not ours alone is refused.
APIRET CheckTableFile(const char *path, const struct stat &st) {
    if (st.st_nlink == 0) {   // removed by the last user of the session: open anew
        CloseTable(true);
        return kOpenAgain;
    }
    if (!OwnPrivateObject(st)) {
        RefuseObject(path, ForeignReason(st));
        CloseTable(true);
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

bool SameTableFile(const struct stat &st) {
    return g_table && st.st_dev == g_tableDev && st.st_ino == g_tableIno;
}

// Maps a file of the table's size in place of the table mapped before; an
// empty file stays unmapped, to be made by MakeUnmadeTable.
APIRET MapTableFile(const char *path, const struct stat &st) {
    if (g_table) sys_munmap(g_table, sizeof(Table));
    g_table = nullptr;
    g_myProc = -1;
    if (st.st_size == static_cast<off_t>(sizeof(Table))) {
        void *p = sys_mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, 0);
        if (p == MAP_FAILED) {
            APIRET rc = OsCodeForMemory(errno);
            sys_flock(g_fd, LOCK_UN);
            CloseTable(false);
            return rc;
        }
        g_table = static_cast<Table *>(p);
    } else if (st.st_size != 0) {
        RefuseObject(path, "of another layout");
        CloseTable(true);
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

// Makes the table when the file is new or its maker died before finishing.
APIRET MakeUnmadeTable(const char *path, const struct stat &st) {
    if (g_table) {
        bool made = false;
        const APIRET rc = ReadMade(&made);
        if (rc != NO_ERROR) {   // unsure: never remake a table that may live
            sys_flock(g_fd, LOCK_UN);
            CloseTable(true);
            return rc;
        }
        if (made) return NO_ERROR;
    }
    if (g_table) sys_munmap(g_table, sizeof(Table));
    g_table = nullptr;
    APIRET rc = InitTable(g_fd, st.st_size);
    if (rc != NO_ERROR) {
        sys_unlink(path);   // nobody can use a half-made table
        CloseTable(true);
    }
    return rc;
}

// A table of another format or layout is refused, never read.
APIRET CheckTableFormat(const char *path) {
    if (g_table->h.magic != kTableMagic || g_table->h.format != kTableFormat ||
        g_table->h.layoutSize != sizeof(Table)) {
        RefuseObject(path, "of another layout");
        CloseTable(true);
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

// Takes the newly mapped table as this process's: mappings made under an
// earlier table are all stale.
void AdoptTable(const struct stat &st) {
    if (g_tableIno != 0 && (st.st_dev != g_tableDev || st.st_ino != g_tableIno)) UnmapAllLocal();
    g_tableDev = st.st_dev;
    g_tableIno = st.st_ino;
    g_seenEpoch = g_table->h.epoch;
    SweepStale(true);
}

// Maps, makes if need be, checks and adopts a table file not mapped here.
APIRET OpenNewTable(const char *path, const struct stat &st) {
    APIRET rc = MapTableFile(path, st);
    if (rc == NO_ERROR) rc = MakeUnmadeTable(path, st);
    if (rc == NO_ERROR) rc = CheckTableFormat(path);
    if (rc == NO_ERROR) AdoptTable(st);
    return rc;
}

// Marks the locked stretch as this process's. A busy mark left by a holder
// that died inside the lock: its change is put right before anything reads
// the table.
void MarkBusy() {
    if (g_table->h.busy != 0) RepairTable();
    g_table->h.busy = static_cast<uint64_t>(getpid());
}

// Ends a locked stretch that registering could not finish.
APIRET LeaveLocked(APIRET rc) {
    g_table->h.busy = 0;
    sys_flock(g_fd, LOCK_UN);
    return rc;
}

// A free process slot, or -1. A slot with our pid belongs to an ended
// process whose pid we got; when none is free, ended processes give theirs.
int FreeProcSlot(pid_t me) {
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
    return freeSlot;
}

// Gives this process a slot and its record lock at offset = pid, the proof
// that it lives, once per table.
APIRET RegisterProcess() {
    if (g_myProc >= 0) return NO_ERROR;
    const pid_t me = getpid();
    const int freeSlot = FreeProcSlot(me);
    if (freeSlot < 0) return LeaveLocked(ERROR_NOT_ENOUGH_MEMORY);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = me;
    fl.l_len = 1;
    if (sys_fcntl(g_fd, F_SETLK, &fl) != 0) return LeaveLocked(OsCodeFromErrno(errno));
    g_myToken = NewToken();
    g_table->procs[freeSlot] = ProcSlot{me, 0, g_myToken};
    g_myProc = freeSlot;
    ReclaimEnded();
    return NO_ERROR;
}

}  // namespace

// Opens the session's table (creating it when `create`) and takes its lock.
// On success the lock is held and the process is registered. Without
// `create`, a session without a table answers ERROR_FILE_NOT_FOUND: it has no
// segment, so every mapping this process still has is stale and goes.
APIRET LockTable(bool create) {
    if (g_pid != getpid()) LeaveParentsDescriptor();
    APIRET rc = MakeLocalMaps();
    if (rc != NO_ERROR) return rc;
    char path[512];
    rc = FindTablePath(create, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat st;
        rc = OpenTableFile(create, path, sizeof path);
        if (rc == NO_ERROR) rc = LockTableFile(&st);
        if (rc == NO_ERROR) rc = CheckTableFile(path, st);
        if (rc == kOpenAgain) continue;
        if (rc == NO_ERROR && !SameTableFile(st)) rc = OpenNewTable(path, st);
        if (rc != NO_ERROR) return rc;
        MarkBusy();
        rc = RegisterProcess();
        if (rc != NO_ERROR) return rc;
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
        g_table->h.busy = 0;
        CloseTable(true);   // drops the flock and our record lock with the descriptor
        ReleaseShmFolder();
        return;
    }
    g_table->h.busy = 0;
    sys_flock(g_fd, LOCK_UN);
}

namespace {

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
    if (g_table->h.busy != 0) RepairTable();
    g_table->h.busy = static_cast<uint64_t>(getpid());
    DropProcess(static_cast<uint32_t>(g_myProc), false);
    g_myProc = -1;
    // The last holder of the pool takes it along.
    if (!GroupHeld()) DropGroup(false);
    const bool empty = g_table->h.liveSegments == 0;
    if (empty) RemoveTableObjects();
    g_table->h.busy = 0;
    sys_flock(g_fd, LOCK_UN);
    if (empty) ReleaseShmFolder();
}

}  // namespace

}  // namespace namedmem
