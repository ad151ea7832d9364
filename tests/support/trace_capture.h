// A test's own reader of the trace queue: it binds \QUEUES\PRINTF32 in the
// test's session and collects every element on a thread of its own, so that
// a sender in the same thread never waits on a full queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TraceElement {
    uint32_t request = 0;    // seconds since 1970
    int32_t length = 0;      // characters + 1, negative for an alert line
    uint8_t priority = 0;
    std::string text;        // the line without its NUL
    bool nulTerminated = false;
};

class TraceCapture {
public:
    TraceCapture();          // binds the queue; ok() tells whether it could
    ~TraceCapture();         // unbinds and removes the socket
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Everything received up to now (all that earlier calls of this process
    // sent), taken out of the capture.
    std::vector<TraceElement> Take();
    // Only the texts.
    std::vector<std::string> TakeTexts();

private:
    void Run();
    int fd_ = -1;
    int wakeFd_ = -1;
    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<TraceElement> received_;
    uint64_t marksSeen_ = 0;
    uint64_t marksSent_ = 0;
};

// The header the trace channel puts before every line of the calling thread
// ("[%4d,%2d] " of the process id and thread number).
std::string TraceHeader(int pid, int thread);
