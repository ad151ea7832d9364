// KvSort beside RexxUtil's SysStemSort on the same stems of random
// 20-character values, in one run, in this process (RexxStart): ascending,
// descending and on columns 5 to 14, at 10,000, 100,000 and 1,000,000
// elements. Prints milliseconds (best of several runs) and the ratio
// SysStemSort / KvSort (above 1: KvSort is faster).
#include "bench_support.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_values;

void SetVariable(const std::string &name, const std::string &value) {
    SHVBLOCK b{};
    b.shvname = {name.size(), const_cast<char *>(name.data())};
    b.shvnamelen = name.size();
    b.shvvalue = {value.size(), const_cast<char *>(value.data())};
    b.shvvaluelen = value.size();
    b.shvcode = RXSHV_SET;
    RexxVariablePool(&b);
}

// BenchFill(stem): stem.0 and stem.1 ... stem.n from the generated values,
// so that the script spends no time making them.
APIRET APIENTRY BenchFill(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING retstr) {
    const std::string stem(argc > 0 && argv[0].strptr ? std::string(argv[0].strptr, argv[0].strlength) : "A.");
    SetVariable(stem + "0", std::to_string(g_values.size()));
    for (size_t i = 0; i < g_values.size(); ++i) SetVariable(stem + std::to_string(i + 1), g_values[i]);
    retstr->strlength = 0;
    return 0;
}

// Fixed length 20, or (mixed) 1 to 20 characters, so that some values are
// the beginnings of others.
void MakeValues(size_t n, bool mixed) {
    uint64_t state = 4711;
    auto next = [&](int below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(below));
    };
    g_values.assign(n, std::string());
    for (auto &v : g_values) {
        for (int k = 0; k < 4; ++k) {
            v += static_cast<char>('a' + next(26));
            v += static_cast<char>('a' + next(26));
            v += static_cast<char>('A' + next(26));
            v += static_cast<char>('0' + next(10));
            v += static_cast<char>('a' + next(26));
        }
        if (mixed) v.resize(static_cast<size_t>(1 + next(20)));
    }
}

// kind 1: ascending, 2: descending, 3: ascending on columns 5 to 14, 4:
// ascending, values of mixed lengths.
const char *kScript = R"REXX(
parse arg kind, reps
call RxFuncAdd 'SysStemSort', 'regutil', 'SysStemSort'
bestK = 1e9; bestS = 1e9
do r = 1 to reps
  call BenchFill 'A.'
  call BenchFill 'B.'
  call time 'R'
  select
    when kind = 1 | kind = 4 then rc = KvSort('a', 'A')
    when kind = 2 then rc = KvSort('a', 'D')
    otherwise rc = KvSort('a', 'A', 5, 10)
  end
  t = time('E'); if t < bestK then bestK = t
  call time 'R'
  select
    when kind = 1 | kind = 4 then rc2 = SysStemSort('b.', 'A', 'C')
    when kind = 2 then rc2 = SysStemSort('b.', 'D', 'C')
    otherwise rc2 = SysStemSort('b.', 'A', 'C', , , 5, 14)
  end
  t = time('E'); if t < bestS then bestS = t
  if rc <> 0 | rc2 <> 0 then return 'error' rc rc2
end
/* distinct keys of one length: both must leave the same order (a value
   that begins another compares equal to it in KvSort, not in SysStemSort) */
if kind = 4 then return bestK bestS
do i = 1 to a.0
  if a.i \== b.i then return 'mismatch' i
end
return bestK bestS
)REXX";

}  // namespace

int main(int argc, char **argv) {
    // Sizes may be given as arguments; by default the three of the goal.
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    RexxRegisterFunctionExe("KvSort", KVSORT);
    RexxRegisterFunctionExe("BenchFill", BenchFill);
    std::printf("%-8s %-14s %12s %15s %22s\n", "count", "order", "KvSort ms", "SysStemSort ms",
                "SysStemSort / KvSort");
    const char *kinds[] = {"", "ascending", "descending", "columns 5-14", "mixed lengths"};
    for (size_t n : sizes) {
        const int reps = n >= 1000000 ? 2 : n >= 100000 ? 4 : 10;
        for (int kind = 1; kind <= 4; ++kind) {
            if (kind == 1 || kind == 4) MakeValues(n, kind == 4);
            const std::string out =
                bench::RunRexx(kScript, {std::to_string(kind), std::to_string(reps)}, "bench_sort");
            double k = 0, s = 0;
            if (std::sscanf(out.c_str(), "%lf %lf", &k, &s) != 2) {
                std::printf("%zu %s: %s\n", n, kinds[kind], out.c_str());
                return 1;
            }
            std::printf("%-8zu %-14s %12.2f %15.2f %22.2f\n", n, kinds[kind], k * 1e3, s * 1e3, s / k);
            std::fflush(stdout);
        }
    }
    return 0;
}
