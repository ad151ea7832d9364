// This process's mappings of segments: mapping a live segment wherever the
// kernel puts it, creating a new segment's object, dropping stale mappings,
// and marking the mappings a child of fork shares.
#include "platform/named_memory_internal.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/notice.h"
#include "platform/shm_objects.h"
#include "platform/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

namespace namedmem {

// ---- Local mappings ---------------------------------------------------------

void UnmapLocal(uint32_t slot) {
    LocalMap &m = g_local[slot];
    if (m.gen == 0) return;
    sys_munmap(reinterpret_cast<void *>(m.addr), m.len);
    m = LocalMap{};
}

// Unmaps every mapping of this process whose segment is gone, so that its
// pages are not held here any longer.
void SweepStale(bool now) {
    if (!g_table || !g_local) return;
    CheckKeptMapping();
    if (!now && g_seenEpoch == g_table->h.epoch) return;
    const uint32_t backed = BackedSegs();
    for (uint32_t i = 0; i < g_localHigh; ++i) {   // this process's records; the table's below its mark
        if (g_local[i].gen == 0) continue;
        if (i >= backed || g_table->hashes[i] == 0 || g_table->segs[i].gen != g_local[i].gen) UnmapLocal(i);
    }
    g_seenEpoch = g_table->h.epoch;
}

void UnmapAllLocal() {
    DropKeptMapping();
    if (!g_local) return;
    for (uint32_t i = 0; i < g_localHigh; ++i) UnmapLocal(i);
}

// ---- Segments -----------------------------------------------------------------

bool SegmentPath(uint32_t slot, char *path, size_t size) {
    // The slot keeps the mapped name; rebuild the OS/2 form for names.h.
    char os2[kNameMax + 2];
    int n = std::snprintf(os2, sizeof os2, "\\%s", g_table->segs[slot].name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof os2) return false;
    return ShmObjectPath(os2, path, size);
}

// Maps a live segment into this process, wherever the kernel puts it.
APIRET MapSegment(uint32_t slot) {
    SegSlot &s = g_table->segs[slot];
    // From now on a mapping of another process may exist: never reuse the object.
    if (s.soleMapper != g_table->procs[g_myProc].token) s.soleMapper = 0;
    if (g_local[slot].gen == s.gen) return NO_ERROR;
    UnmapLocal(slot);
    char path[512];
    if (!SegmentPath(slot, path, sizeof path)) return ERROR_FILENAME_EXCED_RANGE;
    int fd = sys_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
    struct stat st;
    APIRET rc = NO_ERROR;
    if (sys_fstat(fd, &st) != 0) rc = OsCodeFromErrno(errno);
    else if (!OwnPrivateObject(st) || static_cast<uint64_t>(st.st_size) != s.mapLen) {
        RefuseObject(path, OwnPrivateObject(st) ? "of another layout" : ForeignReason(st));
        rc = ERROR_ACCESS_DENIED;
    }
    void *p = MAP_FAILED;
    if (rc == NO_ERROR) {
        // Not populated: the pages were backed when the segment was made,
        // and a call touches only those it reads (one name of a pool of
        // millions reads a few pages of its segments, not all of them).
        p = sys_mmap(nullptr, s.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) rc = OsCodeForMemory(errno);
    }
    sys_close(fd);
    if (rc != NO_ERROR) return rc;
    const auto *hdr = static_cast<const SegHeader *>(p);
    if (hdr->magic != kSegMagic || hdr->format != kSegFormat || hdr->gen != s.gen ||
        hdr->slot != slot || hdr->mapLen != s.mapLen) {
        sys_munmap(p, s.mapLen);
        return ERROR_ACCESS_DENIED;
    }
    SetLocalMap(slot, LocalMap{s.gen, reinterpret_cast<uintptr_t>(p), s.mapLen, false});
    return NO_ERROR;
}

// The machine's memory: no segment can be larger. Unknown, no limit here
// (the reservation decides).
uint64_t MemoryLimit() {
    static uint64_t limit = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long size = sysconf(_SC_PAGESIZE);
        return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : UINT64_MAX;
    }();
    return limit;
}

APIRET MapObject(int fd, uint64_t mapLen, void **out) {
    void *p = sys_mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return OsCodeForMemory(errno);
    *out = p;
    return NO_ERROR;
}

// Sizes the object and reserves all of it, so no later access raises SIGBUS.
APIRET Reserve(int fd, uint64_t mapLen) {
    if (sys_ftruncate(fd, static_cast<off_t>(mapLen)) != 0 || sys_fallocate(fd, 0, static_cast<off_t>(mapLen)) != 0)
        return OsCodeForMemory(errno);
    return NO_ERROR;
}

namespace {

// An object under a segment's name that the table does not know was left by
// a process that died making it, and goes; one that is not the user's own is
// refused and stays.
bool RemoveStale(const char *path) {
    struct stat st;
    if (sys_lstat(path, &st) == 0 && !OwnPrivateObject(st)) {
        RefuseObject(path, ForeignReason(st));
        return false;
    }
    sys_unlink(path);
    return true;
}

// Objects from this size on are backed by several threads at once: the
// kernel's work for fresh pages (allocating, zeroing and mapping each one)
// is most of the cost of a large new segment, and it runs side by side for
// different pages, while one posix_fallocate holds the object's lock.
constexpr uint64_t kBackInParallelFrom = 8ull << 20;
constexpr unsigned kBackingThreads = 4;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct BackingPart {
    char *at;
    uint64_t len;
    int error;   // 0, or the errno of a part that could not be backed
};

void BackPart(BackingPart *part) {
    part->error = sys_madvise(part->at, part->len, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
}

void *BackPartThread(void *arg) {
    BackPart(static_cast<BackingPart *>(arg));
    return nullptr;
}

// Backs every page of a fresh shared mapping, writable, in parts side by
// side; each failure is answered here (never a SIGBUS later), as a
// reservation's is. EINVAL: the kernel cannot populate this way.
int BackInParallel(char *p, uint64_t len) {
    const uint64_t step = (len / kBackingThreads + kPage - 1) / kPage * kPage;
    BackingPart parts[kBackingThreads];
    pthread_t threads[kBackingThreads];
    bool started[kBackingThreads] = {};
    unsigned n = 0;
    for (uint64_t at = 0; at < len && n < kBackingThreads; at += step, ++n)
        parts[n] = {p + at, std::min(step, len - at), 0};
    // The first part is this thread's; a part whose thread cannot be had is too.
    for (unsigned i = 1; i < n; ++i) started[i] = pthread_create(&threads[i], nullptr, BackPartThread, &parts[i]) == 0;
    for (unsigned i = 0; i < n; ++i)
        if (!started[i]) BackPart(&parts[i]);
    int error = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (started[i]) pthread_join(threads[i], nullptr);
        if (!error) error = parts[i].error;
    }
    return error;
}

// Sizes a large object and backs it through its mapping, several parts at
// once. Answers EINVAL when this kernel cannot (nothing then is mapped).
APIRET MapBackedInParallel(int fd, uint64_t mapLen, void **out, bool *unsupported) {
    *unsupported = false;
    if (sys_ftruncate(fd, static_cast<off_t>(mapLen)) != 0) return OsCodeForMemory(errno);
    void *p = sys_mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return OsCodeForMemory(errno);
    const int error = BackInParallel(static_cast<char *>(p), mapLen);
    if (error == 0) {
        *out = p;
        return NO_ERROR;
    }
    sys_munmap(p, mapLen);
    *unsupported = error == EINVAL;
    return ERROR_NOT_ENOUGH_MEMORY;
}

// A new object at path, mapped; on failure nothing is left. It gets its name
// only when it is sized, reserved and mapped, so a process killed meanwhile
// leaves nothing (shm_objects.h).
APIRET MakeFresh(const char *path, uint64_t mapLen, void **out) {
    bool named = false;
    int fd = OpenUnnamedObject(path, &named);
    if (fd < 0 && errno == EEXIST) {
        if (!RemoveStale(path)) return ERROR_ACCESS_DENIED;
        fd = OpenUnnamedObject(path, &named);
    }
    if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
    void *p = nullptr;
    bool unsupported = true;
    APIRET rc = NO_ERROR;
    if (mapLen >= kBackInParallelFrom) rc = MapBackedInParallel(fd, mapLen, &p, &unsupported);
    if (unsupported) {
        rc = Reserve(fd, mapLen);
        if (rc == NO_ERROR) rc = MapObject(fd, mapLen, &p);
    }
    if (rc == NO_ERROR && !named) {
        int r = NameObject(fd, path);
        if (r != 0 && errno == EEXIST) r = RemoveStale(path) ? NameObject(fd, path) : 1;
        if (r != 0) {
            rc = r == 1 ? ERROR_ACCESS_DENIED
                        : errno == EEXIST ? ERROR_ALREADY_EXISTS : OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
            sys_munmap(p, mapLen);
        }
    }
    sys_close(fd);
    if (rc != NO_ERROR && named) sys_unlink(path);
    if (rc == NO_ERROR) *out = p;
    return rc;
}

}  // namespace

// The object of a new segment, from a spare of its size when there is one.
// Lacking memory, the spares are given up and a new object is tried once
// more.
APIRET CreateObject(const char *path, uint64_t mapLen, void **out) {
    const int spare = FindSpare(mapLen);
    APIRET rc = NO_ERROR;
    bool fresh = true;
    if (spare >= 0) rc = ReuseSpare(static_cast<uint32_t>(spare), path, mapLen, out, &fresh);
    if (fresh) rc = MakeFresh(path, mapLen, out);
    if (rc == ERROR_NOT_ENOUGH_MEMORY && DropSpares() > 0) rc = MakeFresh(path, mapLen, out);
    return rc;
}

namespace {

// A child of fork shares every mapping of this moment: marked, their objects
// are never reused.
void AtFork(int phase) {
    if (phase == 0) {
        pthread_mutex_lock(&g_mutex);
        if (g_local)
            for (uint32_t i = 0; i < g_localHigh; ++i)
                if (g_local[i].gen != 0) g_local[i].forked = true;
    } else {
        // The child holds no mapping back for a spare: its objects are the
        // parent's to reuse.
        if (phase == 2) DropKeptMapping();
        pthread_mutex_unlock(&g_mutex);
    }
}

__attribute__((constructor)) void InstallForkHandlers() {
    pthread_atfork([] { AtFork(0); }, [] { AtFork(1); }, [] { AtFork(2); });
}

}  // namespace

}  // namespace namedmem
