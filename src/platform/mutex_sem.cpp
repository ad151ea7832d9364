// Named mutex semaphores (promises in mutex_sem.h).
//
// Each semaphore is one page in /dev/shm: a header and a process-shared,
// robust, error-checking pthread mutex. The mutex gives ownership by thread
// and recovery from a dead owner (EOWNERDEAD); the header keeps the owner and
// the recursion count, written only by the owning thread. Every process that
// has the object open holds a shared flock on its descriptor; the closer that
// can turn that into an exclusive one is the last and removes the name.
#include "platform/mutex_sem.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/notice.h"
#include "platform/shm_objects.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>

namespace {

constexpr uint64_t kSemMagic = 0x314d455358544d4bull;   // "KMTXSEM1"
constexpr uint32_t kSemFormat = 1;
constexpr size_t kObjectSize = 4096;
constexpr int kMaxHandles = 256;
constexpr size_t kNameMax = 256;

struct SemHeader {
    uint64_t magic;
    uint32_t format;
    uint32_t size;
    pthread_mutex_t mutex;
    int32_t ownerPid;    // 0 = free
    int32_t ownerTid;
    uint32_t count;      // recursion depth of the owner
    uint32_t pad;
};
static_assert(sizeof(SemHeader) <= kObjectSize);

struct Handle {
    uint16_t gen = 0;
    bool used = false;
    char name[kNameMax] = {};   // upper-case OS/2 name; empty when private
    int fd = -1;
    SemHeader *hdr = nullptr;
    int opens = 0;
    int busy = 0;               // threads inside a request
};

std::mutex g_mutex;
Handle g_handles[kMaxHandles];
pid_t g_pid = 0;

pid_t MyTid() {
    thread_local pid_t tid = gettid();
    return tid;
}

int32_t Load(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void Store(int32_t &v, int32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

bool OwnedByMe(const SemHeader *h) {
    return Load(h->ownerPid) == getpid() && Load(h->ownerTid) == MyTid();
}

void TakeOwnership(SemHeader *h) {
    Store(h->ownerPid, getpid());
    Store(h->ownerTid, MyTid());
    h->count = 1;
}

// A child of fork has no handles: the inherited descriptors share their flock
// with the parent, so they are dropped without touching that lock.
void ForgetInherited() {
    if (g_pid == getpid()) return;
    if (g_pid != 0) {
        for (Handle &h : g_handles) {
            if (!h.used) continue;
            if (h.fd >= 0) {
                sys_munmap(h.hdr, kObjectSize);
                sys_close(h.fd);
            }   // a private semaphore's memory is the parent's heap copy: left alone
            const uint16_t gen = h.gen;
            h = Handle{};
            h.gen = gen;
        }
    }
    g_pid = getpid();
}

// A child of fork must not inherit the table's mutex locked by another thread.
__attribute__((constructor)) void InstallForkHandlers() {
    pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, [] { g_mutex.unlock(); });
}

APIRET ResolveName(PCSZ name, char *upper, char *path, size_t pathSize) {
    const APIRET rc = UpperObjectName(name, "\\SEM32\\", upper, kNameMax);
    if (rc != NO_ERROR) return rc;
    if (!ShmObjectPath(upper, path, pathSize)) {
        if (*NamesProblem() == '\0') return ERROR_FILENAME_EXCED_RANGE;
        RefuseNames(NamesProblem());
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

HMTX MakeHandle(int index) {
    return (static_cast<HMTX>(g_handles[index].gen) << 16) | static_cast<HMTX>(index + 1);
}

Handle *FindHandle(HMTX h) {
    const ULONG index = (h & 0xFFFFu);
    if (index == 0 || index > kMaxHandles) return nullptr;
    Handle &e = g_handles[index - 1];
    if (!e.used || e.gen != ((h >> 16) & 0xFFFFu)) return nullptr;
    return &e;
}

int FindByName(const char *upper) {
    for (int i = 0; i < kMaxHandles; ++i)
        if (g_handles[i].used && g_handles[i].name[0] && std::strcmp(g_handles[i].name, upper) == 0)
            return i;
    return -1;
}

int FreeIndex() {
    for (int i = 0; i < kMaxHandles; ++i)
        if (!g_handles[i].used) return i;
    return -1;
}

APIRET InitMutex(SemHeader *h) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    int rc = pthread_mutex_init(&h->mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) return OsCodeFromErrno(rc, ERROR_NOT_ENOUGH_MEMORY);
    h->format = kSemFormat;
    h->size = kObjectSize;
    h->magic = kSemMagic;
    return NO_ERROR;
}

void Unpublish(int fd, const char *path) {
    // Last one out removes the name, unless it names a newer object by now.
    if (sys_flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat mine, named;
    if (sys_fstat(fd, &mine) == 0 && mine.st_nlink > 0 && sys_stat(path, &named) == 0 &&
        named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
        sys_unlink(path);
}

// Takes slot `index` for a semaphore object now open and mapped.
void FillHandle(int index, const char *upper, int fd, SemHeader *h) {
    Handle &e = g_handles[index];
    e.used = true;
    std::strcpy(e.name, upper);
    e.fd = fd;
    e.hdr = h;
    e.opens = 1;
    e.busy = 0;
}

APIRET CreateNamed(const char *upper, const char *path, bool owned, int index) {
    if (!EnsureShmFolder()) {
        RefuseNames(NamesProblem());
        return ERROR_ACCESS_DENIED;
    }
    // The folder may have moved to a new key: the name goes with it.
    char moved[512];
    if (ShmObjectPath(upper, moved, sizeof moved)) path = moved;
    static unsigned counter = 0;
    char tmpName[96], tmpPath[512];
    std::snprintf(tmpName, sizeof tmpName, "\\~SEMNEW\\%d.%u", static_cast<int>(getpid()), ++counter);
    if (!ShmObjectPath(tmpName, tmpPath, sizeof tmpPath)) return ERROR_FILENAME_EXCED_RANGE;
    // Made unnamed, it appears under its name complete or not at all, and a
    // creator killed meanwhile leaves nothing. Only where unnamed objects are
    // not supported is it made under a name of its own (with the creator's
    // pid) and linked.
    bool named = false;
    int fd = OpenUnnamedObject(tmpPath, &named);
    if (fd < 0) {
        const APIRET rc = OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
        ReleaseShmFolder();
        return rc;
    }
    APIRET rc = NO_ERROR;
    void *p = MAP_FAILED;
    if (sys_ftruncate(fd, kObjectSize) != 0 || sys_fallocate(fd, 0, kObjectSize) != 0)
        rc = OsCodeForMemory(errno);
    else if ((p = sys_mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        rc = OsCodeForMemory(errno);
    auto *h = static_cast<SemHeader *>(p);
    if (rc == NO_ERROR) rc = InitMutex(h);
    bool locked = false;
    if (rc == NO_ERROR && owned) {
        int r = pthread_mutex_lock(&h->mutex);
        if (r != 0) rc = OsCodeFromErrno(r);
        else {
            locked = true;
            TakeOwnership(h);
        }
    }
    if (rc == NO_ERROR && sys_flock(fd, LOCK_SH) != 0) rc = OsCodeFromErrno(errno);
    if (rc == NO_ERROR) {
        auto publish = [&] { return named ? sys_link(tmpPath, path) : NameObject(fd, path); };
        int linked = publish();
        // The session's folder went with its last object meanwhile: once more.
        if (linked != 0 && errno == ENOENT && !named && EnsureShmFolder()) linked = publish();
        if (linked != 0) rc = errno == EEXIST ? ERROR_DUPLICATE_NAME : OsCodeFromErrno(errno);
    }
    if (named) sys_unlink(tmpPath);
    if (rc != NO_ERROR) {
        if (locked) {
            h->count = 0;
            Store(h->ownerPid, 0);
            pthread_mutex_unlock(&h->mutex);
        }
        if (p != MAP_FAILED) sys_munmap(p, kObjectSize);
        sys_close(fd);
        ReleaseShmFolder();   // made for this object alone, perhaps
        return rc;
    }
    FillHandle(index, upper, fd, h);
    return NO_ERROR;
}

APIRET OpenNamed(const char *upper, const char *path, int index) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = sys_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) return errno == ENOENT ? ERROR_SEM_NOT_FOUND : OsCodeFromErrno(errno, ERROR_OPEN_FAILED);
        if (sys_flock(fd, LOCK_SH) != 0) {
            APIRET rc = OsCodeFromErrno(errno);
            sys_close(fd);
            return rc;
        }
        struct stat st;
        if (sys_fstat(fd, &st) != 0) {
            APIRET rc = OsCodeFromErrno(errno);
            sys_close(fd);
            return rc;
        }
        if (st.st_nlink == 0) {   // its last user removed it meanwhile
            sys_close(fd);
            continue;
        }
        if (!OwnPrivateObject(st) || st.st_size != static_cast<off_t>(kObjectSize)) {
            RefuseObject(path, OwnPrivateObject(st) ? "of another layout" : ForeignReason(st));
            sys_close(fd);
            return ERROR_ACCESS_DENIED;
        }
        void *p = sys_mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            APIRET rc = OsCodeFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
            sys_close(fd);
            return rc;
        }
        auto *h = static_cast<SemHeader *>(p);
        if (h->magic != kSemMagic || h->format != kSemFormat || h->size != kObjectSize) {
            RefuseObject(path, "of another layout");
            sys_munmap(p, kObjectSize);
            sys_close(fd);
            return ERROR_ACCESS_DENIED;
        }
        FillHandle(index, upper, fd, h);
        return NO_ERROR;
    }
    return ERROR_SEM_NOT_FOUND;
}

int LockWithTimeout(pthread_mutex_t *m, ULONG timeout) {
    if (timeout == SEM_INDEFINITE_WAIT) return pthread_mutex_lock(m);
    if (timeout == SEM_IMMEDIATE_RETURN) {
        int r = pthread_mutex_trylock(m);
        return r == EBUSY ? ETIMEDOUT : r;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(timeout / 1000);
    until.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int r;
    do { r = pthread_mutex_timedlock(m, &until); } while (r == EINTR);
    return r;
}

}  // namespace

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG, BOOL32 fState) {
    if (!phmtx) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    const int index = FreeIndex();
    if (index < 0) return ERROR_TOO_MANY_HANDLES;
    if (!name) {   // private to the process
        auto *h = static_cast<SemHeader *>(sys_calloc(1, sizeof(SemHeader)));
        if (!h) return ERROR_NOT_ENOUGH_MEMORY;
        APIRET rc = InitMutex(h);
        if (rc == NO_ERROR && fState) {
            int r = pthread_mutex_lock(&h->mutex);
            if (r != 0) rc = OsCodeFromErrno(r);
            else TakeOwnership(h);
        }
        if (rc != NO_ERROR) {
            sys_free(h);
            return rc;
        }
        Handle &e = g_handles[index];
        e.used = true;
        e.name[0] = '\0';
        e.fd = -1;
        e.hdr = h;
        e.opens = 1;
        e.busy = 0;
        *phmtx = MakeHandle(index);
        return NO_ERROR;
    }
    char upper[kNameMax], path[512];
    APIRET rc = ResolveName(name, upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    if (FindByName(upper) >= 0) return ERROR_DUPLICATE_NAME;
    rc = CreateNamed(upper, path, fState != 0, index);
    if (rc == NO_ERROR) *phmtx = MakeHandle(index);
    return rc;
}

APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx) {
    if (!phmtx) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    if (!name) {   // by handle, as OS/2 allows
        Handle *e = FindHandle(*phmtx);
        if (!e) return ERROR_INVALID_HANDLE;
        ++e->opens;
        return NO_ERROR;
    }
    char upper[kNameMax], path[512];
    APIRET rc = ResolveName(name, upper, path, sizeof path);
    if (rc != NO_ERROR) return rc;
    int index = FindByName(upper);
    if (index >= 0) {
        ++g_handles[index].opens;
        *phmtx = MakeHandle(index);
        return NO_ERROR;
    }
    index = FreeIndex();
    if (index < 0) return ERROR_TOO_MANY_HANDLES;
    rc = OpenNamed(upper, path, index);
    if (rc == NO_ERROR) *phmtx = MakeHandle(index);
    return rc;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout) {
    SemHeader *h;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ForgetInherited();
        Handle *e = FindHandle(hmtx);
        if (!e) return ERROR_INVALID_HANDLE;
        ++e->busy;   // keeps the mapping while this thread waits
        h = e->hdr;
    }
    APIRET rc;
    int r = LockWithTimeout(&h->mutex, timeout);
    if (r == 0) {
        TakeOwnership(h);
        rc = NO_ERROR;
    } else if (r == EDEADLK) {   // the owner asks again: count up
        ++h->count;
        rc = NO_ERROR;
    } else if (r == ETIMEDOUT && OwnedByMe(h)) {   // trylock does not tell the owner apart
        ++h->count;
        rc = NO_ERROR;
    } else if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&h->mutex);
        TakeOwnership(h);
        rc = ERROR_SEM_OWNER_DIED;
    } else if (r == ETIMEDOUT) {
        rc = ERROR_TIMEOUT;
    } else {
        rc = OsCodeFromErrno(r, ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle *e = FindHandle(hmtx);
    if (e) --e->busy;
    return rc;
}

APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, TID *ptid, ULONG *pulCount) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    Handle *e = FindHandle(hmtx);
    if (!e) return ERROR_INVALID_HANDLE;
    // Read without the mutex: a snapshot, as OS/2's query is.
    const int32_t pid = Load(e->hdr->ownerPid);
    if (ppid) *ppid = static_cast<PID>(pid > 0 ? pid : 0);
    if (ptid) *ptid = pid > 0 ? static_cast<TID>(Load(e->hdr->ownerTid)) : 0;
    if (pulCount) *pulCount = pid > 0 ? e->hdr->count : 0;
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    Handle *e = FindHandle(hmtx);
    if (!e) return ERROR_INVALID_HANDLE;
    SemHeader *h = e->hdr;
    if (!OwnedByMe(h)) return ERROR_NOT_OWNER;
    if (--h->count > 0) return NO_ERROR;
    Store(h->ownerPid, 0);
    Store(h->ownerTid, 0);
    int r = pthread_mutex_unlock(&h->mutex);
    return r == 0 ? NO_ERROR : (r == EPERM ? ERROR_NOT_OWNER : OsCodeFromErrno(r));
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    Handle *e = FindHandle(hmtx);
    if (!e) return ERROR_INVALID_HANDLE;
    if (e->opens == 1 && (Load(e->hdr->ownerPid) == getpid() || e->busy > 0)) return ERROR_SEM_BUSY;
    if (--e->opens > 0) return NO_ERROR;
    if (e->fd < 0) {
        pthread_mutex_destroy(&e->hdr->mutex);
        sys_free(e->hdr);
    } else {
        char path[512];
        const bool named = ShmObjectPath(e->name, path, sizeof path);
        sys_munmap(e->hdr, kObjectSize);
        if (named) Unpublish(e->fd, path);
        sys_close(e->fd);
        if (named) ReleaseShmFolder();
    }
    const uint16_t gen = static_cast<uint16_t>(e->gen + 1);
    *e = Handle{};
    e->gen = gen;
    return NO_ERROR;
}
