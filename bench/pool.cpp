// Benchmark of the variable pool: KvSave and KvLoad beside writing and reading
// the same values through a file with LINEOUT/LINEIN and length-prefixed
// CHAROUT/CHARIN, and beside the interpreter's floor for the work (one
// chained fetch, or one chained set, of the same variables). Loads run in a
// fresh process (this program started again) while this one keeps the pool.
//
//   build/bench/bench_pool            prints every table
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

std::string Run(const std::string &source) {
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source.c_str());
    instore[0].strlength = source.size();
    RXSTRING result{};
    SHORT rc = 0;
    RexxStart(0, nullptr, "bench", instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc, &result);
    std::string out = result.strptr ? std::string(result.strptr, result.strlength) : "";
    if (result.strptr) RexxFreeMemory(result.strptr);
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    return out;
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
    return std::atof(Run(src).c_str());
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
    std::printf("%s\n", Run(names + "call time 'R'; " + body + "; return time('E') * 1000").c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    char dir[] = "/tmp/kvbench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // a session of its own: its own pool
    g_file = std::string(dir) + "/values.txt";
    Register();
    Run("call KvClearVars");
    const std::string f = "f = '" + g_file + "';";

    std::printf("Saving 100 scalars and a 10,000-element stem (values of 20-100 characters), ms per call\n");
    const std::string setup = Setup(10000) + f;
    const double kvAll = Time(setup, "r = KvSave(names 's.')");
    const double kvStem = Time(setup, "r = KvSave('s.')");
    const double lineout = Time(setup, kLineout);
    const double charout = Time(setup, kCharout);
    const double floor = Time(setup, "r = FloorFetch('S.', 10000)");
    const double fileBest = std::min(lineout, charout);
    std::printf("  KvSave 100 scalars + stem   %8.2f\n", kvAll);
    std::printf("  KvSave stem only            %8.2f\n", kvStem);
    std::printf("  LINEOUT name=value lines    %8.2f\n", lineout);
    std::printf("  CHAROUT length-prefixed     %8.2f\n", charout);
    std::printf("  floor: one chained fetch    %8.2f\n", floor);
    std::printf("  faster file writer / KvSave stem: %.1fx (goal >= 4)\n", fileBest / kvStem);
    std::printf("  KvSave stem / floor:              %.2fx (goal <= 2)\n", kvStem / floor);

    std::printf("\nGrowth of one KvSave call, ms\n");
    for (int n : {1000, 10000, 100000}) {
        Run("call KvClearVars");
        std::printf("  stem of %6d elements      %8.2f\n", n, Time(Setup(n, 0), "r = KvSave('s.')", 3));
    }
    for (int n : {100, 1000, 10000}) {
        Run("call KvClearVars");
        std::printf("  list of %6d scalars       %8.2f\n", n, Time(Setup(0, n), "r = KvSave(names)", 3));
    }

    // The pool for the loads, kept by this process; the file for the readers.
    Run("call KvClearVars");
    Run(setup + "call KvSave names 's.';" + kCharout);
    const std::string charFile = g_file + ".char";
    std::rename(g_file.c_str(), charFile.c_str());
    Run(setup + kLineout);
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

    Run("call KvClearVars");
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
