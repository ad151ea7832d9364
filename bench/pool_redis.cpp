// Benchmark of the pool's engines: KvSave and KvLoad of a 10,000-element
// stem (values of 20 to 100 characters) on shared memory, on a Redis server
// over its Unix socket and over loopback TCP, beside CHAROUT/CHARIN of the
// same values through a file. The engine is chosen once per process, so
// each runs in a process of its own (this program again, with KORVANE_POOL
// set); the server is this benchmark's own.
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
#include <hiredis/hiredis.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#ifdef KORVANE_HAVE_REDIS
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

pid_t StartServer(const std::string &dir, int port) {
    const std::string sock = dir + "/redis.sock", portText = std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1", "--unixsocket",
               sock.c_str(), "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir.c_str(),
               "--logfile", (dir + "/redis.log").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        if (redisContext *c = redisConnectUnix(sock.c_str())) {
            const bool up = !c->err;
            redisFree(c);
            if (up) return pid;
        }
        usleep(10000);
    }
    kill(pid, SIGTERM);
    return -1;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    SetEngineModuleFolder(KORVANE_LIB_DIR);   // the Redis engine's module, in the build folder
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
    const int port = FreePort();
    const pid_t server = StartServer(dir, port);
    if (server < 0) {
        std::printf("  (redis-server could not be started: no Redis numbers)\n");
    } else {
        const std::string settings[][2] = {
            {"redis, Unix socket", std::string("redis+unix://") + dir + "/redis.sock"},
            {"redis, loopback TCP", "redis://127.0.0.1:" + std::to_string(port)},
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
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    std::printf("  goal: Redis faster than the file, within 5x of shared memory\n");
#else
    std::printf("  (built without the Redis engine: KORVANE_REDIS=OFF)\n");
#endif
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
