// A test's own reader of the trace queue: it owns \QUEUES\PRINTF32 in the
// test's session through the shared reader unit (platform/queue_reader.h)
// and collects every record on a thread of its own, so that a sender in the
// same thread never waits on a full queue.
#pragma once

#include "platform/queue_layout.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct QueueReader;

struct TraceElement {
    uint32_t request = 0;    // seconds since 1970
    int32_t length = 0;      // characters + 1, negative for an alert line
    uint8_t priority = 0;
    uint32_t pid = 0;        // the writer's process
    std::string text;        // the line without its NUL
    bool nulTerminated = false;
    uint32_t lost = 0;       // not 0: a count of lost lines of process pid, no line
};

class TraceCapture {
public:
    // Owns the queue; ok() tells whether it could. A small capacity makes
    // writers meet a full queue soon.
    explicit TraceCapture(uint32_t capacity = queue_layout::kDefaultCapacity);
    ~TraceCapture();         // stops reading and gives the queue up
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    bool ok() const { return reader_ != nullptr; }
    // Everything received up to now (all that earlier calls of this process
    // sent), taken out of the capture.
    std::vector<TraceElement> Take();
    // Only the texts of the lines.
    std::vector<std::string> TakeTexts();
    // Stops and resumes the reading (records stay in the queue meanwhile).
    void Pause(bool paused) { paused_ = paused; }

private:
    void Run();
    QueueReader *reader_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    std::vector<TraceElement> received_;
    uint64_t consumed_ = 0;  // every position before it is in received_
};

// The header the trace channel puts before every line of the calling thread
// ("[%4d,%2d] " of the process id and thread number).
std::string TraceHeader(int pid, int thread);

