// The real korvane-viewer, run as a child process by tests: its output in a
// file, its stderr in another.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

std::string ViewerPath();
// The ring file of this session's trace queue.
std::string TraceQueuePath();
bool PathExists(const std::string &path);
std::string ReadWholeFile(const std::string &path);

struct Viewer {
    pid_t pid = -1;
    std::string out;   // --output FILE, unless the options name their own
    std::string err;
    // Starts the viewer with options (and "--output out" unless `output` is
    // false) and, when `waitForQueue`, waits until it owns the queue. A
    // `wrapper` (such as InMountNamespace's) runs first and execs the
    // viewer's command line, given as its last arguments.
    explicit Viewer(std::vector<std::string> options = {"--exact"}, bool waitForQueue = true,
                    bool output = true, const std::vector<std::string> &wrapper = {});
    ~Viewer();
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;
    // Stops it with a signal; its exit status (128 + signal when killed).
    int Stop(int sig);
    int Wait(double seconds = 300);   // then killed: only a hang takes so long
    bool Running();
};

// The --exact output: "REQUEST LENGTH TEXT\n" per element.
struct ExactLine {
    unsigned request = 0;
    int length = 0;     // 0: a count of lost lines, in text
    std::string text;
};
std::vector<ExactLine> ParseExact(const std::string &all);
