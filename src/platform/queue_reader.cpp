// Reading a queue; the promises are in queue_reader.h, the layout and its
// recovery in queue_layout.h.
#include "platform/queue_reader.h"

#include "platform/names.h"
#include "platform/os2.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <new>
#include <time.h>

using namespace queue_layout;

struct QueueReader {
    RingHeader *h = nullptr;
    size_t bytes = 0;
    uint32_t capacity = 0;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    StatusPage *status = nullptr;
    char path[600] = {};
    uint64_t head = 0;
    int64_t lastBeatMs = 0;
    int64_t lastLineMs = 0;
    int64_t nextSweepMs = 0;
    uint64_t fillSeenPos = ~0ull;    // a slot found being filled, and since when
    int64_t fillSeenMs = 0;
    bool held = false;               // a line waits behind its lost count
    QueueRecord heldLine;
};

namespace {

constexpr int64_t kBeatEveryMs = 100;
constexpr int64_t kPollAfterLineMs = 20;   // poll so long after a line before sleeping
constexpr int64_t kSleepSliceMs = 250;
constexpr int64_t kSweepEveryMs = 1000;

void Say(QueueReaderError *e, QueueReaderError::Why why, int err, const char *reason) {
    e->why = why;
    e->err = err;
    std::snprintf(e->reason, sizeof e->reason, "%s%s%s", reason, err ? ": " : "",
                  err ? std::strerror(err) : "");
}

// Why this session has no runtime folder, in words (names.h gives the
// folder's rule).
void ExplainNoFolder(QueueReaderError *e) {
    std::snprintf(e->folder, sizeof e->folder, "%s", RuntimeFolderTried());
    struct stat st;
    if (!e->folder[0]) {
        Say(e, QueueReaderError::kNoFolder, 0, NamesProblem());
    } else if (sys_lstat(e->folder, &st) != 0) {
        Say(e, QueueReaderError::kNoFolder, errno, "it cannot be made");
    } else if (!S_ISDIR(st.st_mode)) {
        Say(e, QueueReaderError::kNoFolder, 0, "it is not a folder");
    } else if (st.st_uid != geteuid()) {
        char why[96];
        std::snprintf(why, sizeof why, "it belongs to user %u, not to you", (unsigned)st.st_uid);
        Say(e, QueueReaderError::kNoFolder, 0, why);
    } else {
        Say(e, QueueReaderError::kNoFolder, 0, "others may enter it (it must be mode 0700)");
    }
}

bool CheckGivenFolder(const char *folder, QueueReaderError *e) {
    struct stat st;
    if (sys_stat(folder, &st) != 0) {
        Say(e, QueueReaderError::kNoFolder, errno, "it cannot be read");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        Say(e, QueueReaderError::kNoFolder, 0, "it is not a folder");
        return false;
    }
    return true;
}

bool LockRing(int fd) {
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    return sys_fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

uint32_t ReaderPidOf(int fd) {
    uint32_t pid = 0;
    if (sys_pread(fd, &pid, sizeof pid, offsetof(RingHeader, readerPid)) != sizeof pid) return 0;
    return pid;
}

bool LayoutFits(const RingHeader *h, off_t size, uint32_t capacity) {
    return static_cast<size_t>(size) == RingBytes(capacity) && h->magic == kRingMagic &&
           h->format == kRingFormat && h->slotSize == kSlotSize && h->capacity == capacity;
}

// Reserves and fills in a fresh ring in fd. False with errno set.
RingHeader *BuildRing(int fd, uint32_t capacity, size_t *bytes) {
    if (sys_ftruncate(fd, 0) != 0) return nullptr;
    *bytes = RingBytes(capacity);
    if (sys_fallocate(fd, 0, static_cast<off_t>(*bytes)) != 0) return nullptr;
    void *m = sys_mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return nullptr;
    auto *h = static_cast<RingHeader *>(m);
    h->capacity = capacity;
    for (uint64_t i = 0; i < capacity; ++i) SlotAt(h, i)->word.store(Word(i, kFree, 0));
    h->format = kRingFormat;
    h->slotSize = kSlotSize;
    reinterpret_cast<std::atomic<uint64_t> *>(&h->magic)->store(kRingMagic,
                                                                 std::memory_order_release);
    return h;
}

// A reader killed between freeing a slot and moving the head left the head
// on a slot already read: step past it.
void RepairHead(RingHeader *h) {
    uint64_t head = h->head.load();
    for (uint32_t i = 0; i < h->capacity; ++i) {
        if (SlotAt(h, head)->word.load() != Word(head + h->capacity, kFree, 0)) break;
        ++head;
    }
    h->head.store(head);
}

bool Dead(uint32_t pid) { return pid == 0 || (sys_kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

bool SameFile(const char *path, dev_t dev, ino_t ino) {
    struct stat st;
    return sys_stat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The process that owns the lock on fd, for messages. A reader that has
// just taken the lock writes its process id only once its ring is ready, and
// until then an adopted ring still names the dead reader before it: wait a
// moment for a living one. 0 when it cannot be told.
uint32_t OwnerPid(int fd) {
    for (int i = 0; i < 50; ++i) {
        const uint32_t pid = ReaderPidOf(fd);
        if (pid != 0 && !Dead(pid)) return pid;
        const timespec pause{0, 10000000};
        sys_nanosleep(&pause, nullptr);
    }
    return 0;
}

// Opens the ring file and takes the reader's lock on it, then makes sure the
// path still names the locked file (a closing reader removes it). Returns
// the descriptor, -1 with the error filled in.
int OpenAndLock(const char *path, QueueReaderError *e, struct stat *st) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == ENXIO || errno == ELOOP || errno == EOPNOTSUPP)) {
            // A socket or a link of an older layout in the private folder.
            sys_unlink(path);
            continue;
        }
        if (fd < 0) {
            Say(e, errno == ENOSPC ? QueueReaderError::kNoSpace : QueueReaderError::kFailed,
                errno, "the queue cannot be made");
            return -1;
        }
        if (sys_fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid()) {
            sys_close(fd);
            Say(e, QueueReaderError::kFailed, 0, "the queue's file is not your own regular file");
            return -1;
        }
        if (!LockRing(fd)) {
            const int err = errno;
            if (err == EAGAIN || err == EACCES) e->otherPid = OwnerPid(fd);
            sys_close(fd);
            if (err == EAGAIN || err == EACCES) {
                Say(e, QueueReaderError::kBusy, 0, "another reader owns the queue");
            } else {
                Say(e, QueueReaderError::kFailed, err, "the queue cannot be locked");
            }
            return -1;
        }
        if (SameFile(path, st->st_dev, st->st_ino)) return fd;
        sys_close(fd);   // removed or replaced meanwhile: the lock is worth nothing
    }
    Say(e, QueueReaderError::kFailed, 0, "the queue keeps being replaced");
    return -1;
}

void Announce(QueueReader *r) {
    uint64_t w = r->status->word.load();
    for (;;) {
        const uint64_t gen = (w >> 1) + 1;
        r->h->generation.store(gen, std::memory_order_release);
        if (r->status->word.compare_exchange_weak(w, gen << 1 | 1)) return;
    }
}


void Beat(QueueReader *r, int64_t now) {
    if (now - r->lastBeatMs >= kBeatEveryMs) {
        r->lastBeatMs = now;
        r->h->heartbeatMs.store(now, std::memory_order_relaxed);
    }
}

int64_t RealNowNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void LostRecord(QueueRecord *rec, uint32_t pid, uint32_t lost) {
    rec->kind = QueueRecord::kLost;
    rec->pid = pid;
    rec->lost = lost;
    rec->timeNs = RealNowNs();
    rec->request = static_cast<uint32_t>(rec->timeNs / 1000000000);
    rec->length = 0;
    rec->priority = 0;
    rec->source = queue_layout::kSourceLibrary;
    rec->size = 0;
}

// Counts of lost lines that no later element carried (their processes wrote
// no more); entries of ended processes are given back.
bool Sweep(QueueReader *r, QueueRecord *rec) {
    RingHeader *h = r->h;
    const uint64_t loose = h->lostUnattributed.exchange(0);
    if (loose) {
        LostRecord(rec, 0, static_cast<uint32_t>(loose));
        return true;
    }
    for (LostEntry &e : h->lostTable) {
        uint32_t pid = e.pid.load();
        if (pid == 0) continue;
        if (const uint32_t n = e.lost.exchange(0)) {
            LostRecord(rec, pid, n);
            return true;
        }
        if (Dead(pid)) e.pid.compare_exchange_strong(pid, 0);
    }
    return false;
}

// One look at the slot at the head. 1: a record; 0: nothing there yet.
int Look(QueueReader *r, QueueRecord *rec, int64_t now) {
    RingHeader *h = r->h;
    const uint64_t pos = r->head;
    Slot *s = SlotAt(h, pos);
    uint64_t w = s->word.load(std::memory_order_acquire);
    if (WordPos(w) != (pos & kPosMask)) return 0;
    if (WordState(w) == kReady) {
        QueueRecord &line = rec ? *rec : r->heldLine;
        line.kind = QueueRecord::kLine;
        line.request = s->request;
        line.length = s->length;
        line.priority = s->priority;
        line.source = s->source;
        line.pid = s->pid;
        line.timeNs = s->timeNs;
        line.lost = 0;
        line.size = s->size <= kSlotData ? s->size : static_cast<uint16_t>(kSlotData);
        std::memcpy(line.data, s->data, line.size);
        const uint32_t lostBefore = s->lostBefore;
        s->word.store(Word(pos + r->capacity, kFree, 0), std::memory_order_release);
        h->head.store(pos + 1, std::memory_order_release);
        ++r->head;
        r->lastLineMs = now;
        if (lostBefore) {   // the count first, the line next
            r->heldLine = line;
            r->held = true;
            LostRecord(rec, line.pid, lostBefore);
        }
        return 1;
    }
    if (WordState(w) == kFilling) {
        // A writer is filling it: it takes microseconds, unless the writer
        // was killed or stopped inside. Such a slot is skipped and its line
        // counted lost.
        if (r->fillSeenPos != pos) {
            r->fillSeenPos = pos;
            r->fillSeenMs = now;
        }
        const uint32_t pid = WordPid(w);
        if ((now - r->fillSeenMs > 50 && Dead(pid)) || now - r->fillSeenMs > kStaleFillMs) {
            if (s->word.compare_exchange_strong(w, Word(pos + r->capacity, kFree, 0))) {
                h->head.store(pos + 1, std::memory_order_release);
                ++r->head;
                LostRecord(rec, pid, 1);
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

QueueReader *QueueReaderOpen(const char *name, const QueueReaderOptions &options,
                             QueueReaderError *error) {
    QueueReaderError scratch;
    QueueReaderError *e = error ? error : &scratch;
    *e = QueueReaderError{};
    uint32_t capacity = options.capacity;
    if (capacity < kMinCapacity || capacity > kMaxCapacity || (capacity & (capacity - 1)) != 0) {
        Say(e, QueueReaderError::kFailed, EINVAL, "the capacity is not a power of two in range");
        return nullptr;
    }
    const char *folder = options.folder;
    if (!folder) {
        folder = RuntimeFolder();
        if (!folder) {
            ExplainNoFolder(e);
            return nullptr;
        }
    }
    std::snprintf(e->folder, sizeof e->folder, "%s", folder);
    if (options.folder && !CheckGivenFolder(folder, e)) return nullptr;
    char mapped[256];
    if (!MapObjectName(name, mapped, sizeof mapped) ||
        std::snprintf(e->path, sizeof e->path, "%s/%s", folder, mapped) >= (int)sizeof e->path) {
        Say(e, QueueReaderError::kFailed, ENAMETOOLONG, "the queue's name does not fit");
        return nullptr;
    }
    unsigned long code = 0;
    StatusPage *status = QueueMapStatus(e->path, &code);
    if (!status) {
        if (code == ERROR_NOT_ENOUGH_MEMORY) {
            Say(e, QueueReaderError::kNoSpace, ENOSPC, "the queue's status page cannot be reserved");
        } else if (code == ERROR_ACCESS_DENIED) {
            Say(e, QueueReaderError::kFailed, 0,
                "the queue's status page is not your own or of another layout");
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "the queue's status page cannot be opened (code %lu)", code);
            Say(e, QueueReaderError::kFailed, 0, text);
        }
        return nullptr;
    }
    struct stat st;
    int fd = OpenAndLock(e->path, e, &st);
    if (fd < 0) return nullptr;

    auto *r = new (std::nothrow) QueueReader;
    if (!r) {
        sys_close(fd);
        Say(e, QueueReaderError::kFailed, ENOMEM, "no memory");
        return nullptr;
    }
    std::snprintf(r->path, sizeof r->path, "%s", e->path);
    r->status = status;
    // Adopt the ring of a reader that died, when it has our layout.
    RingHeader *h = nullptr;
    if (static_cast<size_t>(st.st_size) == RingBytes(capacity)) {
        void *m = sys_mmap(nullptr, RingBytes(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            h = static_cast<RingHeader *>(m);
            if (LayoutFits(h, st.st_size, capacity)) {
                RepairHead(h);
                r->bytes = RingBytes(capacity);
            } else {
                sys_munmap(m, RingBytes(capacity));
                h = nullptr;
            }
        }
    }
    if (!h && st.st_size == 0) {
        // Our own fresh file: nobody maps a file before its reader announces it.
        h = BuildRing(fd, capacity, &r->bytes);
        if (!h) {
            const int err = errno;
            sys_unlink(e->path);
            sys_close(fd);
            delete r;
            Say(e, err == ENOSPC ? QueueReaderError::kNoSpace : QueueReaderError::kFailed, err,
                "the queue's ring cannot be reserved");
            return nullptr;
        }
    } else if (!h) {
        // Another layout that writers may still map: build a new file and put
        // it in the old one's place, holding the locks of both meanwhile.
        char fresh[620];
        std::snprintf(fresh, sizeof fresh, "%s.new", e->path);
        sys_unlink(fresh);
        const int nfd = sys_open(fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        h = nfd >= 0 && LockRing(nfd) ? BuildRing(nfd, capacity, &r->bytes) : nullptr;
        if (!h || sys_rename(fresh, e->path) != 0) {
            const int err = errno;
            if (nfd >= 0) sys_close(nfd);
            sys_unlink(fresh);
            sys_close(fd);
            delete r;
            Say(e, err == ENOSPC ? QueueReaderError::kNoSpace : QueueReaderError::kFailed, err,
                "the queue's ring cannot be reserved");
            return nullptr;
        }
        sys_close(fd);
        fd = nfd;
        sys_fstat(fd, &st);
    }
    r->h = h;
    r->fd = fd;
    r->dev = st.st_dev;
    r->ino = st.st_ino;
    r->capacity = capacity;
    r->head = h->head.load();
    const int64_t now = QueueNowMs();
    h->sleeping.store(0);
    h->readerPid.store(static_cast<uint32_t>(getpid()));
    h->heartbeatMs.store(now);
    r->lastBeatMs = now;
    r->lastLineMs = now;
    Announce(r);
    return r;
}

int QueueReaderNext(QueueReader *r, QueueRecord *rec, int timeoutMs) {
    if (r->held) {
        *rec = r->heldLine;
        r->held = false;
        return 1;
    }
    RingHeader *h = r->h;
    int64_t now = QueueNowMs();
    const int64_t deadline = now + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        Beat(r, now);
        if (Look(r, rec, now)) return 1;
        if (now >= r->nextSweepMs) {
            r->nextSweepMs = now + kSweepEveryMs;
            if (Sweep(r, rec)) {
                r->nextSweepMs = now;   // there may be more
                return 1;
            }
        }
        if (now >= deadline) return 0;
        if (now - r->lastLineMs < kPollAfterLineMs || r->fillSeenPos == r->head) {
            // Lines came a moment ago: look again soon, without asking
            // writers to wake us.
            const timespec pause{0, 100000};
            sys_nanosleep(&pause, nullptr);
        } else {
            h->sleeping.store(1, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (Look(r, rec, now)) {
                h->sleeping.store(0, std::memory_order_relaxed);
                return 1;
            }
            int64_t slice = deadline - now;
            if (slice > kSleepSliceMs) slice = kSleepSliceMs;
            const timespec wait{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
            const long rc = sys_futex(&h->sleeping, FUTEX_WAIT, 1, &wait);
            const int err = errno;
            h->sleeping.store(0, std::memory_order_relaxed);
            if (rc != 0 && err == EINTR) return -1;
        }
        now = QueueNowMs();
    }
}

void QueueReaderClose(QueueReader *r) {
    if (!r) return;
    uint64_t w = r->status->word.load();
    while (!r->status->word.compare_exchange_weak(w, ((w >> 1) + 1) << 1)) {
    }
    r->h->readerPid.store(0);
    if (SameFile(r->path, r->dev, r->ino)) sys_unlink(r->path);
    sys_munmap(r->h, r->bytes);
    sys_close(r->fd);
    delete r;
}

const char *QueueReaderPath(const QueueReader *r) { return r->path; }
uint32_t QueueReaderCapacity(const QueueReader *r) { return r->capacity; }
uint64_t QueueReaderTail(const QueueReader *r) { return r->h->tail.load(std::memory_order_acquire); }
uint64_t QueueReaderHead(const QueueReader *r) { return r->h->head.load(std::memory_order_acquire); }
bool QueueReaderHolding(const QueueReader *r) { return r->held; }
void QueueReaderSweepSoon(QueueReader *r) { r->nextSweepMs = 0; }
