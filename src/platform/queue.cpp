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
#include <sys/un.h>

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

struct Connection {
    SocketIdentity id;
    bool live = false;                 // may be handed to new opens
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
int ReuseLive(const SocketIdentity &id) {
    for (int i = 0; i < kSlots; ++i) {
        Connection &c = g_slots[i];
        if (c.live && c.id.Same(id)) {
            ++c.refs;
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

}  // namespace

APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ name) {
    if (!ppid || !phq || !name) return ERROR_INVALID_PARAMETER;
    SocketIdentity id;
    if (!RuntimePath(name, id.path, sizeof id.path))
        return RuntimeFolder() ? ERROR_INVALID_PARAMETER : ERROR_QUE_NAME_NOT_EXIST;
    struct stat st;
    if (sys_stat(id.path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_QUE_NAME_NOT_EXIST
                                                   : OsCodeFromErrno(errno);
    if (!S_ISSOCK(st.st_mode)) return ERROR_QUE_NAME_NOT_EXIST;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_haveRefused && g_refused.Same(id)) return ERROR_QUE_NAME_NOT_EXIST;
        const int i = ReuseLive(id);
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
    }
    if (rc != NO_ERROR) return rc;
    int i = ReuseLive(id);   // another thread may have connected meanwhile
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
        c.id = id;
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
