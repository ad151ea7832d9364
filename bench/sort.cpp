// KvSort beside RexxUtil's SysStemSort on the same stems of random
// 20-character values, in one run, in this process (RexxStart).
// Prints milliseconds (best of several runs) and the ratio KvSort/SysStemSort.
#include "frame/entry.h"

#include <rexxsaa.h>

#include <cstdio>
#include <string>

namespace {

const char *kScript = R"REXX(
parse arg n reps
call RxFuncAdd 'SysStemSort', 'regutil', 'SysStemSort'
call random , , 4711
do i = 1 to n
  v = ''
  do 4; v = v || d2c(random(97, 122)) || d2c(random(97, 122)) || d2c(random(65, 90)) || d2c(random(48, 57)) || d2c(random(97, 122)); end
  orig.i = v
end
orig.0 = n
out = ''
do kind = 1 to 2
  bestK = 1e9; bestS = 1e9
  do r = 1 to reps
    do i = 0 to n; a.i = orig.i; b.i = orig.i; end
    call time 'R'
    if kind = 1 then rc = KvSort('a', 'A')
    else rc = KvSort('a', 'A', 5, 10)
    t = time('E'); if t < bestK then bestK = t
    call time 'R'
    if kind = 1 then rc2 = SysStemSort('b.', 'A')
    else rc2 = SysStemSort('b.', 'A', 'C', , , 5, 14)
    t = time('E'); if t < bestS then bestS = t
    if rc <> 0 | rc2 <> 0 then return 'error' rc rc2
  end
  /* both must agree on the keys */
  do i = 1 to n
    if kind = 1 then if a.i \== b.i then return 'mismatch' i
    if kind = 2 then if substr(a.i, 5, 10) \== substr(b.i, 5, 10) then return 'mismatch' i
  end
  out = out bestK bestS
end
return out
)REXX";

}  // namespace

int main() {
    RexxRegisterFunctionExe("KvSort", KVSORT);
    std::printf("%-8s %-22s %12s %14s %8s\n", "count", "key", "KvSort ms", "SysStemSort ms", "ratio");
    for (int n : {1000, 10000, 100000}) {
        const int reps = n >= 100000 ? 3 : n >= 10000 ? 5 : 20;
        std::string arg = std::to_string(n) + " " + std::to_string(reps);
        RXSTRING argv{arg.size(), arg.data()};
        RXSTRING instore[2] = {};
        instore[0].strptr = const_cast<char *>(kScript);
        instore[0].strlength = std::char_traits<char>::length(kScript);
        RXSTRING result{};
        SHORT rc = 0;
        RexxStart(1, &argv, "bench_sort", instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc, &result);
        std::string out = result.strptr ? std::string(result.strptr, result.strlength) : "";
        if (result.strptr) RexxFreeMemory(result.strptr);
        if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
        double k1, s1, k2, s2;
        if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &k1, &s1, &k2, &s2) != 4) {
            std::printf("%d: %s\n", n, out.c_str());
            return 1;
        }
        std::printf("%-8d %-22s %12.2f %14.2f %8.2f\n", n, "whole value", k1 * 1e3, s1 * 1e3, k1 / s1);
        std::printf("%-8d %-22s %12.2f %14.2f %8.2f\n", n, "columns 5-14", k2 * 1e3, s2 * 1e3, k2 / s2);
    }
    return 0;
}
