// Queues as Unix datagram sockets; the promises are in queue.h.
#include "platform/queue.h"

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <sys/un.h>
#include <time.h>

namespace {

constexpr int kSlots = 8;
constexpr size_t kPathSize = sizeof(sockaddr_un::sun_path);
constexpr size_t kElementHead = 9;   // request word, length, priority

// What tells one socket at a path from the next one bound there.
struct SocketIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    time_t ctimeSec = 0;
    long ctimeNsec = 0;
    char path[kPathSize] = {};

    bool Same(const SocketIdentity &o) const {
        return dev == o.dev && ino == o.ino && ctimeSec == o.ctimeSec &&
               ctimeNsec == o.ctimeNsec && std::strcmp(path, o.path) == 0;
    }
};

struct StatusPage;

struct Connection {
    SocketIdentity id;
    bool live = false;                 // may be handed to new opens
    uint64_t word = 0;                 // the status word it was connected under
    StatusPage *status = nullptr;
    int fd = -1;
    int refs = 0;
    uint32_t gen = 0;
    std::atomic<bool> stalled{false};  // the last send timed out on a full queue
};

std::mutex g_mutex;
Connection g_slots[kSlots];
SocketIdentity g_refused;              // the last socket that refused us
bool g_haveRefused = false;

HQUEUE MakeHandle(int index) {
    return (static_cast<HQUEUE>(g_slots[index].gen) << 8) | static_cast<HQUEUE>(index + 1);
}

// The slot of an open handle, or -1. Called with g_mutex held.
int SlotOf(HQUEUE hq) {
    const long index = static_cast<long>(hq & 0xff) - 1;
    if (index < 0 || index >= kSlots) return -1;
    const Connection &c = g_slots[index];
    if (c.refs <= 0 || c.gen != static_cast<uint32_t>(hq >> 8)) return -1;
    return static_cast<int>(index);
}

bool IsGone(int err) {
    return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE ||
           err == ENOENT;
}

// Makes a socket connected to the reader at id.path, or answers why not.
APIRET Connect(const SocketIdentity &id, int *fdOut) {
    const int fd = sys_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return OsCodeFromErrno(errno);
    // A full queue is waited for, but not for ever (queue.h).
    timeval wait{kQueueFullWaitMs / 1000, (kQueueFullWaitMs % 1000) * 1000};
    if (sys_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
        const int err = errno;
        sys_close(fd);
        return OsCodeFromErrno(err);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, id.path, sizeof addr.sun_path);
    if (sys_connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        sys_close(fd);
        return IsGone(err) ? ERROR_QUE_NAME_NOT_EXIST : OsCodeFromErrno(err);
    }
    *fdOut = fd;
    return NO_ERROR;
}

// Takes a reference on a live connection to id; -1 when there is none.
// Called with g_mutex held.
int ReuseLive(const SocketIdentity &id, uint64_t word) {
    for (int i = 0; i < kSlots; ++i) {
        Connection &c = g_slots[i];
        if (c.live && c.id.Same(id)) {
            ++c.refs;
            c.word = word;   // the same reader under a newer status word
            return i;
        }
    }
    return -1;
}

// Forgets every connection to the socket at that path that nobody holds.
void DropUnused(const char *path) {
    for (Connection &c : g_slots) {
        if (c.refs == 0 && c.fd >= 0 && std::strcmp(c.id.path, path) == 0) {
            sys_close(c.fd);
            c.fd = -1;
            c.live = false;
        }
    }
}

// A reader that binds the socket but never announces itself (any program
// that speaks the element format may read the queue) is still found: while
// no reader is announced, the socket itself is looked at, but at most once
// every kUnannouncedProbeMs, so a call with no viewer stays free of system
// calls. Such a reader is noticed within that time rather than at once.
constexpr long kUnannouncedProbeMs = 200;
std::atomic<long> g_nextProbeMs{0};
std::atomic<bool> g_unannouncedSeen{false};   // a connection was made to one

bool UnannouncedProbeDue() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);   // read from the vDSO: no system call
    const long ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
    long next = g_nextProbeMs.load(std::memory_order_relaxed);
    if (ms < next) return false;
    return g_nextProbeMs.compare_exchange_strong(next, ms + kUnannouncedProbeMs);
}

// ---- The status word beside the socket (queue.h) ----
constexpr uint64_t kStatusMagic = 0x4b56515354415431ull;   // "KVQSTAT1"
constexpr size_t kStatusSize = 4096;

struct StatusPage {
    uint64_t magic;
    std::atomic<uint64_t> word;   // generation << 1 | reader present
};

// The path of a queue's socket and its mapped status page, per session.
struct QueuePlace {
    char folder[512] = {};
    char name[128] = {};
    char path[kPathSize] = {};
    StatusPage *status = nullptr;
};
constexpr int kPlaces = 4;
QueuePlace g_places[kPlaces];
int g_placeCount = 0;

StatusPage *MapStatus(const char *socketPath) {
    char path[kPathSize + 16];
    int n = std::snprintf(path, sizeof path, "%s.status", socketPath);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    const int fd = sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    StatusPage *page = nullptr;
    if (sys_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_size == static_cast<off_t>(kStatusSize) ||
         (st.st_size == 0 && sys_ftruncate(fd, kStatusSize) == 0))) {
        void *p = sys_mmap(nullptr, kStatusSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) page = static_cast<StatusPage *>(p);
    }
    sys_close(fd);
    if (!page) return nullptr;
    // A fresh page is all zeros: claim it. Anything else must be ours.
    auto *magic = reinterpret_cast<std::atomic<uint64_t> *>(&page->magic);
    uint64_t expected = 0;
    magic->compare_exchange_strong(expected, kStatusMagic);
    if (magic->load() != kStatusMagic) {
        sys_munmap(page, kStatusSize);
        return nullptr;
    }
    return page;
}

// Finds the socket path and status page of a queue name in the current
// session. Returns false when the name does not fit or there is no folder.
bool Place(PCSZ name, char *path, StatusPage **status) {
    const char *folder = RuntimeFolder();
    if (!folder || std::strlen(name) >= sizeof QueuePlace::name) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < g_placeCount; ++i) {
        const QueuePlace &q = g_places[i];
        if (std::strcmp(q.name, name) == 0 && std::strcmp(q.folder, folder) == 0) {
            std::memcpy(path, q.path, kPathSize);
            *status = q.status;
            return true;
        }
    }
    QueuePlace fresh;
    if (std::strlen(folder) >= sizeof fresh.folder ||
        !RuntimePath(name, fresh.path, sizeof fresh.path))
        return false;
    std::strcpy(fresh.folder, folder);
    std::strcpy(fresh.name, name);
    fresh.status = MapStatus(fresh.path);
    if (!fresh.status) {   // without a page every open looks at the socket itself
        std::memcpy(path, fresh.path, kPathSize);
        *status = nullptr;
        return true;
    }
    // A page stays mapped for the life of the process: connections may still
    // point at it after its place was given to a newer session.
    const int slot = g_placeCount < kPlaces ? g_placeCount++ : kPlaces - 1;
    g_places[slot] = fresh;
    std::memcpy(path, fresh.path, kPathSize);
    *status = fresh.status;
    return true;
}

// A reader that announced itself is gone: take the announcement back, unless
// a new reader has announced itself meanwhile.
void ClearDeadReader(StatusPage *status, uint64_t word) {
    if (status && (word & 1)) status->word.compare_exchange_strong(word, word & ~1ull);
}

}  // namespace

bool QueueAnnounceReader(PCSZ name) {
    char path[kPathSize];
    StatusPage *status = nullptr;
    if (!name || !Place(name, path, &status) || !status) return false;
    uint64_t w = status->word.load();
    while (!status->word.compare_exchange_weak(w, ((w >> 1) + 1) << 1 | 1)) {
    }
    return true;
}

void QueueWithdrawReader(PCSZ name) {
    char path[kPathSize];
    StatusPage *status = nullptr;
    if (!name || !Place(name, path, &status) || !status) return;
    uint64_t w = status->word.load();
    while (!status->word.compare_exchange_weak(w, ((w >> 1) + 1) << 1)) {
    }
}

bool QueueHasReader(PCSZ name) {
    char path[kPathSize];
    StatusPage *status = nullptr;
    if (!name || !Place(name, path, &status) || !status) return false;
    return (status->word.load() & 1) != 0;
}

APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ name) {
    if (!ppid || !phq || !name) return ERROR_INVALID_PARAMETER;
    SocketIdentity id;
    StatusPage *status = nullptr;
    if (!Place(name, id.path, &status))
        return RuntimeFolder() ? ERROR_INVALID_PARAMETER : ERROR_QUE_NAME_NOT_EXIST;
    uint64_t word = 0;
    if (status) {
        // The cheap answers: no reader announced, or the one we are connected to.
        word = status->word.load(std::memory_order_acquire);
        const bool announced = (word & 1) != 0;
        if (announced || g_unannouncedSeen.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (int i = 0; i < kSlots; ++i) {
                Connection &c = g_slots[i];
                if (c.live && c.word == word && std::strcmp(c.id.path, id.path) == 0) {
                    ++c.refs;
                    *ppid = 0;
                    *phq = MakeHandle(i);
                    return NO_ERROR;
                }
            }
        }
        if (!announced && !UnannouncedProbeDue()) return ERROR_QUE_NAME_NOT_EXIST;
    }
    struct stat st;
    if (sys_stat(id.path, &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) return OsCodeFromErrno(err);
        ClearDeadReader(status, word);
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    if (!S_ISSOCK(st.st_mode)) {
        ClearDeadReader(status, word);
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_haveRefused && g_refused.Same(id)) return ERROR_QUE_NAME_NOT_EXIST;
        const int i = ReuseLive(id, word);
        if (i >= 0) {
            *ppid = 0;
            *phq = MakeHandle(i);
            return NO_ERROR;
        }
    }

    int fd = -1;
    const APIRET rc = Connect(id, &fd);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (rc == ERROR_QUE_NAME_NOT_EXIST) {
        g_refused = id;
        g_haveRefused = true;
        ClearDeadReader(status, word);
    }
    if (rc != NO_ERROR) return rc;
    int i = ReuseLive(id, word);   // another thread may have connected meanwhile
    if (i >= 0) {
        sys_close(fd);
    } else {
        DropUnused(id.path);
        for (int j = 0; j < kSlots && i < 0; ++j)
            if (g_slots[j].fd < 0) i = j;
        for (int j = 0; j < kSlots && i < 0; ++j)
            if (g_slots[j].refs == 0) {   // an old reader's connection nobody holds
                sys_close(g_slots[j].fd);
                g_slots[j].fd = -1;
                i = j;
            }
        if (i < 0) {
            sys_close(fd);
            return ERROR_TOO_MANY_HANDLES;
        }
        Connection &c = g_slots[i];
        if (!(word & 1)) g_unannouncedSeen = true;
        c.id = id;
        c.word = word;
        c.status = status;
        c.fd = fd;
        c.live = true;
        c.refs = 1;
        c.stalled = false;
        ++c.gen;
    }
    *ppid = 0;
    *phq = MakeHandle(i);
    return NO_ERROR;
}

APIRET DosWriteQueue(HQUEUE hq, ULONG ulRequest, ULONG cbData, PVOID pbData, ULONG ulPriority) {
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(cbData));
    const uint32_t count = length < 0 ? 0u - static_cast<uint32_t>(length)
                                      : static_cast<uint32_t>(length);
    if (count == 0 || count > kQueueMaxData || !pbData || ulPriority > 15)
        return ERROR_INVALID_PARAMETER;
    int fd;
    int index;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        index = SlotOf(hq);
        if (index < 0) return ERROR_QUE_INVALID_HANDLE;
        fd = g_slots[index].fd;   // stays open while this handle holds its reference
    }
    Connection &c = g_slots[index];

    char local[kElementHead + 512];
    char *buf = local;
    const size_t total = kElementHead + count;
    if (total > sizeof local) {
        buf = static_cast<char *>(sys_malloc(total));
        if (!buf) return ERROR_QUE_NO_MEMORY;
    }
    const uint32_t request = static_cast<uint32_t>(ulRequest);
    const uint32_t lengthWord = static_cast<uint32_t>(length);
    for (int b = 0; b < 4; ++b) {   // little-endian whatever the host
        buf[b] = static_cast<char>((request >> (8 * b)) & 0xff);
        buf[4 + b] = static_cast<char>((lengthWord >> (8 * b)) & 0xff);
    }
    buf[8] = static_cast<char>(ulPriority);
    std::memcpy(buf + kElementHead, pbData, count);

    const int flags = c.stalled.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0;
    const ssize_t sent = sys_sendto(fd, buf, total, flags, nullptr, 0);
    const int err = errno;
    if (buf != local) sys_free(buf);
    if (sent == static_cast<ssize_t>(total)) {
        c.stalled.store(false, std::memory_order_relaxed);
        return NO_ERROR;
    }
    if (sent >= 0) return ERROR_QUE_WRITE_FAILED;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        c.stalled.store(true, std::memory_order_relaxed);
        return ERROR_QUE_NO_MEMORY;
    }
    if (err == ENOBUFS || err == ENOMEM) return ERROR_QUE_NO_MEMORY;
    if (IsGone(err)) {
        // The reader died without removing its socket: later opens of that
        // socket answer "no queue" without trying again.
        std::lock_guard<std::mutex> lock(g_mutex);
        c.live = false;
        g_refused = c.id;
        g_haveRefused = true;
        ClearDeadReader(c.status, c.word);
        return ERROR_QUE_NAME_NOT_EXIST;
    }
    return ERROR_QUE_WRITE_FAILED;
}

APIRET DosCloseQueue(HQUEUE hq) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int index = SlotOf(hq);
    if (index < 0) return ERROR_QUE_INVALID_HANDLE;
    --g_slots[index].refs;
    return NO_ERROR;
}
