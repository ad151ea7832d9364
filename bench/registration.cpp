// KvLoadFuncs beside Regina's RexxUtil SysLoadFuncs, through real `regina`,
// in the same run: the cost of one load call when the package is already
// known (the usual second call of a script), and of a whole fresh process
// that makes the package known, loads it and ends.
// Usage: bench_registration [calls]
#include "bench_support.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Both packages are registered and loaded once before the first time('R'), so the timed loops see
// only repeat calls. Each result goes to stderr as a name and the elapsed seconds, the pair that
// main reads back.
const char kLoop[] = R"(parse arg n
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call RxFuncAdd 'SysLoadFuncs', 'regutil', 'SysLoadFuncs'
call KvLoadFuncs
call SysLoadFuncs
call time 'R'
do i = 1 to n; call KvLoadFuncs; end
call lineout 'stderr', 'kv' time('E')
call time 'R'
do i = 1 to n; call SysLoadFuncs; end
call lineout 'stderr', 'sys' time('E')
exit 0
)";

const char kKvOnce[] = "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n";
const char kSysOnce[] = "call RxFuncAdd 'SysLoadFuncs', 'regutil', 'SysLoadFuncs'\ncall SysLoadFuncs\n";
// The baseline: starting and ending the interpreter costs the same here as in the two scripts
// above, so main subtracts it.
const char kNothing[] = "nop\n";

// The stream closes when the function returns, so the script is complete on disk before a regina
// process opens it.
void Write(const std::string &path, const char *text) {
    std::ofstream f(path);
    f << text;
}

// The order of the redirections matters: 2>&1 first points stderr at the original stdout, then
// stdout alone is discarded. Reversed, the timings would be lost too.
std::string Regina(const std::string &dir, const std::string &script, const std::string &args = "") {
    return "cd '" + dir + "' && LD_LIBRARY_PATH='" KORVANE_LIB_DIR "' regina ./" + script + " " +
           args + " 2>&1 >/dev/null";
}

// Milliseconds of one whole regina process running the script (median).
double ProcessMs(const std::string &dir, const std::string &script) {
    const int runs = 21;
    // The bound is a constant expression, so this is an ordinary fixed array.
    double times[runs];
    for (double &t : times) {
        auto start = std::chrono::steady_clock::now();
        bench::Command(Regina(dir, script));
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(times, times + runs);
    // With 21 sorted times this is index 10, with ten on either side, so a few slow starts don't
    // move the result.
    return times[runs / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 20000;
    char dir[] = "/tmp/kvbench-reg-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // no viewer: tracing costs nothing
    Write(std::string(dir) + "/loop.rexx", kLoop);
    Write(std::string(dir) + "/kv.rexx", kKvOnce);
    Write(std::string(dir) + "/sys.rexx", kSysOnce);
    Write(std::string(dir) + "/nothing.rexx", kNothing);

    std::map<std::string, double> s;
    std::istringstream in(bench::Command(Regina(dir, "loop.rexx", std::to_string(n))));
    std::string name;
    double v;
    while (in >> name >> v) s[name] = v;
    // Seconds for the whole loop become microseconds per call: 0.05 s over 20,000 calls gives 2.5.
    const double kv = s["kv"] / static_cast<double>(n) * 1e6;
    const double sys = s["sys"] / static_cast<double>(n) * 1e6;
    std::printf("One load call, package already known (%ld calls each)\n", n);
    std::printf("  KvLoadFuncs  (11 names)     %8.2f us/call\n", kv);
    std::printf("  SysLoadFuncs (RexxUtil)     %8.2f us/call\n", sys);
    std::printf("  KvLoadFuncs / SysLoadFuncs: %.2f (goal <= 1)\n\n", kv / sys);

    // Measured first because both differences below need it.
    const double nothing = ProcessMs(dir, "nothing.rexx");
    const double kvp = ProcessMs(dir, "kv.rexx") - nothing;
    const double sysp = ProcessMs(dir, "sys.rexx") - nothing;
    std::printf("A fresh regina process that loads the package, beyond an empty script (median of 21)\n");
    std::printf("  empty script                %8.2f ms\n", nothing);
    std::printf("  + KvLoadFuncs               %8.2f ms\n", kvp);
    std::printf("  + SysLoadFuncs              %8.2f ms\n", sysp);
    // Noise can bring a difference down to zero or below; the ratio then prints as 0.00.
    std::printf("  KvLoadFuncs / SysLoadFuncs: %.2f (goal <= 1)\n", sysp > 0 ? kvp / sysp : 0.0);
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
