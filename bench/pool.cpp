// Benchmark of the variable pool: KvSave and KvLoad beside writing and reading
// the same values through a file with LINEOUT/LINEIN and length-prefixed
// CHAROUT/CHARIN, and beside the interpreter's floor for the work (one
// chained fetch, or one chained set, of the same variables). Loads run in a
// fresh process (this program started again) while this one keeps the pool.
//
//   build/bench/bench_pool            prints every table
#include "bench_support.h"
#include "bridge/variable_pool.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fetches STEM.1 .. STEM.n with one chained request into buffers of 256 bytes.
APIRET APIENTRY FloorFetch(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const size_t n = argc == 2 ? std::strtoul(argv[1].strptr, nullptr, 10) : 0;
    std::vector<SHVBLOCK> blocks(n);
    std::vector<std::string> names(n);
    std::vector<char> values(n * 256);
    for (size_t i = 0; i < n; ++i) {
        names[i] = std::string(argv[0].strptr) + std::to_string(i + 1);
        SHVBLOCK &b = blocks[i];
        b.shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
        b.shvname.strptr = names[i].data();
        b.shvname.strlength = b.shvnamelen = names[i].size();
        b.shvvalue.strptr = &values[i * 256];
        b.shvvalue.strlength = b.shvvaluelen = 256;
        b.shvcode = RXSHV_FETCH;
        b.shvret = 0;
    }
    if (n) CallVariablePool(blocks.data());
    std::strcpy(ret->strptr, "0");
    ret->strlength = 1;
    return 0;
}

// Sets STEM.1 .. STEM.n with one chained request, values of 20 to 100 characters.
APIRET APIENTRY FloorSet(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const size_t n = argc == 2 ? std::strtoul(argv[1].strptr, nullptr, 10) : 0;
    std::vector<SHVBLOCK> blocks(n);
    std::vector<std::string> names(n), values(n);
    for (size_t i = 0; i < n; ++i) {
        names[i] = std::string(argv[0].strptr) + std::to_string(i + 1);
        values[i] = std::string(20 + (i + 1) % 81, 'x');
        SHVBLOCK &b = blocks[i];
        b.shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
        b.shvname.strptr = names[i].data();
        b.shvname.strlength = b.shvnamelen = names[i].size();
        b.shvvalue.strptr = values[i].data();
        b.shvvalue.strlength = values[i].size();
        b.shvcode = RXSHV_SET;
        b.shvret = 0;
    }
    if (n) CallVariablePool(blocks.data());
    std::strcpy(ret->strptr, "0");
    ret->strlength = 1;
    return 0;
}

void Register() {
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("KvClearVars", KVCLEARVARS);
    RexxRegisterFunctionExe("FloorFetch", FloorFetch);
    RexxRegisterFunctionExe("FloorSet", FloorSet);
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

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    char dir[] = "/tmp/kvbench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // a session of its own: its own pool
    g_file = std::string(dir) + "/values.txt";
    Register();
    bench::RunRexx("call KvClearVars");
    const std::string f = "f = '" + g_file + "';";

    std::printf("Saving 100 scalars and a 10,000-element stem (values of 20-100 characters), ms per call (best of 21)\n");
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
