// korvane-viewer: owns the trace queue \QUEUES\PRINTF32 and shows its
// elements. The library only sends; this program binds the queue's socket in
// the user's private runtime folder, reads each element (request word, signed
// length, priority, the line and its NUL) and writes it out:
//
//   shown (default)  "HH:MM:SS  text", the time of the request word in local
//                    time; an alert line (negative length) is highlighted on a
//                    terminal and marked with "!" otherwise; control
//                    characters appear as ^X so that no line can steer the
//                    terminal.
//   --exact          "REQUEST LENGTH TEXT\n" with TEXT exactly the element's
//                    bytes before its NUL, for tests and tools.
//
// It refuses to start while another viewer owns the queue (its socket takes
// a connection), replaces a stale socket, and removes its own socket when it
// ends: after --count elements, on SIGINT, SIGTERM or SIGHUP.
#include "platform/names.h"
#include "platform/queue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
    bool exact = false;
    const char *output = nullptr;
    long count = -1;    // stop after this many elements; -1 = never
};

int Usage(const char *self) {
    std::fprintf(stderr,
                 "usage: %s [--exact] [--output FILE] [--count N]\n"
                 "  --exact        write each element as REQUEST LENGTH TEXT\n"
                 "  --output FILE  write to FILE instead of standard output\n"
                 "  --count N      stop after N elements\n",
                 self);
    return 1;
}

bool ParseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--exact" || a == "--raw") {
            o->exact = true;
        } else if ((a == "--output" || a == "-o") && i + 1 < argc) {
            o->output = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            char *end = nullptr;
            o->count = std::strtol(argv[++i], &end, 10);
            if (!end || *end || o->count < 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Binds the queue's socket unless a live viewer owns it. Returns the
// socket, or -1 after saying why not.
int BindQueue(const char *path, struct stat *bound) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "korvane-viewer: queue path too long: %s\n", path);
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "korvane-viewer: %s exists and is no socket\n", path);
            return -1;
        }
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 &&
                          connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            std::fprintf(stderr, "korvane-viewer: another viewer already reads %s\n", path);
            return -1;
        }
        unlink(path);   // a viewer that died left it behind
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("korvane-viewer: socket");
        return -1;
    }
    const mode_t old = umask(077);
    const int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0) {
        if (errno == EADDRINUSE)
            std::fprintf(stderr, "korvane-viewer: another viewer already reads %s\n", path);
        else
            std::perror("korvane-viewer: bind");
        close(fd);
        return -1;
    }
    int big = 8 << 20;   // room for bursts of lines
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    lstat(path, bound);
    return fd;
}

void WriteShown(FILE *out, bool terminal, uint32_t request, int32_t length, const char *text,
                size_t n) {
    const time_t t = static_cast<time_t>(request);
    struct tm local;
    char stamp[16] = "??:??:??";
    if (localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    const bool alert = length < 0;
    if (terminal)
        std::fprintf(out, alert ? "%s  \033[1;7m" : "%s  ", stamp);
    else
        std::fprintf(out, "%s %c ", stamp, alert ? '!' : ' ');
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) {
            std::fputc('^', out);
            std::fputc(c == 127 ? '?' : c + 64, out);
        } else {
            std::fputc(c, out);
        }
    }
    std::fputs(terminal && alert ? "\033[0m\n" : "\n", out);
}

void WriteElement(FILE *out, const Options &o, bool terminal, const char *data, size_t size) {
    if (size < 9) return;   // not an element
    uint32_t request = 0;
    uint32_t lengthWord = 0;
    for (int b = 0; b < 4; ++b) {
        request |= static_cast<uint32_t>(static_cast<unsigned char>(data[b])) << (8 * b);
        lengthWord |= static_cast<uint32_t>(static_cast<unsigned char>(data[4 + b])) << (8 * b);
    }
    const int32_t length = static_cast<int32_t>(lengthWord);
    const char *text = data + 9;
    size_t n = size - 9;
    if (n > 0 && text[n - 1] == '\0') --n;
    if (o.exact) {
        std::fprintf(out, "%u %d ", request, length);
        std::fwrite(text, 1, n, out);
        std::fputc('\n', out);
    } else {
        WriteShown(out, terminal, request, length, text, n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return Usage(argv[0]);
    char path[512];
    if (!RuntimePath("\\QUEUES\\PRINTF32", path, sizeof path)) {
        std::fprintf(stderr, "korvane-viewer: no private runtime folder\n");
        return 2;
    }
    FILE *out = stdout;
    if (o.output) {
        out = std::fopen(o.output, "w");
        if (!out) {
            std::perror(o.output);
            return 2;
        }
    }
    const bool terminal = !o.exact && isatty(fileno(out));

    // The stop signals are blocked except while waiting, so none is missed.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

    struct stat bound{};
    const int fd = BindQueue(path, &bound);
    if (fd < 0) return 2;
    QueueAnnounceReader("\\QUEUES\\PRINTF32");

    constexpr int kBatch = 64;
    static char buffers[kBatch][70000];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    long seen = 0;
    bool last = false;   // a stop was asked for: what is queued is still shown
    while (!last && (o.count < 0 || seen < o.count)) {
        pollfd p{fd, POLLIN, 0};
        if (!g_stop && ppoll(&p, 1, nullptr, &waitMask) < 0 && errno != EINTR) break;
        last = g_stop != 0;
        for (;;) {
            std::memset(msgs, 0, sizeof msgs);
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof buffers[i]};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            long want = kBatch;
            if (o.count >= 0 && o.count - seen < want) want = o.count - seen;
            if (want == 0) break;
            const int got = recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i)
                WriteElement(out, o, terminal, buffers[i], msgs[i].msg_len);
            seen += got;
        }
        std::fflush(out);
    }

    // Remove the socket only while it is still ours.
    QueueWithdrawReader("\\QUEUES\\PRINTF32");
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev)
        unlink(path);
    close(fd);
    std::fflush(out);
    if (out != stdout) std::fclose(out);
    return 0;
}
