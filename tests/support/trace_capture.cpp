#include "trace_capture.h"

#include "platform/names.h"
#include "platform/queue.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A mark is a datagram of this exact content; the library never sends it
// (its elements start with a request word and a length).
const char kMark[] = "\xffkvtest-mark\xff";
}

std::string TraceHeader(int pid, int thread) {
    char text[64];
    std::snprintf(text, sizeof text, "[%4d,%2d] ", pid, thread);
    return text;
}

TraceCapture::TraceCapture() {
    char path[sizeof(sockaddr_un::sun_path)];
    if (!RuntimePath("\\QUEUES\\PRINTF32", path, sizeof path)) return;
    path_ = path;
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, sizeof path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
    }
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    wakeFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fd_ = fd;
    reader_ = std::thread([this] { Run(); });
    QueueAnnounceReader("\\QUEUES\\PRINTF32");
}

TraceCapture::~TraceCapture() {
    if (fd_ >= 0) {
        QueueWithdrawReader("\\QUEUES\\PRINTF32");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            marksSent_ = ~0ull;   // tells the reader to stop at the next mark
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        sendto(wakeFd_, kMark, sizeof kMark, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    if (wakeFd_ >= 0) close(wakeFd_);
}

void TraceCapture::Run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (n == (ssize_t)sizeof kMark && std::memcmp(buf.data(), kMark, sizeof kMark) == 0) {
            ++marksSeen_;
            if (marksSent_ == ~0ull) return;
            continue;
        }
        TraceElement e;
        if (n >= 9) {
            std::memcpy(&e.request, buf.data(), 4);
            std::memcpy(&e.length, buf.data() + 4, 4);
            e.priority = static_cast<uint8_t>(buf[8]);
            std::string body(buf.data() + 9, static_cast<size_t>(n - 9));
            if (!body.empty() && body.back() == '\0') {
                e.nulTerminated = true;
                body.pop_back();
            }
            e.text = body;
        }
        received_.push_back(std::move(e));
    }
}

std::vector<TraceElement> TraceCapture::Take() {
    if (fd_ < 0) return {};
    uint64_t want;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        want = ++marksSent_;
    }
    // Everything sent before the mark is in the socket ahead of it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    sendto(wakeFd_, kMark, sizeof kMark, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (marksSeen_ >= want) {
                std::vector<TraceElement> out;
                out.swap(received_);
                return out;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::vector<std::string> TraceCapture::TakeTexts() {
    std::vector<std::string> texts;
    for (auto &e : Take()) texts.push_back(e.text);
    return texts;
}
