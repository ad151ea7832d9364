// Named mutex semaphores (promises in mutex_sem.h).
//
// Each semaphore is one object in /dev/shm: a header with a process-shared,
// robust, error-checking pthread mutex, then a table of reader slots. The
// mutex gives ownership by thread and recovery from a dead owner
// (EOWNERDEAD); the header keeps the owner and the recursion count, written
// only by the owning thread. Every process that has the object open holds a
// shared flock on its descriptor; the closer that can turn that into an
// exclusive one is the last and removes the name.
//
// Shared requests (mutex_sem.h). Invariant: a thread is inside a shared
// hold exactly while its slot's `busy` word is 1 and it owns the slot's
// `reading` mutex; `writing` is 1 from the moment an owner has the mutex
// until just before it lets it go. A reader sets busy and then reads
// writing, an owner sets writing and then reads every busy word, both as
// sequentially consistent operations: so at least one of the two sees the
// other, and a reader that sees an owner steps back before it reads
// anything. The owner then waits on each busy reader's `reading` mutex,
// which the kernel hands over when the reader lets it go or dies.
// Recovery: a slot is a thread's from its first shared request until the
// thread ends or its process closes the semaphore (its pid in the slot,
// taken by compare-and-swap); the slots of a process that ended without
// giving them back are taken over once no free slot is left and the pid is
// found gone. A reader killed inside its hold leaves `reading` owner-dead:
// the waiting owner gets it with EOWNERDEAD and clears the slot. No mutex
// is held between requests: a robust mutex still held when its memory is
// unmapped would break the thread's list of robust mutexes. An owner killed
// leaves `writing` set: the waiting reader that watches the mutex (the
// others sleep on `writing`) gets it with EOWNERDEAD, holds the semaphore as
// its owner and returns 105; its release wakes the others.
#include "platform/mutex_sem.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/notice.h"
#include "platform/process_info.h"
#include "platform/shm_objects.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>

namespace {

constexpr uint64_t kSemMagic = 0x314d455358544d4bull;   // "KMTXSEM1"
constexpr uint32_t kSemFormat = 2;
constexpr size_t kObjectSize = 64 * 1024;
constexpr size_t kHeaderRoom = 256;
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
    uint32_t writing;    // 1 while an owner holds the mutex (see above)
    uint32_t slotHigh;   // every slot ever taken lies below it
    int32_t watcher;     // pid of a waiting reader that waits on the mutex itself, 0 = none
    uint32_t sleepers;   // readers asleep on `writing` until the owner goes
    int32_t handoff;     // pid of a waiter owed the mutex next, 0 = none
    int32_t spinning[8]; // pids of the threads spinning for it now, 0 = a free place (SpinFor)
};
static_assert(sizeof(SemHeader) <= kHeaderRoom);

// One thread's place among the readers, on a cache line of its own.
struct alignas(64) ReaderSlot {
    pthread_mutex_t reading;   // held by its thread while it reads
    uint32_t busy;             // 1 while it reads
    int32_t pid;               // the process whose thread has the slot; 0 = free
};
constexpr uint32_t kReaderSlots = static_cast<uint32_t>((kObjectSize - kHeaderRoom) / sizeof(ReaderSlot));

ReaderSlot *Slots(SemHeader *h) {
    return reinterpret_cast<ReaderSlot *>(reinterpret_cast<char *>(h) + kHeaderRoom);
}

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

pid_t MyPid() { return static_cast<pid_t>(CurrentProcessId()); }

bool OwnedByMe(const SemHeader *h) {
    return Load(h->ownerPid) == MyPid() && Load(h->ownerTid) == MyTid();
}

void TakeOwnership(SemHeader *h) {
    Store(h->ownerPid, MyPid());
    Store(h->ownerTid, MyTid());
    h->count = 1;
}

// A child of fork has no handles: the inherited descriptors share their flock
// with the parent, so they are dropped without touching that lock.
void ForgetInherited() {
    if (g_pid == MyPid()) return;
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
    g_pid = MyPid();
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

// The slots' mutexes: robust, so that a dead thread's come back; neither
// inherits priority, so an uncontended lock or unlock stays in user space.
int InitSlotMutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}

APIRET InitMutex(SemHeader *h, bool readers) {
    if (readers)
        for (uint32_t i = 0; i < kReaderSlots; ++i) {
            ReaderSlot &s = Slots(h)[i];
            if (int rc = InitSlotMutex(&s.reading)) return OsCodeFromErrno(rc, ERROR_NOT_ENOUGH_MEMORY);
        }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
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
    if (rc == NO_ERROR) rc = InitMutex(h, true);
    bool locked = false;
    if (rc == NO_ERROR && owned) {
        int r = pthread_mutex_lock(&h->mutex);
        if (r != 0) rc = OsCodeFromErrno(r);
        else {
            locked = true;
            TakeOwnership(h);
            h->writing = 1;   // an owner from its first instant: readers wait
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

// A wait that is likely to end within microseconds (a pool call holds the
// lock that long) first spins a little in user space, as an adaptive mutex
// does, and only then sleeps in the kernel: a sleep and its wake-up cost
// more than the holder's whole call.
constexpr int kSpins = 2000;
// A waiter asleep this long is owed the next turn (LockWithTimeout).
constexpr long kOwedAfterMs = 50;
// A sleep that a killed process could make endless (a watcher or a waiter
// owed the mutex, killed) looks again after this long.
constexpr long kRecheckMs = 50;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spinners beyond a quarter of the processors (at most 8) would take the
// processors that the holder and the woken waiters need: they sleep at
// once. A spinner holds a place in the semaphore's header for its spin; a
// place left by a spinner that was killed is found, once every place is
// taken, by asking whether its process still lives.
uint32_t MaxSpinners() {
    static const uint32_t n = [] {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        const long quarter = cpus >= 8 ? cpus / 4 : 1;
        return static_cast<uint32_t>(quarter < 8 ? quarter : 8);
    }();
    return n;
}

bool ProcessGone(int32_t pid);

int32_t *TakeSpinPlace(SemHeader *h) {
    const int32_t me = static_cast<int32_t>(MyPid());
    for (uint32_t i = 0; i < MaxSpinners(); ++i) {
        int32_t none = 0;
        if (__atomic_compare_exchange_n(&h->spinning[i], &none, me, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return &h->spinning[i];
    }
    static thread_local uint32_t next = 0;
    int32_t &place = h->spinning[next++ % MaxSpinners()];
    int32_t seen = __atomic_load_n(&place, __ATOMIC_ACQUIRE);
    if (seen != me && ProcessGone(seen)) __atomic_compare_exchange_n(&place, &seen, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    return nullptr;
}

template <typename Done>
bool SpinFor(SemHeader *h, Done done) {
    if (done()) return true;
    int32_t *place = TakeSpinPlace(h);
    if (!place) return false;
    bool ok = false;
    for (int i = 0; i < kSpins && !(ok = done()); ++i) CpuRelax();
    __atomic_store_n(place, 0, __ATOMIC_RELEASE);
    return ok;
}

uint32_t LoadSeq(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
void StoreSeq(uint32_t &v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }

// Locks a slot's mutex; a dead holder's lock is taken over (its hold ended with it).
void LockSlotMutex(pthread_mutex_t *m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

// A new owner: readers arriving from now on step back, and those inside
// are waited for (each one's `reading` mutex comes back when it lets go or dies).
void WaitForReaders(SemHeader *h) {
    StoreSeq(h->writing, 1);
    const uint32_t high = LoadSeq(h->slotHigh);
    for (uint32_t i = 0; i < high && i < kReaderSlots; ++i) {
        ReaderSlot &s = Slots(h)[i];
        if (SpinFor(h, [&] { return !LoadSeq(s.busy); })) continue;
        LockSlotMutex(&s.reading);
        if (LoadSeq(s.busy)) StoreSeq(s.busy, 0);   // its reader died inside
        pthread_mutex_unlock(&s.reading);
    }
}

// This thread's reader slots, by semaphore handle: valid while the handle
// (index and generation) is the same and the thread's process has not
// forked since. Read and changed under g_mutex.
struct MySlot {
    int index = -1;
    uint16_t gen = 0;
    pid_t pid = 0;
    ReaderSlot *slot = nullptr;
};
struct MySlots {
    MySlot at[4];
    // A thread that ends gives its slots back, where their semaphore is still open.
    ~MySlots();
};
thread_local MySlots t_slots;

bool Valid(const MySlot &m) {
    return m.slot && m.index >= 0 && m.pid == MyPid() && g_handles[m.index].used && g_handles[m.index].gen == m.gen;
}

void GiveSlot(ReaderSlot *s) { __atomic_store_n(&s->pid, 0, __ATOMIC_RELEASE); }

MySlots::~MySlots() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (MySlot &m : at)
        if (Valid(m)) GiveSlot(m.slot);
}

bool ProcessGone(int32_t pid) { return pid > 0 && sys_kill(pid, 0) != 0 && errno == ESRCH; }

// Takes slot s for this thread when it is free (or its process is gone).
bool Claim(ReaderSlot &s, bool takeOver) {
    int32_t seen = __atomic_load_n(&s.pid, __ATOMIC_ACQUIRE);
    if (seen != 0 && !(takeOver && ProcessGone(seen))) return false;
    if (!__atomic_compare_exchange_n(&s.pid, &seen, static_cast<int32_t>(MyPid()), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return false;
    // A dead thread's hold is over: its reading mutex comes back, its busy word goes.
    const int q = pthread_mutex_trylock(&s.reading);
    if (q == EOWNERDEAD) pthread_mutex_consistent(&s.reading);
    if (q == 0 || q == EOWNERDEAD) pthread_mutex_unlock(&s.reading);
    StoreSeq(s.busy, 0);
    return true;
}

// This thread's slot in the semaphore of handle e (index), taken at its
// first shared request; null when every slot is taken. Under g_mutex.
ReaderSlot *TakeSlot(Handle *e, int index) {
    MySlot *free = nullptr;
    for (MySlot &m : t_slots.at) {
        if (Valid(m) && m.index == index) return m.slot;
        if (!free && !Valid(m)) free = &m;
    }
    if (!free) return nullptr;
    SemHeader *h = e->hdr;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < kReaderSlots; ++i) {
            ReaderSlot &s = Slots(h)[i];
            if (!Claim(s, pass == 1)) continue;
            uint32_t high = LoadSeq(h->slotHigh);
            while (high < i + 1 && !__atomic_compare_exchange_n(&h->slotHigh, &high, i + 1, false,
                                                                 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            }
            *free = MySlot{index, e->gen, MyPid(), &s};
            return &s;
        }
    return nullptr;
}

// Every slot of this process in the semaphore goes back before its memory
// is unmapped (no thread of the process is reading: the close checked).
void GiveProcessSlots(SemHeader *h) {
    const uint32_t high = LoadSeq(h->slotHigh);
    for (uint32_t i = 0; i < high && i < kReaderSlots; ++i)
        if (__atomic_load_n(&Slots(h)[i].pid, __ATOMIC_ACQUIRE) == static_cast<int32_t>(MyPid()))
            GiveSlot(&Slots(h)[i]);
}

timespec RealtimeIn(long ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Waits end at a time of CLOCK_REALTIME, the clock of pthread_mutex_timedlock.
timespec Deadline(ULONG timeout) { return RealtimeIn(timeout == SEM_INDEFINITE_WAIT ? 0 : static_cast<long>(timeout)); }

long MsUntil(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

bool Before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int TimedLock(pthread_mutex_t *m, const timespec &until) {
    int r;
    do { r = pthread_mutex_timedlock(m, &until); } while (r == EINTR);
    return r;
}

// A newcomer waits while another waiter is owed the mutex (h->handoff), so
// that it cannot take it first. A waiter that died owing it is found
// within kRecheckMs and its claim dropped.
void WaitForHandoff(SemHeader *h, ULONG timeout, const timespec &until) {
    for (;;) {
        const int32_t owed = __atomic_load_n(&h->handoff, __ATOMIC_SEQ_CST);
        if (owed == 0 || owed == static_cast<int32_t>(MyPid())) return;
        timespec wait{0, kRecheckMs * 1000000L};
        if (timeout != SEM_INDEFINITE_WAIT) {
            const long left = MsUntil(until);
            if (left <= 0) return;
            if (left < kRecheckMs) wait = {0, left * 1000000L};
        }
        const long rc = sys_futex(&h->handoff, FUTEX_WAIT, static_cast<unsigned>(owed), &wait);
        int32_t dead = owed;
        if (rc != 0 && errno == ETIMEDOUT && ProcessGone(owed))
            __atomic_compare_exchange_n(&h->handoff, &dead, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
}

// Takes the mutex. The mutex lets a running thread take it before a
// sleeping waiter (handing it to a waiter that must first be scheduled
// again costs a wake-up per call, and under many processes most of the
// throughput); a waiter that has slept kOwedAfterMs is owed the next
// turn, and newcomers wait for it, so no waiter starves.
int LockWithTimeout(SemHeader *h, ULONG timeout) {
    pthread_mutex_t *m = &h->mutex;
    if (timeout == SEM_IMMEDIATE_RETURN) {
        int r = pthread_mutex_trylock(m);
        return r == EBUSY ? ETIMEDOUT : r;
    }
    const timespec until = Deadline(timeout);
    WaitForHandoff(h, timeout, until);
    int r = EBUSY;
    if (SpinFor(h, [&] { return (r = pthread_mutex_trylock(m)) != EBUSY; }) && r != EDEADLK) return r;
    timespec soon = RealtimeIn(kOwedAfterMs);
    if (timeout != SEM_INDEFINITE_WAIT && Before(until, soon)) soon = until;
    r = TimedLock(m, soon);
    if (r != ETIMEDOUT || (timeout != SEM_INDEFINITE_WAIT && !Before(soon, until))) return r;
    int32_t none = 0;
    const bool owed = __atomic_compare_exchange_n(&h->handoff, &none, static_cast<int32_t>(MyPid()), false,
                                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    r = timeout == SEM_INDEFINITE_WAIT ? pthread_mutex_lock(m) : TimedLock(m, until);
    if (owed) {
        __atomic_store_n(&h->handoff, 0, __ATOMIC_SEQ_CST);
        sys_futex(&h->handoff, FUTEX_WAKE, INT32_MAX, nullptr);
    }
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
        APIRET rc = InitMutex(h, false);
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
    bool readers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ForgetInherited();
        Handle *e = FindHandle(hmtx);
        if (!e) return ERROR_INVALID_HANDLE;
        ++e->busy;   // keeps the mapping while this thread waits
        h = e->hdr;
        readers = e->fd >= 0;
    }
    APIRET rc;
    int r = LockWithTimeout(h, timeout);
    if (r == 0) {
        TakeOwnership(h);
        if (readers) WaitForReaders(h);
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
        if (readers) WaitForReaders(h);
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

ULONG RemainingMs(ULONG timeout, const timespec &deadline) {
    if (timeout == SEM_INDEFINITE_WAIT || timeout == SEM_IMMEDIATE_RETURN) return timeout;
    const long left = MsUntil(deadline);
    return left > 0 ? static_cast<ULONG>(left) : SEM_IMMEDIATE_RETURN;
}

// This thread waits on the mutex for the readers, unless another does: one
// whose process is gone (killed while it watched) is taken over.
bool BecomeWatcher(SemHeader *h, bool slept) {
    int32_t seen = 0;
    const int32_t me = static_cast<int32_t>(MyPid());
    if (__atomic_compare_exchange_n(&h->watcher, &seen, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    // Asked only after a sleep that the watcher's release did not end.
    return slept && seen != me && ProcessGone(seen) &&
           __atomic_compare_exchange_n(&h->watcher, &seen, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Sleeps while an owner holds h, woken by its release. The sleep is cut
// at kRecheckMs, so that a reader whose watcher was killed comes to watch
// the mutex itself. False when the caller's timeout ran out.
bool SleepWhileWriting(SemHeader *h, ULONG timeout, const timespec *deadline) {
    __atomic_fetch_add(&h->sleepers, 1, __ATOMIC_SEQ_CST);
    timespec wait{0, kRecheckMs * 1000000L};
    if (timeout != SEM_INDEFINITE_WAIT) {
        const long left = MsUntil(*deadline);
        if (left < kRecheckMs) wait = {0, left > 0 ? left * 1000000L : 0};
    }
    if (LoadSeq(h->writing) && (wait.tv_sec || wait.tv_nsec)) sys_futex(&h->writing, FUTEX_WAIT, 1, &wait);
    __atomic_fetch_sub(&h->sleepers, 1, __ATOMIC_SEQ_CST);
    return timeout == SEM_INDEFINITE_WAIT || MsUntil(*deadline) > 0 || !LoadSeq(h->writing);
}

APIRET RequestMutexSemShared(HMTX hmtx, ULONG timeout, BOOL32 *exclusive) {
    if (!exclusive) return ERROR_INVALID_PARAMETER;
    *exclusive = 1;
    SemHeader *h = nullptr;
    ReaderSlot *slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ForgetInherited();
        Handle *e = FindHandle(hmtx);
        if (!e) return ERROR_INVALID_HANDLE;
        // A private semaphore has no readers' table; an owner reading
        // holds it already; a thread without a slot takes it whole.
        if (e->fd >= 0 && !OwnedByMe(e->hdr)) slot = TakeSlot(e, static_cast<int>(e - g_handles));
        if (slot) {
            ++e->busy;   // the mapping stays while this thread waits or reads
            h = e->hdr;
        }
    }
    if (!slot) return DosRequestMutexSem(hmtx, timeout);
    APIRET rc = NO_ERROR;
    timespec deadline = Deadline(timeout);
    bool slept = false;
    for (;;) {
        LockSlotMutex(&slot->reading);
        StoreSeq(slot->busy, 1);
        if (!LoadSeq(h->writing)) {
            *exclusive = 0;
            return NO_ERROR;   // busy stays counted until the release
        }
        // An owner is in: step back and wait for it, a moment in user
        // space, then asleep. One waiting reader (the watcher) sleeps on the
        // mutex itself, so that an owner's death reaches it; the others
        // sleep on `writing`, which the owner's release wakes all at once,
        // instead of being handed the mutex one after another.
        StoreSeq(slot->busy, 0);
        pthread_mutex_unlock(&slot->reading);
        if (SpinFor(h, [&] { return !LoadSeq(h->writing); })) continue;
        if (!BecomeWatcher(h, slept)) {
            slept = true;
            if (SleepWhileWriting(h, timeout, &deadline)) continue;
            rc = ERROR_TIMEOUT;
            break;
        }
        const int r = LockWithTimeout(h, RemainingMs(timeout, deadline));
        __atomic_store_n(&h->watcher, 0, __ATOMIC_SEQ_CST);
        if (r == ETIMEDOUT) {
            rc = ERROR_TIMEOUT;
            break;
        }
        if (r == EOWNERDEAD) {   // it died inside: this thread is the owner now
            pthread_mutex_consistent(&h->mutex);
            TakeOwnership(h);
            WaitForReaders(h);
            rc = ERROR_SEM_OWNER_DIED;
            break;
        }
        if (r != 0) {
            rc = OsCodeFromErrno(r, ERROR_INVALID_HANDLE);
            break;
        }
        pthread_mutex_unlock(&h->mutex);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle *e = FindHandle(hmtx);
    if (e) --e->busy;
    return rc;
}

APIRET ReleaseMutexSemShared(HMTX hmtx, BOOL32 exclusive) {
    if (exclusive) return DosReleaseMutexSem(hmtx);
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    Handle *e = FindHandle(hmtx);
    if (!e || e->fd < 0) return ERROR_INVALID_HANDLE;
    const int index = static_cast<int>(e - g_handles);
    for (MySlot &m : t_slots.at)
        if (Valid(m) && m.index == index) {
            if (!LoadSeq(m.slot->busy)) return ERROR_NOT_OWNER;
            StoreSeq(m.slot->busy, 0);
            pthread_mutex_unlock(&m.slot->reading);
            --e->busy;
            return NO_ERROR;
        }
    return ERROR_NOT_OWNER;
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
    if (e->fd >= 0) {
        StoreSeq(h->writing, 0);
        if (LoadSeq(h->sleepers)) sys_futex(&h->writing, FUTEX_WAKE, INT32_MAX, nullptr);
    }
    int r = pthread_mutex_unlock(&h->mutex);
    return r == 0 ? NO_ERROR : (r == EPERM ? ERROR_NOT_OWNER : OsCodeFromErrno(r));
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetInherited();
    Handle *e = FindHandle(hmtx);
    if (!e) return ERROR_INVALID_HANDLE;
    if (e->opens == 1 && (Load(e->hdr->ownerPid) == MyPid() || e->busy > 0)) return ERROR_SEM_BUSY;
    if (--e->opens > 0) return NO_ERROR;
    if (e->fd < 0) {
        pthread_mutex_destroy(&e->hdr->mutex);
        sys_free(e->hdr);
    } else {
        char path[512];
        const bool named = ShmObjectPath(e->name, path, sizeof path);
        GiveProcessSlots(e->hdr);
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
