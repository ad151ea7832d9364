// Benchmark of the variable pool: KvSave and KvLoad beside writing and reading
// the same values through a file with LINEOUT/LINEIN and length-prefixed
// CHAROUT/CHARIN, and beside the interpreter's floor for the work (one
// chained fetch, or one chained set, of the same variables).
//
// The first table is what a script sees: each save is the first call of a
// process in a session of its own (a fresh pool: no objects or mappings
// left by an earlier run), each load the first call of a newly started
// process (this program again) while the saving process holds the pool.
// First calls and the median of later ones are shown apart, at 10,000,
// 100,000 and 1,000,000 elements, with the /dev/shm bytes the pool takes.
// The tables after it run in this process's own session and show warm calls.
//
//   build/bench/bench_pool            prints every table
#include "bench_support.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::FloorFetch;
using bench::FloorInner;
using bench::FloorSet;
using bench::Median;
using bench::ShmBytes;

void Register() {
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("KvClearVars", KVCLEARVARS);
    RexxRegisterFunctionExe("FloorFetch", FloorFetch);
    RexxRegisterFunctionExe("FloorSet", FloorSet);
    RexxRegisterFunctionExe("ShmBytes", ShmBytes);
    RexxRegisterFunctionExe("FloorInner", FloorInner);
}

std::string g_file;

// REXX that sets 100 scalars V1..V100 and the stem S. of `elements` values of 20 to 100 characters.
std::string Setup(int elements, int scalars = 100) {
    return "names = ''; do i = 1 to " + std::to_string(scalars) +
           "; call value 'V' || i, copies('v', 20 + i // 81); names = names 'V' || i; end;"
           "do i = 1 to " + std::to_string(elements) + "; s.i = copies('x', 20 + i // 81); end; s.0 = " +
           std::to_string(elements) + ";";
}

// Milliseconds per call of `body`, the best of `reps` runs measured inside REXX.
double Time(const std::string &setup, const std::string &body, int reps = 7) {
    const std::string src = setup + "best = 1e9; do rep = 1 to " + std::to_string(reps) +
                            "; call time 'R'; " + body + "; e = time('E'); if e < best then best = e; end;"
                            "return best * 1000";
    return std::atof(bench::RunRexx(src).c_str());
}

const std::string kLineout =
    "call lineout f,, 1; do i = 1 to 100; call lineout f, 'V' || i || '=' || value('V' || i); end;"
    "do i = 1 to s.0; call lineout f, 'S.' || i || '=' || s.i; end; call lineout f";
const std::string kCharout =
    "call charout f,, 1; do i = 1 to 100; v = value('V' || i); call charout f, length(v) || ':' || v; end;"
    "do i = 1 to s.0; call charout f, length(s.i) || ':' || s.i; end; call charout f";
const std::string kLinein =
    "do i = 1 to 100; l = linein(f); p = pos('=', l); call value left(l, p - 1), substr(l, p + 1); end;"
    "do i = 1 to 10000; l = linein(f); p = pos('=', l); call value left(l, p - 1), substr(l, p + 1); end;"
    "call lineout f";
const std::string kCharin =
    "do i = 1 to 10100; n = ''; do forever; c = charin(f); if c == ':' then leave; n = n || c; end;"
    "v = charin(f,, n); end; call charout f";

// Runs `body` in a fresh process (this program again) and gives its milliseconds.
double InFreshProcess(const char *self, const std::string &mode) {
    std::vector<double> runs;
    for (int rep = 0; rep < 5; ++rep) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            execl(self, self, "--child", mode.c_str(), g_file.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (n > 0) runs.push_back(std::atof(buf));
    }
    std::sort(runs.begin(), runs.end());
    return runs.empty() ? -1 : runs[runs.size() / 2];
}

int Child(const std::string &mode, const std::string &file) {
    Register();
    const std::string f = "f = '" + file + "';";
    std::string body;
    if (mode == "kvload") body = "r = KvLoad(names 's.')";
    if (mode == "kvstem") body = "r = KvLoad('s.')";
    if (mode == "kvscalars") body = "r = KvLoad(names)";
    if (mode == "linein") body = f + "call stream f, 'c', 'open read';" + kLinein;
    if (mode == "charin") body = f + "call stream f, 'c', 'open read';" + kCharin;
    if (mode == "floor") body = "r = FloorSet('S.', 10000)";
    const std::string names = "names = ''; do i = 1 to 100; names = names 'V' || i; end;";
    std::printf("%s\n", bench::RunRexx(names + "call time 'R'; " + body + "; return time('E') * 1000").c_str());
    return 0;
}

// One KvLoad of one variable while the pool holds 1, 1,000 and 8,000
// scalar segments' worth of data (eleven short variables fill a segment):
// the first variable of the chain (the cost of attaching the segments) and
// the last one (attaching and walking every entry before it).
void OneVariableLoads() {
    std::printf("\nOne KvLoad of one variable, by the pool's size, us per call (this process)\n");
    std::printf("  segments   first variable   last variable   attach per segment\n");
    double first1 = 0;
    for (int segments : {1, 1000, 8000}) {
        bench::RunRexx("call KvClearVars");
        bench::RunRexx("first = 1; call KvSave 'first'; names = ''; do i = 1 to " + std::to_string(segments * 11 - 2) +
            "; call value 'F' || i, i; names = names 'F' || i; end; call KvSave names; last = 1; call KvSave 'last'");
        const double first = Time("", "do k = 1 to 100; r = KvLoad('first'); end", 5) * 10;
        const double last = Time("", "do k = 1 to 100; r = KvLoad('last'); end", 5) * 10;
        if (segments == 1) first1 = first;
        std::printf("  %8d   %14.1f   %13.1f", segments, first, last);
        if (segments > 1) std::printf("   %10.3f (goal well under 1)", (first - first1) / (segments - 1));
        std::printf("\n");
    }
    bench::RunRexx("call KvClearVars");
}

// N processes (children of this one, which hosts the pool) each save a value
// of their own and load a shared one for a while: calls per second in all
// and the slowest single call.
void ProcessesAgainstOneHost(const char *) {
    std::printf("\nProcesses saving and loading against one host, 2 s each\n");
    bench::RunRexx("call KvClearVars");
    bench::RunRexx("shared = copies('s', 200); sh.0 = 3; sh.1 = 'a'; sh.2 = 'b'; sh.3 = 'c'; call KvSave 'shared sh.'");
    for (int procs : {4, 16, 64}) {
        std::vector<int> fds;
        std::vector<pid_t> pids;
        for (int p = 0; p < procs; ++p) {
            int pipefd[2];
            if (pipe(pipefd) != 0) return;
            pid_t pid = fork();
            if (pid == 0) {
                close(pipefd[0]);
                const std::string own = "own" + std::to_string(p);
                const std::string out = bench::RunRexx(
                    "own = '" + own + "'; call value own, copies('o', 100); n = 0; worst = 0; call time 'R';"
                    "do while time('E') < 2; t = time('E'); r = KvSave(own 'sh.'); u = time('E');"
                    "  r = KvLoad('shared sh.'); v = time('E'); worst = max(worst, u - t, v - u); n = n + 2; end;"
                    "return n worst * 1000");
                if (write(pipefd[1], out.c_str(), out.size()) < 0) _exit(1);
                _exit(0);
            }
            close(pipefd[1]);
            fds.push_back(pipefd[0]);
            pids.push_back(pid);
        }
        long calls = 0;
        double worst = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            char buf[128] = {};
            ssize_t n = read(fds[i], buf, sizeof buf - 1);
            close(fds[i]);
            waitpid(pids[i], nullptr, 0);
            if (n <= 0) continue;
            long c = 0;
            double w = 0;
            if (std::sscanf(buf, "%ld %lf", &c, &w) == 2) {
                calls += c;
                worst = std::max(worst, w);
            }
        }
        std::printf("  %2d processes: %8.0f calls/s, slowest call %7.2f ms%s\n", procs, static_cast<double>(calls) / 2.0, worst,
                    procs == 64 ? "  (goal >= 3000 calls/s, <= 50 ms)" : "");
    }
    bench::RunRexx("call KvClearVars");
}


// ---- First calls in fresh sessions and fresh processes ----

// What one fresh process measured: its calls' milliseconds, first call
// first, and for a save the pool's /dev/shm bytes after its first and last call.
struct Calls {
    std::vector<double> ms;
    double shmFirst = 0, shmLast = 0;
};

// A started child that holds its session's pool until Release().
struct Holder {
    pid_t pid = -1;
    int toChild = -1;
    void Release() {
        if (toChild >= 0) close(toChild);
        if (pid > 0) waitpid(pid, nullptr, 0);
        toChild = -1;
        pid = -1;
    }
};

// REXX of one fresh-process mode on a stem of n values of 20 to 100
// characters (the same values as Setup makes), `calls` calls in a row.
// CHAROUT writes each value after its length in three digits, which CHARIN
// reads back with two calls per element: the faster of the file formats.
std::string FreshSource(const std::string &mode, int n, int calls, const std::string &file) {
    const std::string count = std::to_string(n);
    const std::string setup = "f = '" + file + "'; do i = 1 to " + count + "; s.i = copies('x', 20 + i // 81); end; s.0 = " +
                              count + ";";
    std::string body;
    if (mode == "kvsave") body = "r = KvSave('s.')";
    if (mode == "charout")
        body = "call charout f,, 1; do i = 1 to s.0; call charout f, right(length(s.i), 3, 0) || s.i; end;"
               "call charout f; r = 0";
    // The floors' "alone" modes time the interpreter's request alone.
    const bool alone = mode == "fetchalone" || mode == "setalone";
    if (mode == "floorfetch" || mode == "fetchalone") body = "r = FloorFetch('S.', " + count + ")";
    if (mode == "kvload") body = "r = KvLoad('s.'); if r == 0 & s.0 \\== " + count + " then r = 'wrong s.0' s.0";
    if (mode == "charin")
        body = "call stream f, 'c', 'open read'; do i = 1 to " + count + "; s.i = charin(f,, charin(f,, 3)); end;"
               "s.0 = " + count + "; call stream f, 'c', 'close'; r = 0";
    if (mode == "floorset" || mode == "setalone") body = "r = FloorSet('S.', " + count + ")";
    if (mode == "short")   // space only: n values of 10 characters
        return "do i = 1 to " + count + "; s.i = right(i, 10, 'v'); end; s.0 = " + count +
               "; r = KvSave('s.'); if r \\== 0 then return 'failed' r; return ShmBytes() ShmBytes('all')";
    const bool loads = mode == "kvload" || mode == "charin" || mode == "floorset" || mode == "setalone";
    return (loads ? "f = '" + file + "';" : setup) + "out = ''; do k = 1 to " + std::to_string(calls) +
           "; call time 'R'; " + body + "; e = time('E'); if r \\== 0 then return 'failed' r;"
           "out = out " + std::string(alone ? "FloorInner()" : "e * 1000") + "; if k = 1 then b1 = ShmBytes(); end; return out '/' b1 ShmBytes()";
}

// Runs one mode in this program started again, in the session of `session`
// (XDG_RUNTIME_DIR). With `hold`, the child keeps its pool after it has
// answered, until holder->Release().
Calls RunFresh(const char *self, const std::string &mode, int n, int calls, const std::string &session,
               const std::string &file, Holder *holder = nullptr) {
    Calls out;
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(up[1], 1);
        dup2(down[0], 0);
        close(up[0]);
        close(down[1]);
        const std::string ns = std::to_string(n), cs = std::to_string(calls);
        execl(self, self, "--fresh", mode.c_str(), ns.c_str(), cs.c_str(), session.c_str(), file.c_str(), nullptr);
        _exit(127);
    }
    close(up[1]);
    close(down[0]);
    std::string line;
    char c;
    while (read(up[0], &c, 1) == 1 && c != '\n') line += c;
    close(up[0]);
    Holder child{pid, down[1]};
    if (holder) *holder = child;
    else child.Release();
    if (mode == "short") {
        std::sscanf(line.c_str(), "%lf %lf", &out.shmLast, &out.shmFirst);   // the pool's, the folder's
        return out;
    }
    const size_t slash = line.find('/');
    if (line.compare(0, 6, "failed") == 0 || slash == std::string::npos) {
        std::printf("  %s of %d elements: %s\n", mode.c_str(), n, line.c_str());
        return out;
    }
    const char *p = line.c_str();
    char *end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        out.ms.push_back(v);
        p = end;
        if (*p == ' ' && p[1] == '/') break;
    }
    std::sscanf(line.c_str() + slash + 1, "%lf %lf", &out.shmFirst, &out.shmLast);
    return out;
}

// The child's side of RunFresh: prints one line, then (for a save) holds the
// pool until its parent closes standard input.
int FreshChild(const std::string &mode, int n, int calls, const std::string &session, const std::string &file) {
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    Register();
    std::printf("%s\n", bench::RunRexx(FreshSource(mode, n, calls, file)).c_str());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

// The median of the first calls of some fresh processes, and of their later calls.
struct Figures {
    double first = -1, later = -1;
};

Figures Summarize(const std::vector<Calls> &runs) {
    std::vector<double> firsts, laters;
    for (const Calls &c : runs)
        for (size_t i = 0; i < c.ms.size(); ++i) (i ? laters : firsts).push_back(c.ms[i]);
    return {Median(firsts), Median(laters)};
}

std::string NewSession(const std::string &root, const std::string &name) {
    const std::string dir = root + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

const char *Met(bool ok) { return ok ? "met" : "not met"; }

void FirstCalls(const char *self, const std::string &root) {
    std::printf("First calls: KvSave of a stem (values of 20-100 characters) into a fresh pool, KvLoad of it\n"
                "in a fresh process, beside CHAROUT/CHARIN of the same values through a file and the\n"
                "interpreter's floor (one chained fetch / set); ms. 'first' is the median of the first calls of\n"
                "several fresh processes (each save in a session of its own), 'later' the median of the calls\n"
                "after them in the same processes. The goals count first calls: a script saves once and ends.\n");
    struct Size {
        int n, procs, calls;
    };
    double perElement[3][2] = {};
    int at = 0;
    for (const Size &z : {Size{10000, 5, 11}, Size{100000, 3, 11}, Size{1000000, 1, 4}}) {
        const std::string tag = std::to_string(z.n);
        const std::string file = root + "/values-" + tag;
        std::vector<Calls> kvSave, charout, fetch, kvLoad, charin, set, fetchAlone, setAlone;
        Holder holder;
        std::string held;
        for (int p = 0; p < z.procs; ++p) {
            const std::string session = NewSession(root, "save-" + tag + "-" + std::to_string(p));
            if (p == 0) held = session;
            kvSave.push_back(RunFresh(self, "kvsave", z.n, z.calls, session, file, p == 0 ? &holder : nullptr));
            std::remove(file.c_str());
            charout.push_back(RunFresh(self, "charout", z.n, z.calls, NewSession(root, "out-" + tag + "-" + std::to_string(p)), file));
            fetch.push_back(RunFresh(self, "floorfetch", z.n, z.calls, NewSession(root, "fetch-" + tag + "-" + std::to_string(p)), file));
            fetchAlone.push_back(RunFresh(self, "fetchalone", z.n, z.calls, NewSession(root, "alone-" + tag + "-" + std::to_string(p)), file));
        }
        // Loads: fresh processes in the session whose pool the first saver holds.
        for (int p = 0; p < z.procs; ++p) {
            kvLoad.push_back(RunFresh(self, "kvload", z.n, z.calls, held, file));
            charin.push_back(RunFresh(self, "charin", z.n, z.calls, held, file));
            set.push_back(RunFresh(self, "floorset", z.n, z.calls, held, file));
            setAlone.push_back(RunFresh(self, "setalone", z.n, z.calls, held, file));
        }
        const double shm = kvSave[0].shmFirst, shmLast = kvSave[0].shmLast;
        holder.Release();
        std::remove(file.c_str());
        const Calls shortRun = RunFresh(self, "short", z.n, 1, NewSession(root, "short-" + tag), file);
        const double shortShm = shortRun.shmLast, shortFolder = shortRun.shmFirst;

        const Figures s = Summarize(kvSave), o = Summarize(charout), ff = Summarize(fetch);
        const Figures l = Summarize(kvLoad), i = Summarize(charin), fs = Summarize(set);
        const Figures fa = Summarize(fetchAlone), sa = Summarize(setAlone);
        std::printf("\n  %s elements: %d fresh process%s of %d calls each\n", tag.c_str(), z.procs,
                    z.procs == 1 ? "" : "es", z.calls);
        std::printf("                              first      later   first/later\n");
        auto row = [](const char *name, const Figures &f) {
            std::printf("  %-24s %9.2f  %9.2f   %6.2fx\n", name, f.first, f.later, f.first / f.later);
        };
        row("KvSave stem, fresh pool", s);
        row("CHAROUT length-prefixed", o);
        row("floor: chained fetch", ff);
        row("  its request alone", fa);
        row("KvLoad stem, fresh proc", l);
        row("CHARIN length-prefixed", i);
        row("floor: chained set", fs);
        row("  its request alone", sa);
        std::printf("  CHAROUT / KvSave: first %.2fx, later %.2fx", o.first / s.first, o.later / s.later);
        if (z.n == 10000) std::printf("  (goal >= 6 on first calls: %s)", Met(o.first / s.first >= 6));
        std::printf("\n  CHARIN / KvLoad:  first %.2fx, later %.2fx", i.first / l.first, i.later / l.later);
        if (z.n == 10000) std::printf("  (goal >= 3 on first calls: %s)", Met(i.first / l.first >= 3));
        std::printf("\n  KvSave first / later %.2fx, KvLoad first / later %.2fx (goal <= 1.5: %s, %s)\n", s.first / s.later,
                    l.first / l.later, Met(s.first / s.later <= 1.5), Met(l.first / l.later <= 1.5));
        std::printf("  KvSave / floor: first %.2fx, later %.2fx;  KvLoad / floor: first %.2fx, later %.2fx\n",
                    s.first / ff.first, s.later / ff.later, l.first / fs.first, l.later / fs.later);
        std::printf("  the interpreter's request alone against CHAROUT / CHARIN, first calls: %.2fx, %.2fx\n",
                    o.first / fa.first, i.first / sa.first);
        std::printf("  us per element: KvSave first %.3f, later %.3f;  KvLoad first %.3f, later %.3f\n",
                    s.first * 1000 / z.n, s.later * 1000 / z.n, l.first * 1000 / z.n, l.later * 1000 / z.n);
        std::printf("  /dev/shm (the pool's objects) after the first save: %.0f bytes, %.1f per element (after the last: %.1f);\n"
                    "    a stem of 10-character values alone: %.1f per element (goal < 64: %s);\n"
                    "    with the session's segment table and spares: %.1f per element\n",
                    shm, shm / z.n, shmLast / z.n, shortShm / z.n, Met(shortShm / z.n < 64), shortFolder / z.n);
        if (at < 3) {
            perElement[at][0] = (s.first + l.first) / z.n;
            perElement[at][1] = (s.later + l.later) / z.n;
        }
        ++at;
    }
    std::printf("\n  Growth, cost per element of KvSave + KvLoad against 10,000 elements (near-linear: near 1x)\n");
    std::printf("    100,000: first calls %.2fx, later calls %.2fx\n", perElement[1][0] / perElement[0][0],
                perElement[1][1] / perElement[0][1]);
    std::printf("  1,000,000: first calls %.2fx, later calls %.2fx\n\n", perElement[2][0] / perElement[0][0],
                perElement[2][1] / perElement[0][1]);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    if (argc == 7 && std::strcmp(argv[1], "--fresh") == 0)
        return FreshChild(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
    char dir[] = "/tmp/kvbench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // a session of its own: its own pool
    g_file = std::string(dir) + "/values.txt";
    FirstCalls(argv[0], dir);
    Register();
    bench::RunRexx("call KvClearVars");
    const std::string f = "f = '" + g_file + "';";

    std::printf("Warm calls in this process's own pool (first calls are in the table above)\n"
                "Saving 100 scalars and a 10,000-element stem (values of 20-100 characters), ms per call (best of 21)\n");
    const std::string setup = Setup(10000) + f;
    // A save's first runs make the pool's objects; later ones reuse them, so
    // the saves and their floor take the best of more runs.
    const double kvAll = Time(setup, "r = KvSave(names 's.')", 21);
    const double kvStem = Time(setup, "r = KvSave('s.')", 21);
    const double lineout = Time(setup, kLineout);
    const double charout = Time(setup, kCharout);
    const double floor = Time(setup, "r = FloorFetch('S.', 10000)", 21);
    const double fileBest = std::min(lineout, charout);
    std::printf("  KvSave 100 scalars + stem   %8.2f\n", kvAll);
    std::printf("  KvSave stem only            %8.2f\n", kvStem);
    std::printf("  LINEOUT name=value lines    %8.2f\n", lineout);
    std::printf("  CHAROUT length-prefixed     %8.2f\n", charout);
    std::printf("  floor: one chained fetch    %8.2f\n", floor);
    std::printf("  faster file writer / KvSave stem: %.1fx (goal >= 4)\n", fileBest / kvStem);
    std::printf("  KvSave stem / floor:              %.2fx (goal <= 1.5)\n", kvStem / floor);

    std::printf("\nGrowth of one KvSave call, ms\n");
    for (int n : {1000, 10000, 100000}) {
        bench::RunRexx("call KvClearVars");
        std::printf("  stem of %6d elements      %8.2f\n", n, Time(Setup(n, 0), "r = KvSave('s.')", 3));
    }
    double listTimes[3] = {};
    int at = 0;
    for (int n : {100, 1000, 10000}) {
        bench::RunRexx("call KvClearVars");
        listTimes[at] = Time(Setup(0, n), "r = KvSave(names)", 3);
        std::printf("  list of %6d scalars       %8.2f\n", n, listTimes[at++]);
    }

    {
        std::printf("  list of  10000 / of 1000:        %.1fx (goal <= 15)\n", listTimes[2] / listTimes[1]);
    }
    OneVariableLoads();
    ProcessesAgainstOneHost(argv[0]);

    // The pool for the loads, kept by this process; the file for the readers.
    bench::RunRexx("call KvClearVars");
    bench::RunRexx(setup + "call KvSave names 's.';" + kCharout);
    const std::string charFile = g_file + ".char";
    std::rename(g_file.c_str(), charFile.c_str());
    bench::RunRexx(setup + kLineout);
    const std::string lineFile = g_file;

    std::printf("\nLoading in a fresh process, ms (median of 5 processes)\n");
    const double loadAll = InFreshProcess(argv[0], "kvload");
    const double loadStem = InFreshProcess(argv[0], "kvstem");
    const double loadScalars = InFreshProcess(argv[0], "kvscalars");
    const double linein = InFreshProcess(argv[0], "linein");
    g_file = charFile;
    const double charin = InFreshProcess(argv[0], "charin");
    const double floorSet = InFreshProcess(argv[0], "floor");
    std::printf("  KvLoad 100 scalars + stem   %8.2f\n", loadAll);
    std::printf("  KvLoad stem only            %8.2f\n", loadStem);
    std::printf("  KvLoad 100 scalars          %8.2f\n", loadScalars);
    std::printf("  LINEIN name=value lines     %8.2f\n", linein);
    std::printf("  CHARIN length-prefixed      %8.2f\n", charin);
    std::printf("  floor: one chained set      %8.2f\n", floorSet);
    std::printf("  KvLoad stem / floor:              %.2fx (goal <= 1.3)\n", loadStem / floorSet);
    std::printf("  faster file reader / KvLoad stem: %.1fx\n", std::min(linein, charin) / loadStem);

    std::printf("\nRound trip: save here, load in a fresh process, ms\n");
    std::printf("  pool: KvSave + KvLoad       %8.2f\n", kvAll + loadAll);
    std::printf("  file: CHAROUT + CHARIN      %8.2f\n", charout + charin);
    std::printf("  file: LINEOUT + LINEIN      %8.2f\n", lineout + linein);

    bench::RunRexx("call KvClearVars");
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
