// Benchmark of one call into the shared-memory pool against the simplest
// things a script could do instead, measured in the same run: a file under
// RexxUtil's mutex semaphore, and the same pool on a Redis server over
// loopback TCP. Each figure stands beside its peer, with the ratio and the
// goal:
//   1. system calls per call beyond an empty external call (strace -c);
//   2. us per call in one process, against LINEOUT/LINEIN under the mutex;
//   3. calls/s of 1 to 64 regina processes side by side, with p99 and the
//      slowest call, against locked files and against Redis;
//   4. first and later KvSave of 100,000 mixed values against the
//      interpreter's chained fetch of them, and the bytes that one save leaves;
//   5. the pool's bytes in /dev/shm against its live data while values of
//      1-40 KB and of 16-306 KB are saved again and again with new lengths;
//   6. the first KvLoad of one name in a fresh process, from pools of 1,000
//      and 1,000,000 names.
// Numbers are printed, never checked.
//
//   build-bench/bench/bench_calls [seconds per multi-process run, default 2]
#include "bench_support.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPoolTool = KORVANE_BIN_DIR "/korvane-pool";
constexpr double kMB = 1024.0 * 1024.0;

std::string g_root;   // this run's folder: scripts, files, the library's links
std::string g_lib;    // the folder the regina processes load the library from

const char *Met(bool ok) { return ok ? "met" : "not met"; }

void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// Scripts name the module 'Korvane'; Regina looks for lib<Module>.so as
// spelled, and the library looks for its Redis engine beside itself: a
// folder of links to the built files serves both.
void MakeLibraryFolder() {
    g_lib = g_root + "/lib";
    std::filesystem::create_directory(g_lib);
    const std::string built = KORVANE_LIB_DIR;
    for (const char *link : {"libKorvane.so", "libkorvane.so"})
        std::filesystem::create_symlink(built + "/libkorvane.so", g_lib + "/" + link);
    if (std::filesystem::exists(built + "/libkorvane-redis.so"))
        std::filesystem::create_symlink(built + "/libkorvane-redis.so", g_lib + "/libkorvane-redis.so");
}

// The environment of a regina process of the session `session`; `pool`
// chooses the engine (empty: shared memory).
EnvChanges ReginaEnv(const std::string &session, const std::string &pool = "") {
    EnvChanges env{{"LD_LIBRARY_PATH", g_lib}, {"XDG_RUNTIME_DIR", session}};
    env.push_back(pool.empty() ? EnvChange{"KORVANE_POOL", std::nullopt} : EnvChange{"KORVANE_POOL", pool});
    return env;
}

// Starts regina on a script of this run's folder; its argument is one string.
StartedProcess StartRegina(const std::string &script, const std::string &args, const EnvChanges &env,
                           const std::vector<std::string> &before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back("regina");
    argv.push_back(g_root + "/" + script);
    if (!args.empty()) argv.push_back(args);
    return StartProgram(argv, env);
}

// A keeper holds the session's pool from before the first call to the end.
struct Keeper {
    std::string session;
    explicit Keeper(const std::string &s) : session(s) {
        bench::Command("XDG_RUNTIME_DIR='" + session + "' '" + kPoolTool + "' keep --daemon >/dev/null 2>&1");
    }
    ~Keeper() { bench::Command("XDG_RUNTIME_DIR='" + session + "' '" + kPoolTool + "' stop >/dev/null 2>&1"); }
};

const char kLoad[] = "call RxFuncAdd 'SysLoadFuncs', 'regutil', 'SysLoadFuncs'\n"
                     "call SysLoadFuncs\n"
                     "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
                     "call KvLoadFuncs\n";

// ---- 1. System calls per call ----

// MODE N: each kind of call once, then N calls of one kind. Run with N = 0
// it is the base that every count is taken from.
const char kSyscalls[] = R"(parse arg mode n
a = copies('a', 100)
do i = 1 to 10; s.i = copies('s', 20 + i); end; s.0 = 10
r = KvSave('A S.'); r = KvLoad('A'); r = KvLoad('S.'); r = SysSleep(0)
select
  when mode = 'empty' then do i = 1 to n; r = SysSleep(0); end
  when mode = 'save' then do i = 1 to n; r = KvSave('A'); end
  when mode = 'load' then do i = 1 to n; r = KvLoad('A'); end
  when mode = 'stemsave' then do i = 1 to n; r = KvSave('S.'); end
  when mode = 'stemload' then do i = 1 to n; r = KvLoad('S.'); end
  otherwise nop
end
if r \= 0 then call lineout 'stderr', 'failed' mode r
exit 0
)";

// Calls by system call name, and "total", from a strace -c summary.
std::map<std::string, long> StraceCounts(const std::string &summary) {
    std::map<std::string, long> counts;
    std::istringstream in(summary);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("------", 0) == 0) {
            table = true;
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (table && w.size() >= 5) counts[w.back()] += std::atol(w[3].c_str());
    }
    return counts;
}

std::map<std::string, long> CountCalls(const std::string &session, const std::string &mode, int n) {
    const std::string out = g_root + "/strace-" + mode + "-" + std::to_string(n);
    const ProcessOutcome r = WaitProcess(
        StartRegina("syscalls.rexx", mode + " " + std::to_string(n), ReginaEnv(session), {"strace", "-f", "-c", "-o", out}),
        120);
    if (r.exitCode != 0 || !r.err.empty()) std::printf("  (%s: exit %d %s)\n", mode.c_str(), r.exitCode, r.err.c_str());
    return StraceCounts(Read(out));
}

void SystemCalls(const std::string &session) {
    constexpr int kN = 200;
    std::printf("1. System calls per call (strace -f -c: %d calls after a warm-up, less the same run with 0 calls;\n"
                "   a keeper holds the pool)\n", kN);
    if (bench::Command("command -v strace").empty()) {
        std::printf("  strace missing: no system call counts\n\n");
        return;
    }
    Keeper keeper(session);
    const auto base = CountCalls(session, "base", 0);
    auto perCall = [&](const std::map<std::string, long> &c) {
        const auto b = base.find("total");
        const auto t = c.find("total");
        return t == c.end() || b == base.end() ? -1.0 : static_cast<double>(t->second - b->second) / kN;
    };
    const double empty = perCall(CountCalls(session, "empty", kN));
    std::printf("  %-36s %8.2f   (the yardstick)\n", "empty external call (SysSleep 0)", empty);
    struct Kind {
        const char *mode, *label;
    };
    double pair = 0;
    std::map<std::string, long> load;
    for (const Kind &k : {Kind{"save", "KvSave of a scalar"}, Kind{"load", "KvLoad of a scalar"},
                          Kind{"stemsave", "KvSave of a 10-element stem"}, Kind{"stemload", "KvLoad of a 10-element stem"}}) {
        const auto counts = CountCalls(session, k.mode, kN);
        if (std::strcmp(k.mode, "load") == 0) load = counts;
        const double beyond = perCall(counts) - empty;
        if (std::strncmp(k.mode, "stem", 4) == 0) pair += beyond;
        std::printf("  %-36s %8.2f   beyond the empty call %6.2f  (goal <= 1: %s)\n", k.label, perCall(counts), beyond,
                    Met(beyond <= 1));
    }
    std::printf("  %-36s %8s   beyond the empty call %6.2f  (goal <= 2: %s)\n", "KvSave + KvLoad of that stem", "",
                pair, Met(pair <= 2));
    std::printf("  a scalar KvLoad's calls, per call:");
    for (const auto &[name, calls] : load) {
        const auto b = base.find(name);
        const double per = static_cast<double>(calls - (b == base.end() ? 0 : b->second)) / kN;
        if (name != "total" && per >= 0.5) std::printf(" %s %.0f", name.c_str(), per);
    }
    std::printf("\n\n");
}

// ---- 2. One process ----

// N calls of each kind in one process, the best of three rounds: us per
// call. The file is re-written and read at its first line under the mutex,
// as a script that shares a value through a file would.
const char kOneProcess[] = R"(parse arg n file sem
h = SysCreateMutexSem(sem)
a = copies('a', 100)
r = KvSave('A'); r = KvLoad('A'); call lineout file, a, 1
out = ''
do m = 1 to 5
  mode = word('empty kvsave kvload lineout linein', m)
  best = 1e9
  do round = 1 to 3
    call time 'R'
    select
      when mode = 'empty' then do i = 1 to n; r = SysSleep(0); end
      when mode = 'kvsave' then do i = 1 to n; r = KvSave('A'); end
      when mode = 'kvload' then do i = 1 to n; r = KvLoad('A'); end
      when mode = 'lineout' then do i = 1 to n
        r = SysRequestMutexSem(h); call lineout file, a, 1; r = SysReleaseMutexSem(h); end
      when mode = 'linein' then do i = 1 to n
        r = SysRequestMutexSem(h); a = linein(file, 1); r = SysReleaseMutexSem(h); end
    end
    best = min(best, time('E'))
  end
  if r \= 0 then return 'failed' mode r
  out = out mode best * 1e6 / n
end
say out
)";

void OneProcess(const std::string &session) {
    constexpr int kN = 20000;
    std::printf("2. One process, us per call (a 100-character scalar, %d calls, best of 3; the file's line\n"
                "   re-written or read under SysRequestMutexSem/SysReleaseMutexSem around each access)\n", kN);
    const std::string sem = "\\SEM32\\KVBENCH" + std::to_string(getpid());
    const ProcessOutcome r = WaitProcess(
        StartRegina("one_process.rexx", std::to_string(kN) + " " + g_root + "/one.txt " + sem, ReginaEnv(session)), 120);
    std::map<std::string, double> us;
    std::istringstream in(r.out);
    std::string mode;
    for (double v; in >> mode >> v;) us[mode] = v;
    if (us.size() != 5) {
        std::printf("  failed: %s%s\n\n", r.out.c_str(), r.err.c_str());
        return;
    }
    std::printf("  %-34s %8.2f\n", "empty external call (SysSleep 0)", us["empty"]);
    std::printf("  %-34s %8.2f   %-30s %8.2f   file / pool %5.2fx (goal >= 3: %s)\n", "KvSave of a scalar", us["kvsave"],
                "LINEOUT under the mutex", us["lineout"], us["lineout"] / us["kvsave"], Met(us["lineout"] / us["kvsave"] >= 3));
    std::printf("  %-34s %8.2f   %-30s %8.2f   file / pool %5.2fx (goal >= 3: %s)\n\n", "KvLoad of a scalar", us["kvload"],
                "LINEIN under the mutex", us["linein"], us["linein"] / us["kvload"], Met(us["linein"] / us["kvload"] >= 3));
}

// ---- 3. Processes side by side ----

// ENGINE ID FOLDER SECONDS SEM: one of the processes. Its own scalar V@ and
// 100-element stem S@. (@ is its number, written in by the bench), saved
// and loaded in turn, through the pool (either engine) or through files of
// its own under one mutex, from a common start for SECONDS; each call timed.
// Writes "calls seconds" and then each call's us to FOLDER/out.ID.
const char kProcess[] = R"(parse arg engine id dir seconds sem
V@ = copies('v', 100)
do i = 1 to 100; S@.i = copies('s', 20 + i // 81); end; S@.0 = 100
fv = dir'/v'id'.txt'; fs = dir'/s'id'.txt'
if engine = 'file' then do
  h = SysCreateMutexSem(sem)
  call lineout fv, V@, 1; call lineout fs, S@.1, 1
end
else do
  r = KvSave('V@ S@.'); r = KvLoad('V@ S@.')
  if r \= 0 then do; call lineout dir'/out.'id, 'failed' r; exit 1; end
end
call lineout dir'/ready.'id, 'ready'; call lineout dir'/ready.'id
do while stream(dir'/go', 'c', 'query exists') = ''; call SysSleep 0.001; end
n = 0; t = 0; bad = 0
call time 'R'
do until t >= seconds
  if engine = 'file' then do
    r = SysRequestMutexSem(h); call lineout fv, V@, 1; r = SysReleaseMutexSem(h)
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = SysRequestMutexSem(h); V@ = linein(fv, 1); r = SysReleaseMutexSem(h)
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = SysRequestMutexSem(h); call lineout fs, S@.1, 1
    do i = 2 to 100; call lineout fs, S@.i; end; r = SysReleaseMutexSem(h)
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = SysRequestMutexSem(h); S@.1 = linein(fs, 1)
    do i = 2 to 100; S@.i = linein(fs); end; r = SysReleaseMutexSem(h)
    u = time('E'); n = n + 1; d.n = u - t; t = u
  end
  else do
    r = KvSave('V@'); if r \= 0 then bad = r
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = KvLoad('V@'); if r \= 0 then bad = r
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = KvSave('S@.'); if r \= 0 then bad = r
    u = time('E'); n = n + 1; d.n = u - t; t = u
    r = KvLoad('S@.'); if r \= 0 then bad = r
    u = time('E'); n = n + 1; d.n = u - t; t = u
  end
end
out = dir'/out.'id
if bad \= 0 then call lineout out, 'failed' bad
call lineout out, n t
do i = 1 to n; call lineout out, trunc(d.i * 1e6); end
call lineout out
exit 0
)";

struct Run {
    double callsPerSecond = 0, p99Ms = 0, slowestMs = 0;
    std::string problem;   // why there are no figures
};

// `procs` processes of one engine ("pool" or "file"; the Redis engine is
// the pool with `url`), started together in their own folder.
Run Processes(const std::string &session, const std::string &engine, int procs, double seconds,
              const std::string &url = "") {
    Run run;
    static int runs = 0;
    const std::string dir = g_root + "/run" + std::to_string(++runs);
    std::filesystem::create_directory(dir);
    const std::string sem = "\\SEM32\\KVBENCH" + std::to_string(getpid()) + "R" + std::to_string(runs);
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
    std::vector<StartedProcess> started;
    for (int p = 1; p <= procs; ++p) {
        const std::string script = "process" + std::to_string(p) + ".rexx";
        Write(g_root + "/" + script, kLoad + Replace(kProcess, "@", std::to_string(p)));
        started.push_back(StartRegina(script, (engine == "file" ? "file " : "pool ") + std::to_string(p) + " " + dir +
                                                  " " + secondsText + " " + sem,
                                      ReginaEnv(session, url)));
    }
    // All are ready (libraries loaded, first calls made) before any starts.
    for (int tries = 0; tries < 30000; ++tries) {
        int ready = 0;
        for (int p = 1; p <= procs; ++p) ready += std::filesystem::exists(dir + "/ready." + std::to_string(p));
        if (ready == procs) break;
        usleep(2000);
    }
    Write(dir + "/go", "go");
    std::vector<double> us;
    for (int p = 1; p <= procs; ++p) {
        const ProcessOutcome r = WaitProcess(started[static_cast<size_t>(p - 1)], 60 + seconds);
        std::istringstream in(Read(dir + "/out." + std::to_string(p)));
        std::string first;
        std::getline(in, first);
        if (first.rfind("failed", 0) == 0 || r.exitCode != 0) {
            run.problem = "process " + std::to_string(p) + ": exit " + std::to_string(r.exitCode) + " " + first + " " + r.err;
            if (first.rfind("failed", 0) == 0) std::getline(in, first);
        }
        long calls = 0;
        double elapsed = 0;
        if (std::sscanf(first.c_str(), "%ld %lf", &calls, &elapsed) != 2 || elapsed <= 0) {
            if (run.problem.empty()) run.problem = "process " + std::to_string(p) + " said nothing: " + r.err;
            continue;
        }
        run.callsPerSecond += static_cast<double>(calls) / elapsed;
        for (double v; in >> v;) us.push_back(v);
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        run.p99Ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
        run.slowestMs = us.back() / 1000;
    }
    std::filesystem::remove_all(dir);
    return run;
}

std::string Figures(const Run &r) {
    if (!r.problem.empty()) return "failed: " + r.problem;
    char text[96];
    std::snprintf(text, sizeof text, "%9.0f %7.2f %8.2f", r.callsPerSecond, r.p99Ms, r.slowestMs);
    return text;
}

void SideBySide(const std::string &session, double seconds) {
    const int counts[] = {1, 4, 8, 16, 64};
    std::printf("3. Processes side by side: each regina process saves and loads its own 100-character scalar and\n"
                "   100-element stem in turn (4 calls a round) for %g s from a common start, every call timed.\n"
                "   Calls/s in all, p99 and slowest call in ms. Locked files: each process's own files, one\n"
                "   SysRequestMutexSem mutex around each access. Redis: the same script on the Redis engine,\n"
                "   a local redis-server over loopback TCP.\n", seconds);
    std::string redisUrl, redisProblem = "built without the Redis engine";
#ifdef KORVANE_HAVE_REDIS
    std::unique_ptr<RedisProcess> server;
    if (!RedisProcess::Missing().empty()) redisProblem = "redis-server missing";
    else if (!(server = std::make_unique<RedisProcess>(RedisProcess::Options{.tcp = true}))->started())
        redisProblem = "redis-server did not start";
    else redisUrl = server->TcpUrl();
#endif
    std::printf("  %5s  %-28s %-28s %-28s\n", "procs", "pool: calls/s  p99  slowest", "locked files", "Redis, loopback TCP");
    std::map<int, Run> pool, file, redis;
    for (int procs : counts) {
        pool[procs] = Processes(session, "pool", procs, seconds);
        file[procs] = Processes(session, "file", procs, seconds);
        if (!redisUrl.empty()) redis[procs] = Processes(session, "pool", procs, seconds, redisUrl);
        std::printf("  %5d  %-28s %-28s %-28s\n", procs, Figures(pool[procs]).c_str(), Figures(file[procs]).c_str(),
                    redisUrl.empty() ? redisProblem.c_str() : Figures(redis[procs]).c_str());
    }
#ifdef KORVANE_HAVE_REDIS
    server.reset();
#endif
    std::printf("  ratios of calls/s:\n");
    for (int procs : counts) {
        const double toFile = pool[procs].callsPerSecond / file[procs].callsPerSecond;
        const double goal = procs == 1 ? 3 : 5;
        std::printf("  %5d  pool / locked files %6.2fx (goal >= %.0f: %s)", procs, toFile, goal,
                    procs == 8 ? "none at 8" : Met(toFile >= goal));
        if (!redisUrl.empty()) {
            const double toRedis = pool[procs].callsPerSecond / redis[procs].callsPerSecond;
            std::printf("   pool / Redis %6.2fx", toRedis);
            if (procs == 8 || procs == 64) std::printf(" (goal >= 3: %s)", Met(toRedis >= 3));
        }
        std::printf("\n");
    }
    const double scale = pool[4].callsPerSecond / pool[1].callsPerSecond;
    std::printf("  pool, 4 processes / 1 process: %.2fx (goal >= 2: %s)\n\n", scale, Met(scale >= 2));
}

// ---- 4. and 5.: in this program started again, in a session of its own ----

// RuntimeBytes(): the bytes of the session's runtime folder.
APIRET APIENTRY RuntimeBytes(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    ret->strlength = static_cast<ULONG>(std::snprintf(ret->strptr, 64, "%llu", bench::FolderBytes(RuntimeFolder())));
    return 0;
}

// ShmRoom(): the bytes /dev/shm has free.
APIRET APIENTRY ShmRoom(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    struct statvfs fs{};
    const unsigned long long room =
        statvfs("/dev/shm", &fs) == 0 ? static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize : 0;
    ret->strlength = static_cast<ULONG>(std::snprintf(ret->strptr, 64, "%llu", room));
    return 0;
}

// 100,000 values of 20 to 200 characters, of several letters, in S.; LIVE:
// their names' and values' length.
const char kMixed[] = "do i = 1 to 100000; s.i = copies(d2c(65 + i // 26), 20 + (i * 7919) // 181); end; s.0 = 100000;"
                      "live = length('S.0') + length(s.0);"
                      "do i = 1 to 100000; live = live + length('S.' || i) + length(s.i); end;";

// A save or the floor's fetch of the mixed values, 6 calls in a row: their
// ms, "/", the session's /dev/shm and runtime folder bytes after the first
// call and the live data, "/", and for the fetch the ms of its request alone.
std::string MixedSource(const std::string &mode) {
    const std::string call = mode == "kvsave" ? "r = KvSave('s.')" : "r = FloorFetch('S.', 100000)";
    const std::string alone = mode == "kvsave" ? "" : "alone = alone FloorInner();";
    return std::string(kMixed) + "numeric digits 18; out = ''; alone = ''; do k = 1 to 6; call time 'R'; " + call +
           "; e = time('E'); if r \\== 0 then return 'failed' r; out = out e * 1000;" + alone +
           "if k = 1 then after = ShmBytes('all') RuntimeBytes(); end; return out '/' after live '/' alone";
}

// Six names saved 400 times each with new lengths of 1-40 KB, one save a
// call, until /dev/shm runs short (as below); then "rounds peak peakLive
// final finalLive worst runtimePeak stop" (worst: the most /dev/shm went
// past twice the live data plus 4 MB; <= 0 is within).
const char kSixNames[] = R"(parse arg cap
numeric digits 18
call random , , 29
names = 'A B C D E F'; len. = 0
peak = 0; peakLive = 0; worst = -1e18; rtPeak = 0; stop = 'none'; done = 0
do round = 1 to 400 while stop = 'none'
  do k = 1 to 6
    n = word(names, k)
    len.n = random(1024, 40960)
    call value n, copies(n, len.n)
    r = KvSave(n); if r \= 0 then do; stop = 'KvSave answered' r; leave; end
    if k = 6 then done = round
    live = 0; do j = 1 to 6; w = word(names, j); if len.w > 0 then live = live + 1 + len.w; end
    b = ShmBytes('all'); rt = RuntimeBytes()
    if b > peak then do; peak = b; peakLive = live; end
    rtPeak = max(rtPeak, rt)
    worst = max(worst, b - (2 * live + 4 * 1048576))
    if ShmRoom() < 256 * 1048576 then stop = '/dev/shm short of room'
    if b > cap then stop = 'the pool past' cap % 1048576 'MB'
    if stop \= 'none' then leave
  end
end
return done peak peakLive b live worst rtPeak stop
)";

// One value of 16-306 KB saved again with a new length, with one new name
// each round, for 60 rounds or until /dev/shm runs short (under 256 MB
// free, or the pool past CAP bytes); then "rounds peak final live worst
// runtimeFinal stop".
const char kGrowing[] = R"(parse arg cap
numeric digits 18
call random , , 31
peak = 0; worst = -1e18; live = 0; stop = 'none'; done = 0
do round = 1 to 60
  v = copies('v', 16384 + random(0, 29696) * 10)
  call value 'N'round, copies('n', 100)
  r = KvSave('V N'round)
  if r \= 0 then do; stop = 'KvSave answered' r; leave; end
  live = live + length('N'round) + 100; done = round
  b = ShmBytes('all')
  peak = max(peak, b)
  worst = max(worst, b - (2 * (live + 1 + length(v)) + 4 * 1048576))
  if ShmRoom() < 256 * 1048576 then do; stop = '/dev/shm short of room'; leave; end
  if b > cap then do; stop = 'the pool past' cap % 1048576 'MB'; leave; end
end
return done peak b live + 1 + length(v) worst RuntimeBytes() stop
)";

void RegisterChild() {
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("FloorFetch", bench::FloorFetch);
    RexxRegisterFunctionExe("FloorInner", bench::FloorInner);
    RexxRegisterFunctionExe("ShmBytes", bench::ShmBytes);
    RexxRegisterFunctionExe("RuntimeBytes", RuntimeBytes);
    RexxRegisterFunctionExe("ShmRoom", ShmRoom);
}

int Child(const std::string &mode, const std::string &arg) {
    RegisterChild();
    std::string source;
    if (mode == "kvsave" || mode == "fetch") source = MixedSource(mode);
    if (mode == "sixnames") source = kSixNames;
    if (mode == "growing") source = kGrowing;
    std::printf("%s\n", bench::RunRexx(source, {arg}).c_str());
    return 0;
}

// This program again in a fresh session; its one line.
std::string InFreshSession(const char *self, const std::string &mode, const std::string &arg = "") {
    const std::string session = TempFolder();
    const ProcessOutcome r =
        WaitProcess(StartProgram({self, "--child", mode, arg}, {{"XDG_RUNTIME_DIR", session}, {"KORVANE_POOL", std::nullopt}}),
                    300);
    std::string line = r.out.substr(0, r.out.find('\n'));
    if (r.exitCode != 0) line += " (exit " + std::to_string(r.exitCode) + ") " + r.err;
    return line;
}

struct Mixed {
    std::vector<double> firsts, laters, aloneFirsts, aloneLaters;
    double shm = 0, runtime = 0, live = 0;
    std::string problem;
};

void AddMixed(Mixed &m, const std::string &line) {
    const size_t slash = line.find('/');
    if (line.rfind("failed", 0) == 0 || slash == std::string::npos) {
        m.problem = line;
        return;
    }
    std::istringstream in(line.substr(0, slash));
    double v = 0;
    for (int k = 0; in >> v; ++k) (k ? m.laters : m.firsts).push_back(v);
    std::sscanf(line.c_str() + slash + 1, "%lf %lf %lf", &m.shm, &m.runtime, &m.live);
    const size_t second = line.find('/', slash + 1);
    std::istringstream alone(second == std::string::npos ? "" : line.substr(second + 1));
    for (int k = 0; alone >> v; ++k) (k ? m.aloneLaters : m.aloneFirsts).push_back(v);
}

void MixedValues(const char *self) {
    constexpr int kProcs = 3;
    std::printf("4. KvSave of 100,000 mixed values (20-200 characters) into a fresh pool, beside the interpreter's\n"
                "   chained fetch of them (the floor); ms, the median of the first calls of %d fresh processes\n"
                "   and of the 5 calls after each\n", kProcs);
    Mixed save, fetch;
    for (int p = 0; p < kProcs; ++p) {
        AddMixed(save, InFreshSession(self, "kvsave"));
        AddMixed(fetch, InFreshSession(self, "fetch"));
    }
    if (!save.problem.empty() || !fetch.problem.empty()) {
        std::printf("  failed: %s %s\n\n", save.problem.c_str(), fetch.problem.c_str());
        return;
    }
    const double sf = bench::Median(save.firsts), sl = bench::Median(save.laters);
    const double ff = bench::Median(fetch.firsts), fl = bench::Median(fetch.laters);
    const double af = bench::Median(fetch.aloneFirsts), al = bench::Median(fetch.aloneLaters);
    std::printf("  %-40s %9s %9s\n", "", "first", "later");
    std::printf("  %-40s %9.2f %9.2f\n", "KvSave", sf, sl);
    std::printf("  %-40s %9.2f %9.2f\n", "chained fetch, the whole call", ff, fl);
    std::printf("  %-40s %9.2f %9.2f\n", "  its request alone (without its buffers)", af, al);
    std::printf("  KvSave / the request alone: first %.2fx (goal <= 2: %s), later %.2fx (goal <= 1.5: %s)\n", sf / af,
                Met(sf / af <= 2), sl / al, Met(sl / al <= 1.5));
    std::printf("  KvSave / the whole call:    first %.2fx, later %.2fx\n", sf / ff, sl / fl);
    const double bound = 1.3 * save.live + kMB;
    std::printf("  after the first save: /dev/shm %.1f MB + runtime folder %.2f MB = %.1f MB for %.1f MB of names and\n"
                "    values: %.2fx (goal <= 1.3x + 1 MB = %.1f MB: %s)\n\n",
                save.shm / kMB, save.runtime / kMB, (save.shm + save.runtime) / kMB, save.live / kMB,
                (save.shm + save.runtime) / save.live, bound / kMB, Met(save.shm + save.runtime <= bound));
}

// "met (X MB below the bound at the closest)" or "not met (up to X MB past it)".
std::string Bound(double worst) {
    char text[96];
    std::snprintf(text, sizeof text, worst <= 0 ? "met (%.1f MB below it at the closest)" : "not met (up to %.1f MB past it)",
                  (worst <= 0 ? -worst : worst) / kMB);
    return text;
}

std::string Stopped(const std::string &stop) { return stop == "none" ? "" : ", stopped early: " + stop; }

void Space(const char *self) {
    const unsigned long long cap = 1ULL << 30;
    std::printf("5. Space: the session's bytes in /dev/shm (sampled after every save) against the live data\n"
                "   (names' and values' length); goal: within 2x the live data + 4 MB at every sample. A run stops\n"
                "   early when the pool passes %llu MB or /dev/shm has less than 256 MB free.\n", cap >> 20);
    const std::string six = InFreshSession(self, "sixnames", std::to_string(cap));
    double rounds = 0, peak = 0, peakLive = 0, final = 0, live = 0, worst = 0, runtime = 0;
    int used = 0;
    if (std::sscanf(six.c_str(), "%lf %lf %lf %lf %lf %lf %lf %n", &rounds, &peak, &peakLive, &final, &live, &worst,
                    &runtime, &used) < 7) {
        std::printf("  six names: failed: %s\n", six.c_str());
    } else {
        std::printf("  six names saved with new lengths of 1-40 KB, one save each a round, %.0f of 400 rounds%s:\n"
                    "    peak %.1f MB with %.0f KB live (%.0fx), final %.1f MB with %.0f KB live (%.0fx);\n"
                    "    runtime folder at most %.1f KB; %s\n",
                    rounds, Stopped(six.substr(static_cast<size_t>(used))).c_str(), peak / kMB, peakLive / 1024,
                    peak / peakLive, final / kMB, live / 1024, final / live, runtime / 1024, Bound(worst).c_str());
    }
    const std::string growing = InFreshSession(self, "growing", std::to_string(cap));
    used = 0;
    if (std::sscanf(growing.c_str(), "%lf %lf %lf %lf %lf %lf %n", &rounds, &peak, &final, &live, &worst, &runtime, &used) <
        6) {
        std::printf("  growing value: failed: %s\n\n", growing.c_str());
        return;
    }
    std::printf("  one value saved with a new length of 16-306 KB and one new name each round, %.0f of 60 rounds%s:\n"
                "    peak %.1f MB, final %.1f MB with %.0f KB live (%.0fx); runtime folder %.1f KB; %s\n\n",
                rounds, Stopped(growing.substr(static_cast<size_t>(used))).c_str(), peak / kMB, final / kMB, live / 1024,
                final / live, runtime / 1024, Bound(worst).c_str());
}

// ---- 6. The first load of one name ----

// N: the pool gets N names, N1 to N<N>, in saves of 10,000.
const char kMakeNames[] = R"(parse arg n
names = ''
do i = 1 to n
  call value 'N'i, 'value of' i
  names = names 'N'i
  if i // 10000 = 0 then do; if KvSave(names) \= 0 then exit 1; names = ''; end
end
if names \= '' then if KvSave(names) \= 0 then exit 1
exit 0
)";

// A fresh process's first call: a KvLoad of one name, in ms.
const char kFirstLoad[] = R"(call time 'R'; r = KvLoad('N1'); t = time('E')
if r \= 0 | n1 \== 'value of 1' then exit 1
say format(t * 1000, , 3)
exit 0
)";

void FirstLoad() {
    std::printf("6. The first KvLoad of one name in a fresh process (a keeper holds the pool), ms, the median of\n"
                "   5 processes; goal: a pool of 1,000,000 names at most 3x one of 1,000\n");
    std::map<long, double> ms;
    for (long names : {1000L, 1000000L}) {
        const std::string session = TempFolder();
        Keeper keeper(session);
        const ProcessOutcome made = WaitProcess(StartRegina("make_names.rexx", std::to_string(names), ReginaEnv(session)), 600);
        if (made.exitCode != 0) {
            std::printf("  %ld names: the pool could not be made: %s\n\n", names, made.err.c_str());
            return;
        }
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const ProcessOutcome r = WaitProcess(StartRegina("first_load.rexx", "", ReginaEnv(session)), 120);
            if (r.exitCode == 0) times.push_back(std::atof(r.out.c_str()));
        }
        if (times.empty()) {
            std::printf("  %ld names: no load answered\n\n", names);
            return;
        }
        ms[names] = bench::Median(times);
        std::printf("  a pool of %9ld names   %8.3f\n", names, ms[names]);
    }
    const double ratio = ms[1000000] / ms[1000];
    std::printf("  1,000,000 / 1,000: %.2fx (goal <= 3: %s)\n\n", ratio, Met(ratio <= 3));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    char dir[] = "/tmp/kvbench-calls-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_root = dir;
    MakeLibraryFolder();
    Write(g_root + "/syscalls.rexx", kLoad + std::string(kSyscalls));
    Write(g_root + "/one_process.rexx", kLoad + std::string(kOneProcess));
    Write(g_root + "/make_names.rexx", kLoad + std::string(kMakeNames));
    Write(g_root + "/first_load.rexx", kLoad + std::string(kFirstLoad));
    const double start = bench::NowMs();
    SystemCalls(TempFolder());
    std::fflush(stdout);
    OneProcess(TempFolder());
    std::fflush(stdout);
    SideBySide(TempFolder(), seconds);
    std::fflush(stdout);
    MixedValues(argv[0]);
    std::fflush(stdout);
    Space(argv[0]);
    std::fflush(stdout);
    FirstLoad();
    std::printf("(%.0f s in all)\n", (bench::NowMs() - start) / 1000);
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
    return 0;
}
