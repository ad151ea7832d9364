// KvTrace calls per second through real `regina`, with no viewer and with the
// viewer reading (its output to a file), each beside a trivial external
// function of Regina's RexxUtil (SysUtilVersion) and beside `say` to a file,
// all measured in the same run; then the channel itself, in this process:
// lines per second through the viewer into a file, and how many lines a
// stopped viewer's queue takes and how fast. Usage: bench_trace [calls]
#include "bench_support.h"
#include "frame/trace.h"
#include "platform/queue.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kScript[] = R"(parse arg n
call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'
call RxFuncAdd 'SysUtilVersion', 'regutil', 'SysUtilVersion'
call time 'R'
do i = 1 to n; end
call report 'loop', time('E')
call time 'R'
do i = 1 to n; x = SysUtilVersion(); end
call report 'external', time('E')
call time 'R'
do i = 1 to n; x = KvTrace('a benchmark line of ordinary length, number' i); end
call report 'kvtrace', time('E')
call time 'R'
do i = 1 to n; say 'a benchmark line of ordinary length, number' i; end
call report 'say', time('E')
exit 0
report: call lineout 'stderr', arg(1) arg(2); return
)";

std::map<std::string, double> Measure(const std::string &dir, long n) {
    const std::string cmd = "cd '" + dir + "' && LD_LIBRARY_PATH='" KORVANE_LIB_DIR
                            "' regina ./bench.rexx " + std::to_string(n) +
                            " 2>&1 >'" + dir + "/say.txt'";
    std::map<std::string, double> seconds;
    std::istringstream in(bench::Command(cmd));
    std::string name;
    double s;
    while (in >> name >> s) seconds[name] = s;
    return seconds;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

pid_t StartViewer(const std::string &out) {
    const pid_t viewer = fork();
    if (viewer == 0) {
        execl(KORVANE_LIB_DIR "/korvane-viewer", "korvane-viewer", "--quiet", "--exact", "--output",
              out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 5000 && !QueueHasReader("\\QUEUES\\PRINTF32"); ++i) usleep(1000);
    return viewer;
}

long CountLines(const std::string &path) {
    std::ifstream in(path);
    long lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    return lines;
}

// TracePrintf in this process, with the viewer writing to a file: from the
// first line until the viewer has written the last one.
void ChannelThroughput(const std::string &folder, long n) {
    const std::string out = folder + "/channel.txt";
    const pid_t viewer = StartViewer(out);
    const auto start = std::chrono::steady_clock::now();
    long failed = 0;
    for (long i = 0; i < n; ++i)
        if (TracePrintf("a benchmark line of ordinary length, number %ld\n", i) < 0) ++failed;
    const double written = Seconds(start);
    kill(viewer, SIGINT);   // it shows everything queued, then ends
    waitpid(viewer, nullptr, 0);
    const double total = Seconds(start);
    const long lines = CountLines(out);
    std::printf("Channel in this process, viewer writing to a file (goal: 1,000,000 lines/s):\n");
    std::printf("  %ld lines traced in %.3f s: %10.0f lines/s traced\n", n, written,
                static_cast<double>(n) / written);
    std::printf("  the viewer had written them all after %.3f s: %10.0f lines/s through\n", total,
                static_cast<double>(lines) / total);
    std::printf("  lines in the file: %ld of %ld, sends refused: %ld\n", lines, n, failed);
}

// A stopped viewer (Ctrl-S, a pager): how many lines its queue takes, how
// fast, what the first refused line costs (the bounded wait) and the ones
// after it.
void StoppedViewer(const std::string &folder) {
    const std::string out = folder + "/stopped.txt";
    const pid_t viewer = StartViewer(out);
    kill(viewer, SIGSTOP);
    long accepted = 0;
    auto start = std::chrono::steady_clock::now();
    while (TracePrintf("a line behind a stopped viewer, number %ld\n", accepted) > 0) ++accepted;
    const double filling = Seconds(start);   // includes the one refused line's wait
    start = std::chrono::steady_clock::now();
    constexpr long kAfter = 100000;
    for (long i = 0; i < kAfter; ++i) TracePrintf("one more\n");
    const double after = Seconds(start);
    kill(viewer, SIGCONT);
    usleep(300000);   // it reads the full queue
    TracePrintf("after the viewer went on\n");
    kill(viewer, SIGINT);
    waitpid(viewer, nullptr, 0);
    std::printf("Stopped viewer:\n");
    std::printf("  its queue took %ld lines, %.3f us per line (the first refused line waits %d ms)\n",
                accepted, (filling - kQueueFullWaitMs / 1000.0) / static_cast<double>(accepted) * 1e6, kQueueFullWaitMs);
    std::printf("  %.3f s in all until the first refused line came back\n", filling);
    std::printf("  %ld later lines refused at once: %.3f us per line\n", kAfter, after / kAfter * 1e6);
    std::printf("  lines in the viewer's file after it went on: %ld (the lost count and one line)\n",
                CountLines(out) - accepted);
}

void Print(const char *title, const std::map<std::string, double> &t, long n) {
    const double calls = static_cast<double>(n);
    const double loop = t.count("loop") ? t.at("loop") : 0;
    auto per = [&](const char *k) { return t.count(k) ? (t.at(k) - loop) / calls * 1e6 : 0; };
    auto rate = [&](const char *k) { return t.count(k) ? calls / t.at(k) : 0; };
    std::printf("%s\n", title);
    std::printf("  empty loop            %8.3f us/iteration\n", loop / calls * 1e6);
    std::printf("  SysUtilVersion()      %8.3f us/call  %10.0f calls/s\n", per("external"),
                rate("external"));
    std::printf("  KvTrace(line)         %8.3f us/call  %10.0f calls/s\n", per("kvtrace"),
                rate("kvtrace"));
    std::printf("  say to a file         %8.3f us/line  %10.0f lines/s\n", per("say"), rate("say"));
    if (per("external") > 0)
        std::printf("  KvTrace / external call: %.2f   KvTrace / say: %.2f\n",
                    per("kvtrace") / per("external"), per("kvtrace") / per("say"));
}

}  // namespace

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 200000;
    char pattern[] = "/tmp/kvbench-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir) return 1;
    const std::string folder = dir;
    {
        std::ofstream f(folder + "/bench.rexx");
        f << kScript;
    }
    // A private session: no other viewer can take part.
    const std::string session = folder + "/session";
    mkdir(session.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);

    std::printf("%ld calls each, Regina in a fresh process per run\n\n", n);
    Print("No viewer:", Measure(folder, n), n);

    const std::string viewerOut = folder + "/viewer.txt";
    const pid_t viewer = StartViewer(viewerOut);
    auto withViewer = Measure(folder, n);
    kill(viewer, SIGINT);
    waitpid(viewer, nullptr, 0);
    const long lines = CountLines(viewerOut);
    std::printf("\n");
    Print("Viewer reading, output to a file:", withViewer, n);
    std::printf("  lines the viewer wrote: %ld of %ld\n\n", lines, n);
    ChannelThroughput(folder, 10 * n);
    std::printf("\n");
    StoppedViewer(folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
