/*
 * Starts the viewer as a child process, follows it until it ends, and parses the text it wrote.
 * The constructor forks and can wait for the queue to get a reader; Running() looks at the child
 * without reaping it, while Wait() reaps it and clears pid. Stop() is a signal followed by Wait(),
 * and the destructor uses it with SIGKILL if pid is still set.
 */
#include "viewer_process.h"

#include "platform/names.h"
#include "platform/queue.h"
#include "rexx_harness.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string ViewerPath() { return std::string(KORVANE_BINARY_DIR) + "/korvane-viewer"; }

std::string TraceQueuePath() {
    char path[512];
    if (!RuntimePath("\\QUEUES\\PRINTF32", path, sizeof path)) return "";
    return path;
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Viewer::Viewer(std::vector<std::string> options, bool waitForQueue, bool output,
               const std::vector<std::string> &wrapper) {
    out = TempFolder() + "/viewer.txt";
    err = out + ".err";
    // Built before the fork: the test process may have threads.
    std::vector<std::string> args = wrapper;
    args.push_back(ViewerPath());
    args.insert(args.end(), options.begin(), options.end());
    if (output) {
        args.push_back("--output");
        args.push_back(out);
    }
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = fork();
    if (pid == 0) {
        // The copy made by dup2 stays open across the exec, while errFd itself closes. _exit skips
        // the exit handlers and stdio buffers inherited from the test.
        if (errFd < 0 || dup2(errFd, STDERR_FILENO) < 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (errFd >= 0) close(errFd);
    // Until the viewer owns the queue, or has ended (refused); never a
    // time, which a loaded machine may exceed.
    while (waitForQueue && !QueueHasReader("\\QUEUES\\PRINTF32") && Running()) usleep(1000);
}

Viewer::~Viewer() {
    if (pid > 0) Stop(SIGKILL);
}

int Viewer::Stop(int sig) {
    if (pid > 0) kill(pid, sig);
    return Wait();
}

bool Viewer::Running() {
    if (pid <= 0) return false;
    // Looks without reaping it, so that Wait() still gets its status.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG, si_pid stays 0 while the child has not ended.
    return info.si_pid == 0;
}

int Viewer::Wait(double seconds) {
    int status = 0;
    bool ended = false;
    // One poll per millisecond: 2 seconds give 2000 polls, and somewhat more real time as sleeps
    // overrun.
    for (int i = 0; pid > 0 && i < static_cast<int>(seconds * 1000); ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        usleep(1000);
    }
    if (pid > 0 && !ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        std::fprintf(stderr, "the viewer did not end\n");
        status = 0x7f00;   // reported as exit code 127
    }
    // The child is reaped and its pid may be reused, so later calls must not signal it.
    pid = -1;
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each entry is "request length text" and a newline. The length counts one more than the text, and
// its sign does not matter here: in "5 -4 abc\n" n is 3, the text is "abc" and p moves to 8. Going
// by length lets a text hold newlines; length 0 means the text runs to the next newline.
std::vector<ExactLine> ParseExact(const std::string &all) {
    std::vector<ExactLine> out;
    size_t p = 0;
    while (p < all.size()) {
        ExactLine e;
        const size_t sp1 = all.find(' ', p), sp2 = all.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) break;
        e.request = static_cast<unsigned>(std::stoul(all.substr(p, sp1 - p)));
        e.length = std::stoi(all.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t n;
        if (e.length == 0) n = all.find('\n', sp2 + 1) - (sp2 + 1);
        else n = static_cast<size_t>(e.length < 0 ? -e.length : e.length) - 1;
        e.text = all.substr(sp2 + 1, n);
        p = sp2 + 1 + n + 1;
        out.push_back(e);
    }
    return out;
}
