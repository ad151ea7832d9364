// korvane-pool get of a 10,000-element stem beside reading a file of the
// same lines, each as a whole process, in the same run; and, inside one
// regina script, KvLoad of the stem beside reading the file with linein.
// A keeper of its own holds the pool, in a private runtime folder.
// Usage: bench_pool_tool [elements]
#include "bench_support.h"
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kTool = KORVANE_BIN_DIR "/korvane-pool";

// Loads the stem from the pool and reads the same lines from the file, n
// times each; prints the milliseconds of one round of each on stderr.
const char kInScript[] = R"(parse arg file rounds
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs
call time 'R'
do r = 1 to rounds
  drop L.
  call KvLoad 'L.'
end
call lineout 'stderr', 'kvload' time('E') * 1000 / rounds
call time 'R'
do r = 1 to rounds
  drop F.
  call stream file, 'c', 'open read'
  n = 0
  do while lines(file) > 0
    n = n + 1; F.n = linein(file)
  end
  F.0 = n
  call stream file, 'c', 'close'
end
call lineout 'stderr', 'linein' time('E') * 1000 / rounds
if F.0 <> L.0 | F.7 <> L.7 then call lineout 'stderr', 'mismatch'
exit 0
)";

// Median milliseconds of one whole command.
double CommandMs(const std::string &cmd, int runs = 21) {
    std::vector<double> t(runs);
    for (double &x : t) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        x = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(t.begin(), t.end());
    return t[runs / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 10000;
    char dir[] = "/tmp/kvbench-tool-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string d = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);   // a session of its own, no viewer
    setenv("LD_LIBRARY_PATH", KORVANE_LIB_DIR, 1);

    const std::string lines = d + "/lines.txt";
    {
        std::ofstream f(lines);
        for (long i = 1; i <= n; ++i) f << "element " << i << " of the stem, " << i * i << "\n";
    }
    std::ofstream(d + "/inscript.rexx") << kInScript;

    const pid_t keeper = fork();
    if (keeper == 0) {
        execl(kTool.c_str(), "korvane-pool", "keep", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The keeper is ready once the pool names it as its host.
    const std::string ready = "'" + kTool + "' list --json 2>/dev/null | grep -q '\"pid\":" +
                              std::to_string(keeper) + ",'";
    for (int i = 0; i < 200 && std::system(ready.c_str()) != 0; ++i) usleep(20000);

    int rc = 0;
    if (std::system(("'" + kTool + "' set L. - < '" + lines + "'").c_str()) != 0) {
        std::fprintf(stderr, "bench_pool_tool: set L. failed\n");
        rc = 1;
    } else {
        const double get = CommandMs("'" + kTool + "' get L. > /dev/null");
        const double cat = CommandMs("cat '" + lines + "' > /dev/null");
        const double size = static_cast<double>(std::filesystem::file_size(lines));
        std::printf("A %ld-element stem (%.0f KB of lines) as a whole process (median of 21)\n", n,
                    size / 1024);
        std::printf("  korvane-pool get L.         %8.2f ms\n", get);
        std::printf("  cat of the same lines       %8.2f ms\n", cat);
        std::printf("  get / cat: %.2f\n\n", cat > 0 ? get / cat : 0.0);

        std::map<std::string, double> s;
        const std::string out = bench::Command("cd '" + d + "' && regina ./inscript.rexx " + lines +
                                    " 20 2>&1 >/dev/null");
        std::istringstream in(out);
        std::string name;
        double v;
        while (in >> name >> v) s[name] = v;
        std::printf("Inside one regina script (mean of 20 rounds)\n");
        std::printf("  KvLoad 'L.'                 %8.2f ms\n", s["kvload"]);
        std::printf("  linein loop over the file   %8.2f ms\n", s["linein"]);
        std::printf("  KvLoad / linein: %.2f\n",
                    s["linein"] > 0 ? s["kvload"] / s["linein"] : 0.0);
        if (s.count("kvload") == 0 || s.count("mismatch")) {
            std::fprintf(stderr, "bench_pool_tool: the script said:\n%s", out.c_str());
            rc = 1;
        }
    }
    kill(keeper, SIGTERM);
    waitpid(keeper, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return rc;
}
