/*
 * Turns queue records into datagrams of named fields and sends them to the systemd journal over a
 * connected Unix socket. JournalOpen makes and connects the socket once; JournalSend then builds
 * each entry with JournalEntry and sends it on that descriptor. When the journal has gone away in
 * between, JournalSend connects the same descriptor again, which is why it needs the path as well.
 */
#include "journal.h"

#include "output.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One field: NAME=value and a newline; a value that holds a newline in the
// protocol's binary form, NAME, a newline, the value's length as 64 bits
// little-endian, the value and a newline.
void AddField(std::string &out, const char *name, const char *value, size_t n) {
    out += name;
    // In the NAME=value form a newline ends the field, so a value containing one would be cut
    // there and its rest read as further fields.
    if (std::memchr(value, '\n', n) == nullptr) {
        out += '=';
        out.append(value, n);
        out += '\n';
        return;
    }
    out += '\n';
    uint64_t len = n;
    // Least significant byte first, whatever the machine's own order: a length of 300 goes out as
    // 0x2c, 0x01 and six zero bytes.
    for (int i = 0; i < 8; ++i, len >>= 8) out += static_cast<char>(len & 0xff);
    out.append(value, n);
    out += '\n';
}

void AddField(std::string &out, const char *name, const std::string &value) {
    AddField(out, name, value.data(), value.size());
}

bool SocketAddress(const char *path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, hence >= and not >; the strcpy below
    // depends on this check.
    if (std::strlen(path) >= sizeof addr->sun_path) return false;
    std::strcpy(addr->sun_path, path);
    return true;
}

}  // namespace

void JournalEntry(const QueueRecord &r, std::string &out) {
    out.clear();
    const bool lost = r.kind == QueueRecord::kLost;
    if (lost) {
        AddField(out, "MESSAGE",
                 std::to_string(r.lost) + " lines lost from process " + std::to_string(r.pid));
        AddField(out, "PRIORITY", "4");
    } else {
        size_t n = r.size;
        // One NUL at the end of the data is not part of the text: "abc" stored with its NUL has
        // size 4 and is sent as 3 bytes.
        if (n > 0 && r.data[n - 1] == '\0') --n;
        AddField(out, "MESSAGE", r.data, n);
        // A negative length marks an alert line; the text's real size is in r.size.
        AddField(out, "PRIORITY", r.length < 0 ? "4" : "6");
    }
    AddField(out, "SYSLOG_IDENTIFIER", "korvane");
    AddField(out, "KORVANE_PID", std::to_string(r.pid));
    if (lost) {
        AddField(out, "KORVANE_LOST", std::to_string(r.lost));
        // A lost count stands for no single line, so it has no thread or source to report.
        return;
    }
    size_t n = r.size;
    if (n > 0 && r.data[n - 1] == '\0') --n;
    AddField(out, "KORVANE_THREAD", std::to_string(ThreadOfLine(r.data, n)));
    AddField(out, "KORVANE_SOURCE", r.source == queue_layout::kSourceScript ? "script" : "library");
}

int JournalOpen(const char *path, std::string *why) {
    sockaddr_un addr;
    if (!SocketAddress(path, &addr)) {
        errno = ENAMETOOLONG;
        *why = std::string("the journal's socket path is too long: ") + path;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot make a socket for the journal: ") + std::strerror(errno);
        return -1;
    }
    // Reached at the start, so that a machine without journald is told at
    // once rather than at the first line.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // Kept at once, since building the message and closing the socket may both change errno,
        // which the caller is promised.
        const int err = errno;
        *why = std::string("cannot reach the journal at ") + path + ": " + std::strerror(err) +
               (err == ENOENT || err == ECONNREFUSED ? " (is systemd-journald running?)" : "");
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool JournalSend(int fd, const char *path, const QueueRecord &r) {
    // Reused from call to call to spare an allocation per record, so two threads must not be in
    // here at once.
    static std::string entry;
    JournalEntry(r, entry);
    for (int attempt = 0;; ++attempt) {
        if (send(fd, entry.data(), entry.size(), MSG_NOSIGNAL) >= 0) return true;
        // A journald that was restarted left the socket connected to nothing.
        const int err = errno;
        if (err == EINTR) continue;
        sockaddr_un addr;
        // Only a failure on the first pass that means "nobody at the other end" leads to a new
        // connect, after which the loop sends the same entry again. If that send fails too, the
        // call gives up rather than looping. The caller sees the errno of the send, not that of
        // the connect.
        if (attempt > 0 || (err != ECONNREFUSED && err != ENOTCONN) || !SocketAddress(path, &addr) ||
            connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            errno = err;
            return false;
        }
    }
}
