// Benchmark of the pool's engines: KvSave and KvLoad of a 10,000-element
// stem (values of 20 to 100 characters) on shared memory, on a Redis server
// over its Unix socket and over loopback TCP, beside CHAROUT/CHARIN of the
// same values through a file. The engine is chosen once per process, so
// each runs in a process of its own (this program again, with KORVANE_POOL
// set); the server is this benchmark's own.
//
// Then the round trips of each kind of call, through a proxy in the
// measuring process that holds every chunk 1 ms in each direction (a 2 ms
// round trip, as between machines) and counts the client's turns: a
// request sent after an answer came is one round trip. Each kind of call
// runs in a fresh process, so its first call also connects and logs in.
//
//   build-bench/bench/bench_pool_redis
#include "bench_support.h"
#include "frame/entry.h"
#include "pool/pool_module.h"

#include <rexxsaa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifdef KORVANE_HAVE_REDIS
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>
#endif

namespace {

const char *kSetup = "do i = 1 to 10000; s.i = copies('x', 20 + i // 81); end; s.0 = 10000;";

// The best of 21 runs of `body`, in ms, measured inside REXX (a save's first
// runs make the pool's objects; later ones reuse them).
std::string Best(const std::string &body) {
    return "best = 1e9; do rep = 1 to 21; call time 'R'; " + body +
           "; e = time('E'); if e < best then best = e; end; ";
}

// In the child: "save load" in ms for the engine KORVANE_POOL chose, or
// "charout charin" for the file.
int Child(const std::string &mode, const std::string &file) {
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("KvClearVars", KVCLEARVARS);
    std::string src = kSetup;
    if (mode == "pool") {
        src += "call KvClearVars;" + Best("r = KvSave('s.')") + "save = best; if r \\= 0 then return 'failed' r;" +
               Best("drop s.; r = KvLoad('s.')") + "if s.10000 \\== copies('x', 20 + 10000 // 81) then return 'wrong';"
               "call KvClearVars; return save * 1000 best * 1000";
    } else {
        const std::string f = "f = '" + file + "';";
        src += f + Best("call charout f,, 1; do i = 1 to s.0; call charout f, length(s.i) || ':' || s.i; end;"
                        "call charout f") +
               "out = best;" +
               Best("call stream f, 'c', 'open read'; do i = 1 to 10000; n = ''; do forever; c = charin(f);"
                    "if c == ':' then leave; n = n || c; end; t.i = charin(f,, n); end; call charout f") +
               "return out * 1000 best * 1000";
    }
    std::printf("%s\n", bench::RunRexx(src).c_str());
    return 0;
}

#ifdef KORVANE_HAVE_REDIS
using Clock = std::chrono::steady_clock;

constexpr auto kHop = std::chrono::milliseconds(1);   // each direction: a 2 ms round trip
std::atomic<long> g_trips{0};

struct Held {
    Clock::time_point due;
    std::string bytes;
};

void SendAll(int fd, const std::string &b) {
    for (size_t at = 0; at < b.size();) {
        const ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// One client's connection through the proxy: every chunk waits kHop before
// it goes on; a chunk from the client after an answer came starts a trip.
void Relay(int client, int server) {
    std::deque<Held> up, down;
    bool answered = true;
    char buf[65536];
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!up.empty() && up.front().due <= now) SendAll(server, up.front().bytes), up.pop_front();
        while (!down.empty() && down.front().due <= now) SendAll(client, down.front().bytes), down.pop_front();
        int wait = 50;
        for (const auto *q : {&up, &down})
            if (!q->empty())
                wait = std::min<int>(
                    wait, static_cast<int>(
                              std::chrono::duration_cast<std::chrono::microseconds>(q->front().due - now).count() / 1000));
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, std::max(wait, 0)) <= 0) continue;
        for (int side = 0; side < 2; ++side) {
            if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(p[side].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(client);
                close(server);
                return;
            }
            if (side == 0 && answered) {
                ++g_trips;
                answered = false;
            }
            if (side == 1) answered = true;
            (side == 0 ? up : down).push_back({Clock::now() + kHop, std::string(buf, static_cast<size_t>(n))});
        }
    }
}

// Listens on a loopback port and relays each connection to the server's.
int StartProxy(int serverPort) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    const int port = ntohs(a.sin_port);
    std::thread([listener, serverPort] {
        for (;;) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(serverPort));
            if (connect(server, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(client);
                close(server);
                continue;
            }
            const int one = 1;   // chunks go on as they come, as the engine's own socket sends
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread(Relay, client, server).detach();
        }
    }).detach();
    return port;
}

// KvBenchTrips(): the trips since the last call.
APIRET APIENTRY BenchTrips(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    const std::string n = std::to_string(g_trips.exchange(0));
    std::memcpy(ret->strptr, n.data(), n.size());
    ret->strlength = n.size();
    return 0;
}

struct CallKind {
    const char *name;
    const char *label;
    const char *setup;   // before the first call, not timed
    const char *call;    // sets r
};

const CallKind kCalls[] = {
    {"fill", "", "a = 'a value of the pool';", "r = KvSave('A S.')"},
    {"save-scalar", "KvSave of a scalar", "a = 'a value of the pool';", "r = KvSave('A')"},
    {"load-scalar", "KvLoad of a scalar", "", "r = KvLoad('A')"},
    {"save-stem", "KvSave of a 10,000-element stem", "", "r = KvSave('S.')"},
    {"load-stem", "KvLoad of a 10,000-element stem", "", "drop s.; r = KvLoad('S.')"},
    {"display", "KvDispVars (a scalar, that stem)", "", "r = KvDispVars()"},
};
constexpr int kCallsEach = 22;   // the first and 21 more

// In the child: "ms trips" of each call of one kind, the first first.
int TripsChild(const std::string &kind, int serverPort) {
    const int port = StartProxy(serverPort);
    if (port < 0) return 1;
    const std::string setting = "redis://127.0.0.1:" + std::to_string(port);
    setenv("KORVANE_POOL", setting.c_str(), 1);
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("KvDispVars", KVDISPVARS);
    RexxRegisterFunctionExe("KvBenchTrips", BenchTrips);
    for (const CallKind &c : kCalls) {
        if (kind != c.name) continue;
        const int n = kind == "fill" ? 1 : kCallsEach;
        const std::string src = std::string(kSetup) + c.setup + "out = ''; do k = 1 to " + std::to_string(n) +
                                "; call KvBenchTrips; call time 'R'; " + c.call +
                                "; e = time('E'); t = KvBenchTrips(); if r \\= 0 then return 'failed' r;"
                                " out = out (e * 1000) t; end; return out";
        std::printf("%s\n", bench::RunRexx(src).c_str());
        return 0;
    }
    return 1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void PrintTrips(const char *self, int serverPort) {
    std::printf("\nRound trips and ms per call through a proxy that holds each chunk 1 ms each way (a 2 ms round "
                "trip), TCP\n");
    std::printf("  %-34s %14s %16s\n", "", "first call", "median of 21");
    std::printf("  %-34s %6s %7s %7s %8s\n", "", "trips", "ms", "trips", "ms");
    for (const CallKind &c : kCalls) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string arg = std::string(c.name) + ":" + std::to_string(serverPort);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            execl(self, self, "--child", "trips", arg.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (!*c.label) continue;   // the pool's filling for the loads
        std::vector<double> ms, trips;
        const char *p = text.c_str();
        double a = 0, b = 0;
        int used = 0;
        while (std::sscanf(p, "%lf %lf%n", &a, &b, &used) == 2) {
            ms.push_back(a);
            trips.push_back(b);
            p += used;
        }
        if (ms.size() != kCallsEach) {
            std::printf("  %-34s failed: %s", c.label, text.c_str());
            continue;
        }
        std::printf("  %-34s %6.0f %7.2f %7.0f %8.2f\n", c.label, trips[0], ms[0],
                    Median(std::vector<double>(trips.begin() + 1, trips.end())),
                    Median(std::vector<double>(ms.begin() + 1, ms.end())));
    }
    std::printf("  goal: one round trip a call; a process's first call also connects and logs in (one more)\n");
}
#endif

// Runs this program again as a child with KORVANE_POOL set; its two numbers.
bool Measure(const char *self, const char *mode, const std::string &setting, const std::string &file, double *a,
             double *b) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (setting.empty()) unsetenv("KORVANE_POOL");
        else setenv("KORVANE_POOL", setting.c_str(), 1);
        execl(self, self, "--child", mode, file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return n > 0 && std::sscanf(buf, "%lf %lf", a, b) == 2;
}

}  // namespace

int main(int argc, char **argv) {
    SetEngineModuleFolder(KORVANE_LIB_DIR);   // the Redis engine's module, in the build folder
#ifdef KORVANE_HAVE_REDIS
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "trips") == 0) {
        const std::string arg = argv[3];
        const size_t colon = arg.find(':');
        return TripsChild(arg.substr(0, colon), std::atoi(arg.c_str() + colon + 1));
    }
#endif
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    char dir[] = "/tmp/kvbench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // a session of its own: its own pool
    const std::string file = std::string(dir) + "/values.txt";

    std::printf("A 10,000-element stem (values of 20-100 characters), ms per call (best of 21)\n");
    std::printf("  %-32s %8s %8s %8s\n", "", "save", "load", "both");
    double shmSave = 0, shmLoad = 0, out = 0, in = 0;
    if (Measure(argv[0], "pool", "", file, &shmSave, &shmLoad))
        std::printf("  %-32s %8.2f %8.2f %8.2f\n", "shared memory", shmSave, shmLoad, shmSave + shmLoad);
    if (Measure(argv[0], "file", "", file, &out, &in))
        std::printf("  %-32s %8.2f %8.2f %8.2f\n", "file: CHAROUT / CHARIN", out, in, out + in);
#ifdef KORVANE_HAVE_REDIS
    RedisProcess server(RedisProcess::Options{.tcp = true});
    if (!server.started()) {
        std::printf("  (redis-server could not be started: no Redis numbers)\n");
    } else {
        const std::string settings[][2] = {
            {"redis, Unix socket", server.UnixUrl()},
            {"redis, loopback TCP", server.TcpUrl()},
        };
        for (const auto &[label, setting] : settings) {
            double save = 0, load = 0;
            if (!Measure(argv[0], "pool", setting, file, &save, &load)) {
                std::printf("  %-32s failed\n", label.c_str());
                continue;
            }
            std::printf("  %-32s %8.2f %8.2f %8.2f   %.1fx shared memory, %.1fx faster than the file\n",
                        label.c_str(), save, load, save + load, (save + load) / (shmSave + shmLoad),
                        (out + in) / (save + load));
        }
        std::printf("  goal: Redis faster than the file, within 5x of shared memory\n");
        PrintTrips(argv[0], server.port());
    }
    server.Stop();
#else
    std::printf("  (built without the Redis engine: KORVANE_REDIS=OFF)\n");
#endif
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
