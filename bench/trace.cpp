// KvTrace calls per second through real `regina`, with no viewer and with the
// viewer reading (its output to a file), each beside a trivial external
// function of Regina's RexxUtil (SysUtilVersion) and beside `say` to a file,
// all measured in the same run. Usage: bench_trace [calls]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string Run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::map<std::string, double> Measure(const std::string &dir, long n) {
    const std::string cmd = "cd '" + dir + "' && LD_LIBRARY_PATH='" KORVANE_LIB_DIR
                            "' regina ./bench.rexx " + std::to_string(n) +
                            " 2>&1 >'" + dir + "/say.txt'";
    std::map<std::string, double> seconds;
    std::istringstream in(Run(cmd));
    std::string name;
    double s;
    while (in >> name >> s) seconds[name] = s;
    return seconds;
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
    const std::string socket = session + "/korvane/QUEUES.PRINTF32";
    pid_t viewer = fork();
    if (viewer == 0) {
        execl(KORVANE_LIB_DIR "/korvane-viewer", "korvane-viewer", "--output", viewerOut.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 5000 && stat(socket.c_str(), &st) != 0; ++i) usleep(1000);
    auto withViewer = Measure(folder, n);
    kill(viewer, SIGINT);
    waitpid(viewer, nullptr, 0);
    long lines = 0;
    {
        std::ifstream in(viewerOut);
        std::string l;
        while (std::getline(in, l)) ++lines;
    }
    std::printf("\n");
    Print("Viewer reading, output to a file:", withViewer, n);
    std::printf("  lines the viewer wrote: %ld of %ld\n", lines, n);
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
