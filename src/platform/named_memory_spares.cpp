// Keeping the objects of destroyed segments under spare names, and reusing
// them for new segments of about their size.
#include "platform/named_memory_internal.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace namedmem {

// ---- Spares -------------------------------------------------------------------
//
// Allocating and freeing the pages of a large tmpfs object costs several
// times more than reusing backed pages, so the object of a destroyed segment
// may be kept under a spare name for the next creation of about its size.
// Its pages then become the new segment's, so an object is kept only when no
// mapping of it can outlive the destroying call (MayKeep).

namespace {

bool SparePath(uint32_t i, char *path, size_t size) {
    char name[32];
    std::snprintf(name, sizeof name, "~SPARE.%u", i);
    return ShmObjectPath(name, path, size);
}

uint64_t SpareBudget() {
    const uint64_t share = MemoryLimit() / 16;
    return share < kSpareBytesMax ? share : kSpareBytesMax;
}

// The mapping of a destroyed segment that this process kept with its spare.
struct KeptMapping {
    void *addr = nullptr;
    uint64_t len = 0;
    uint32_t index = 0;   // the spare
    uint64_t seq = 0;     // the spare's seq when it was kept
    dev_t dev = 0;        // the object: a table made anew counts seq from 0 again
    ino_t ino = 0;
};
KeptMapping g_kept;   // under g_mutex, like every process-local record

bool KeptIs(uint32_t i) { return g_kept.addr && g_kept.index == i && g_kept.seq == g_table->spares[i].seq; }

// Takes the kept mapping of spare i (object st) where it lies, cut to
// mapLen bytes; false when it cannot, with the kept mapping gone either way.
bool TakeKept(uint32_t i, uint64_t seq, const struct stat &st, uint64_t mapLen, void **out) {
    const KeptMapping k = g_kept;
    if (!k.addr) return false;
    g_kept = KeptMapping{};
    const bool same = k.index == i && k.seq == seq && k.dev == st.st_dev && k.ino == st.st_ino && k.len >= mapLen;
    void *p = same ? sys_mremap(k.addr, k.len, mapLen, 0, nullptr) : MAP_FAILED;
    if (p == MAP_FAILED) {
        sys_munmap(k.addr, k.len);
        return false;
    }
    *out = p;
    return true;
}

void DropSpare(uint32_t i) {
    if (KeptIs(i)) DropKeptMapping();
    char path[512];
    if (g_table->spares[i].size != 0 && SparePath(i, path, sizeof path)) sys_unlink(path);
    g_table->spares[i] = Spare{};
}

}  // namespace

void DropKeptMapping() {
    if (g_kept.addr) sys_munmap(g_kept.addr, g_kept.len);
    g_kept = KeptMapping{};
}

void KeepMapping(uint32_t index, void *addr, uint64_t len) {
    DropKeptMapping();
    char path[512];
    struct stat st;
    if (!SparePath(index, path, sizeof path) || sys_lstat(path, &st) != 0) {
        sys_munmap(addr, len);
        return;
    }
    g_kept = KeptMapping{addr, len, index, g_table->spares[index].seq, st.st_dev, st.st_ino};
}

void CheckKeptMapping() {
    if (g_kept.addr && !KeptIs(g_kept.index)) DropKeptMapping();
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
    DropKeptMapping();
    char path[512];
    for (uint32_t i = 0; i < kMaxSpares; ++i) {
        if (SparePath(i, path, sizeof path)) sys_unlink(path);
        g_table->spares[i] = Spare{};
    }
    __atomic_store_n(&g_table->h.retired, 1u, __ATOMIC_RELEASE);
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
bool KeepAsSpare(const char *path, uint64_t size, uint32_t *index) {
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
            *index = u;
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

// Spare i as the object at path: cut to mapLen, reserved, mapped and
// zero-filled, and only then renamed to path (replacing an object the table
// does not know), so the name never shows old data. The spare is used up
// either way; *fresh asks for a new object instead (the spare was gone or
// not ours).
APIRET ReuseSpare(uint32_t i, const char *path, uint64_t mapLen, void **out, bool *fresh) {
    *fresh = false;
    const uint64_t size = g_table->spares[i].size;
    const uint64_t seq = g_table->spares[i].seq;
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
    // Its pages are all backed (it was reserved whole as a segment): only a
    // spare larger than asked for is cut down.
    if (rc == NO_ERROR && !*fresh && size != mapLen && sys_ftruncate(fd, static_cast<off_t>(mapLen)) != 0)
        rc = OsCodeForMemory(errno);
    if (rc == NO_ERROR && !*fresh && !TakeKept(i, seq, st, mapLen, &p)) rc = MapObject(fd, mapLen, &p);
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

}  // namespace namedmem
