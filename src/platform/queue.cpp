// Queues, writer side: rings in the runtime folder; the promises are in
// queue.h, the layout and its recovery in queue_layout.h.
#include "platform/queue.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/process_info.h"
#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <time.h>

using namespace queue_layout;

namespace {

constexpr int kRings = 8;
constexpr size_t kPathSize = 600;
constexpr int64_t kRetryFailedPlaceMs = 200;
constexpr int64_t kReaderQuietMs = 1000;     // no heartbeat for this long: look at the lock
constexpr int64_t kLockCheckEveryMs = 500;

// A ring mapped by this process. Fields other than the atomics change only
// under g_mutex, and only while no handle holds the ring (refs == 0).
struct Ring {
    RingHeader *h = nullptr;
    size_t bytes = 0;
    uint32_t capacity = 0;           // as checked when mapped
    int fd = -1;                     // kept for the test of the reader's lock
    char path[kPathSize] = {};
    StatusPage *status = nullptr;
    uint64_t word = 0;               // the status word it was mapped under
    bool live = false;               // may be handed to new opens
    int refs = 0;
    uint32_t gen = 0;                // tells handles of one use of the slot from the next
    std::atomic<bool> stalled{false};      // the last write timed out on a full ring
    std::atomic<int64_t> nextLockCheckMs{0};
    std::atomic<int> lostIndex{-1};        // this process's entry of the lost table
    std::atomic<bool> lostPending{false};  // the entry may hold lines not yet handed on
};

// A queue name in one session: its ring path and status page.
struct Place {
    char folder[512] = {};
    char name[128] = {};
    char path[kPathSize] = {};
    StatusPage *status = nullptr;
    APIRET failure = NO_ERROR;       // why there is no status page
    int64_t retryAtMs = 0;
};

std::mutex g_mutex;
Ring g_rings[kRings];
constexpr int kPlaces = 4;
Place g_places[kPlaces];
int g_placeCount = 0;
std::atomic<unsigned long> g_lostByProcess{0};

HQUEUE MakeHandle(int index) {
    return (static_cast<HQUEUE>(g_rings[index].gen) << 8) | static_cast<HQUEUE>(index + 1);
}

// The ring of an open handle, or -1. Called with g_mutex held.
int RingOf(HQUEUE hq) {
    const long index = static_cast<long>(hq & 0xff) - 1;
    if (index < 0 || index >= kRings) return -1;
    const Ring &r = g_rings[index];
    if (r.refs <= 0 || r.gen != static_cast<uint32_t>(hq >> 8)) return -1;
    return static_cast<int>(index);
}

// Finds (or makes) the place of a queue name in the current session. A status
// page that could not be had is tried again after kRetryFailedPlaceMs.
APIRET FindPlace(PCSZ name, Place **out) {
    const char *folder = RuntimeFolder();
    if (!folder) return ERROR_QUE_NAME_NOT_EXIST;
    if (std::strlen(name) >= sizeof Place::name || std::strlen(folder) >= sizeof Place::folder)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    Place *p = nullptr;
    for (int i = 0; i < g_placeCount && !p; ++i)
        if (std::strcmp(g_places[i].name, name) == 0 && std::strcmp(g_places[i].folder, folder) == 0)
            p = &g_places[i];
    if (p && p->status) {
        *out = p;
        return NO_ERROR;
    }
    if (p && QueueNowMs() < p->retryAtMs) return p->failure;
    if (!p) {
        Place fresh;
        if (!RuntimePath(name, fresh.path, sizeof fresh.path)) return ERROR_INVALID_PARAMETER;
        std::strcpy(fresh.folder, folder);
        std::strcpy(fresh.name, name);
        // A page stays mapped for the life of the process: rings may still
        // point at it after its place was given to a newer session.
        const int slot = g_placeCount < kPlaces ? g_placeCount++ : kPlaces - 1;
        g_places[slot] = fresh;
        p = &g_places[slot];
    }
    unsigned long err = NO_ERROR;
    p->status = QueueMapStatus(p->path, &err);
    if (!p->status) {
        p->failure = static_cast<APIRET>(err);
        p->retryAtMs = QueueNowMs() + kRetryFailedPlaceMs;
        return p->failure;
    }
    *out = p;
    return NO_ERROR;
}

// An announced reader is gone: take the announcement back, unless a new
// reader has announced itself meanwhile.
void ClearDeadReader(StatusPage *status, uint64_t word) {
    if (status && (word & 1)) status->word.compare_exchange_strong(word, word & ~1ull);
}

void Unmap(Ring &r) {
    if (r.h) sys_munmap(r.h, r.bytes);
    if (r.fd >= 0) sys_close(r.fd);
    r.h = nullptr;
    r.fd = -1;
    r.live = false;
}

// Maps the ring that the status word announces and checks that it is the
// one announced and that its reader holds its lock.
APIRET MapRing(const Place &p, uint64_t word, Ring *out) {
    const int fd = sys_open(p.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENXIO) {
            ClearDeadReader(p.status, word);
            return ERROR_QUE_NAME_NOT_EXIST;
        }
        return OsCodeFromErrno(err);
    }
    struct stat st;
    if (sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_size < static_cast<off_t>(kHeaderSize)) {
        sys_close(fd);
        return ERROR_QUE_NAME_NOT_EXIST;   // a reader still building it, or none
    }
    void *m = sys_mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        const int err = errno;
        sys_close(fd);
        return OsCodeFromErrno(err);
    }
    auto *h = static_cast<RingHeader *>(m);
    const uint32_t cap = h->capacity;
    const bool valid = h->magic == kRingMagic && h->format == kRingFormat &&
                       h->slotSize == kSlotSize && cap >= kMinCapacity && cap <= kMaxCapacity &&
                       (cap & (cap - 1)) == 0 &&
                       RingBytes(cap) <= static_cast<size_t>(st.st_size) &&
                       h->generation.load(std::memory_order_acquire) == (word >> 1);
    if (!valid || !QueueReaderLockHeld(fd)) {
        if (valid) ClearDeadReader(p.status, word);   // its reader died without a word
        sys_munmap(m, static_cast<size_t>(st.st_size));
        sys_close(fd);
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    out->h = h;
    out->bytes = static_cast<size_t>(st.st_size);
    out->capacity = cap;
    out->fd = fd;
    return NO_ERROR;
}

// Whether the ring's reader still lives. Costs a system call only when the
// reader has not shown itself awake for a while, and then at most every
// kLockCheckEveryMs per process.
bool ReaderAlive(Ring &r, int64_t now, bool force) {
    if (!force && now - r.h->heartbeatMs.load(std::memory_order_relaxed) < kReaderQuietMs)
        return true;
    int64_t next = r.nextLockCheckMs.load(std::memory_order_relaxed);
    if (!force && (now < next ||
                   !r.nextLockCheckMs.compare_exchange_strong(next, now + kLockCheckEveryMs)))
        return true;
    return QueueReaderLockHeld(r.fd);
}

APIRET ReaderGone(Ring &r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    r.live = false;
    ClearDeadReader(r.status, r.word);
    return ERROR_QUE_NAME_NOT_EXIST;
}

// Claims the slot at the tail for this process (queue_layout.h). False when
// the ring is full.
bool Claim(RingHeader *h, uint32_t capacity, uint32_t pid, uint64_t *pos) {
    for (int tries = 0; tries < 100000; ++tries) {
        uint64_t t = h->tail.load(std::memory_order_acquire);
        Slot *s = SlotAt(h, t);
        uint64_t w = s->word.load(std::memory_order_acquire);
        if (w == Word(t, kFree, 0)) {
            if (s->word.compare_exchange_strong(w, Word(t, kFilling, pid),
                                                std::memory_order_acq_rel)) {
                // A failed CAS writes the tail it found into its first
                // argument: t must stay the claimed position.
                uint64_t expected = t;
                h->tail.compare_exchange_strong(expected, t + 1, std::memory_order_acq_rel);
                *pos = t;
                return true;
            }
            continue;
        }
        if (WordPos(w) == (t & kPosMask) && WordState(w) != kFree) {
            // Claimed by a writer that has not moved the tail yet (or never
            // will, killed): move it for it.
            h->tail.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel);
            continue;
        }
        if (WordPos(w) == ((t - capacity) & kPosMask)) return false;   // not read yet: full
    }
    return false;   // a ring that makes no sense is treated as full
}

// This process's entry of the ring's lost table, claimed at first need.
LostEntry *LostEntryOf(Ring &r, uint32_t pid, bool claim) {
    RingHeader *h = r.h;
    int i = r.lostIndex.load(std::memory_order_relaxed);
    if (i >= 0 && h->lostTable[i].pid.load(std::memory_order_relaxed) == pid) return &h->lostTable[i];
    for (i = 0; i < kLostEntries; ++i)
        if (h->lostTable[i].pid.load() == pid) break;
    for (int j = 0; claim && i == kLostEntries && j < kLostEntries; ++j) {
        uint32_t none = 0;
        if (h->lostTable[j].pid.compare_exchange_strong(none, pid)) i = j;
    }
    if (i == kLostEntries) return nullptr;
    r.lostIndex.store(i, std::memory_order_relaxed);
    return &h->lostTable[i];
}

void CountLost(Ring &r, uint32_t pid) {
    g_lostByProcess.fetch_add(1, std::memory_order_relaxed);
    if (LostEntry *e = LostEntryOf(r, pid, true)) {
        e->lost.fetch_add(1, std::memory_order_acq_rel);
        r.lostPending.store(true, std::memory_order_release);
    } else {
        r.h->lostUnattributed.fetch_add(1, std::memory_order_acq_rel);
    }
}

// The lines this process lost before this element, taken out of its entry
// so that the element carries them to the reader.
uint32_t TakeLost(Ring &r, uint32_t pid) {
    if (!r.lostPending.load(std::memory_order_acquire)) return 0;
    r.lostPending.store(false, std::memory_order_relaxed);
    LostEntry *e = LostEntryOf(r, pid, false);
    return e ? e->lost.exchange(0, std::memory_order_acq_rel) : 0;
}

}  // namespace

bool QueueHasReader(PCSZ name) {
    Place *p = nullptr;
    if (!name || FindPlace(name, &p) != NO_ERROR) return false;
    return (p->status->word.load() & 1) != 0;
}

unsigned long QueueLinesLostByThisProcess() { return g_lostByProcess.load(); }

APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ name) {
    if (!ppid || !phq || !name) return ERROR_INVALID_PARAMETER;
    Place *p = nullptr;
    if (const APIRET rc = FindPlace(name, &p)) return rc;
    // The cheap answers: no reader announced, or the one already mapped.
    const uint64_t word = p->status->word.load(std::memory_order_acquire);
    if (!(word & 1)) return ERROR_QUE_NAME_NOT_EXIST;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (int i = 0; i < kRings; ++i) {
            Ring &r = g_rings[i];
            if (r.live && r.word == word && r.status == p->status) {
                ++r.refs;
                *ppid = r.h->readerPid.load(std::memory_order_relaxed);
                *phq = MakeHandle(i);
                return NO_ERROR;
            }
        }
    }
    Ring fresh;
    const APIRET rc = MapRing(*p, word, &fresh);
    if (rc != NO_ERROR) return rc;
    std::lock_guard<std::mutex> lock(g_mutex);
    int free = -1;
    for (int i = 0; i < kRings; ++i) {
        Ring &r = g_rings[i];
        if (r.live && r.word == word && r.status == p->status) {   // another thread was quicker
            sys_munmap(fresh.h, fresh.bytes);
            sys_close(fresh.fd);
            ++r.refs;
            *ppid = r.h->readerPid.load(std::memory_order_relaxed);
            *phq = MakeHandle(i);
            return NO_ERROR;
        }
        // Rings of readers that have gone, or been replaced, and that no
        // handle holds any more are given back.
        if (r.refs == 0 && r.h && (!r.live || r.status == p->status)) Unmap(r);
        if (r.refs == 0 && !r.h && free < 0) free = i;
    }
    if (free < 0) {
        sys_munmap(fresh.h, fresh.bytes);
        sys_close(fresh.fd);
        return ERROR_TOO_MANY_HANDLES;
    }
    Ring &r = g_rings[free];
    r.h = fresh.h;
    r.bytes = fresh.bytes;
    r.capacity = fresh.capacity;
    r.fd = fresh.fd;
    std::strcpy(r.path, p->path);
    r.status = p->status;
    r.word = word;
    r.live = true;
    r.refs = 1;
    ++r.gen;
    r.stalled = false;
    r.nextLockCheckMs = 0;
    r.lostIndex = -1;
    r.lostPending = true;   // a process lost lines to an earlier reader of this ring
    *ppid = r.h->readerPid.load(std::memory_order_relaxed);
    *phq = MakeHandle(free);
    return NO_ERROR;
}

APIRET DosWriteQueue(HQUEUE hq, ULONG ulRequest, ULONG cbData, PVOID pbData, ULONG ulPriority) {
    return QueueWriteFrom(hq, ulRequest, cbData, pbData, ulPriority, queue_layout::kSourceLibrary);
}

APIRET QueueWriteFrom(HQUEUE hq, ULONG ulRequest, ULONG cbData, PVOID pbData, ULONG ulPriority,
                      uint8_t source) {
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(cbData));
    const uint32_t count = length < 0 ? 0u - static_cast<uint32_t>(length)
                                      : static_cast<uint32_t>(length);
    if (count == 0 || count > kQueueMaxData || !pbData || ulPriority > 15)
        return ERROR_INVALID_PARAMETER;
    int index;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        index = RingOf(hq);
        if (index < 0) return ERROR_QUE_INVALID_HANDLE;
    }
    if (SysFaultDue(Sys::queue_write)) return static_cast<APIRET>(errno);
    Ring &r = g_rings[index];   // stays mapped while this handle holds its reference
    RingHeader *h = r.h;
    const uint32_t pid = static_cast<uint32_t>(CurrentProcessId());
    int64_t now = QueueNowMs();
    if (!ReaderAlive(r, now, false)) return ReaderGone(r);

    uint64_t pos = 0;
    bool claimed = Claim(h, r.capacity, pid, &pos);
    if (!claimed && !r.stalled.load(std::memory_order_relaxed)) {
        // Full: wait for the reader a bounded time, unless the last wait
        // already ran out and nothing got through since.
        if (!ReaderAlive(r, now, true)) return ReaderGone(r);
        const int64_t deadline = now + kQueueFullWaitMs;
        const timespec pause{0, 1000000};
        while (!claimed && QueueNowMs() < deadline) {
            sys_nanosleep(&pause, nullptr);
            claimed = Claim(h, r.capacity, pid, &pos);
        }
        if (!claimed) {
            r.stalled.store(true, std::memory_order_relaxed);
            if (!ReaderAlive(r, QueueNowMs(), true)) return ReaderGone(r);
        }
    }
    if (!claimed) {
        CountLost(r, pid);
        return ERROR_QUE_NO_MEMORY;
    }
    Slot *s = SlotAt(h, pos);
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);   // from the vDSO
    s->timeNs = static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
    s->request = static_cast<uint32_t>(ulRequest);
    s->length = length;
    s->pid = pid;
    s->lostBefore = TakeLost(r, pid);
    s->size = static_cast<uint16_t>(count);
    s->priority = static_cast<uint8_t>(ulPriority);
    s->source = source;
    SysPassPoint(Sys::queue_fill);
    std::memcpy(s->data, pbData, count);
    uint64_t filling = Word(pos, kFilling, pid);
    if (!s->word.compare_exchange_strong(filling, Word(pos, kReady, pid),
                                         std::memory_order_release)) {
        // The reader took this writer for dead and skipped the slot; it has
        // reported the line as lost.
        return ERROR_QUE_WRITE_FAILED;
    }
    r.stalled.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (h->sleeping.load(std::memory_order_relaxed) && h->sleeping.exchange(0))
        sys_futex(&h->sleeping, FUTEX_WAKE, 1, nullptr);
    return NO_ERROR;
}

APIRET DosCloseQueue(HQUEUE hq) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int index = RingOf(hq);
    if (index < 0) return ERROR_QUE_INVALID_HANDLE;
    --g_rings[index].refs;
    return NO_ERROR;
}
