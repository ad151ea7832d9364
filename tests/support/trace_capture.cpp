/*
 * Runs a background thread that moves queue records into received_ and advances consumed_ under
 * one mutex. Take() notes the queue's tail, then polls until consumed_ reaches it before emptying
 * received_. When the reader cannot be opened, no thread starts and Take() returns an empty list.
 */
#include "trace_capture.h"

#include "platform/queue_reader.h"
#include "platform/syscalls.h"

#include <chrono>
#include <cstdio>
#include <cstring>

// Pid 42 and thread 3 give "[  42, 3] "; a longer pid widens the field.
std::string TraceHeader(int pid, int thread) {
    char text[64];
    std::snprintf(text, sizeof text, "[%4d,%2d] ", pid, thread);
    return text;
}

TraceCapture::TraceCapture(uint32_t capacity) {
    QueueReaderOptions options;
    options.capacity = capacity;
    QueueReaderError error;
    reader_ = QueueReaderOpen("\\QUEUES\\PRINTF32", options, &error);
    if (!reader_) {
        std::fprintf(stderr, "TraceCapture: %s: %s\n", error.path, error.reason);
        return;
    }
    // Set before the thread starts, so this write needs no lock.
    consumed_ = QueueReaderHead(reader_);
    thread_ = std::thread([this] { Run(); });
}

TraceCapture::~TraceCapture() {
    if (!reader_) return;
    stop_ = true;
    // Run() uses reader_, so it has to end before the reader is closed.
    thread_.join();
    QueueReaderClose(reader_);
}

void TraceCapture::Run() {
    SysIgnoreThisThread();
    QueueRecord rec;
    while (!stop_) {
        if (paused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const int rc = QueueReaderNext(reader_, &rec, 20);
        // Taken after the wait for a record, so that wait does not block Take().
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc == 1) {
            TraceElement e;
            e.request = rec.request;
            e.length = rec.length;
            e.priority = rec.priority;
            e.pid = rec.pid;
            if (rec.kind == QueueRecord::kLost) {
                e.lost = rec.lost;
            } else {
                std::string body(rec.data, rec.size);
                // Just one final NUL is removed: "ab\0" becomes "ab".
                if (!body.empty() && body.back() == '\0') {
                    e.nulTerminated = true;
                    body.pop_back();
                }
                e.text = body;
            }
            received_.push_back(std::move(e));
        }
        // Updated under the same lock as the push, so Take() cannot see the new position without
        // its record.
        if (!QueueReaderHolding(reader_)) consumed_ = QueueReaderHead(reader_);
    }
}

std::vector<TraceElement> TraceCapture::Take() {
    if (!reader_) return {};
    // Everything this process sent so far was claimed before the tail.
    const uint64_t want = QueueReaderTail(reader_);
    // Only a reader that hangs takes so long, however loaded the machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (consumed_ >= want) {
                std::vector<TraceElement> out;
                out.swap(received_);
                return out;
            }
        }
        // What was received stays for a later call. A paused reader with records still waiting can
        // also end here.
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::vector<std::string> TraceCapture::TakeTexts() {
    std::vector<std::string> texts;
    for (auto &e : Take())
        if (!e.lost) texts.push_back(e.text);
    return texts;
}
