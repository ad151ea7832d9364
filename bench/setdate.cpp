// KvSetDate beside RexxUtil's SysSetFileDateTime, setting the stamps of the
// same file again and again, in one run, in this process (RexxStart).
// Prints microseconds per call (best of several rounds) and the ratio
// KvSetDate / SysSetFileDateTime (the goal: at most 2).
#include "bench_support.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Each round times the three loops back to back, and the lowest time of each survives. The answer
// is three numbers, in seconds per call; a nonzero rc returns a sentence instead, which main
// recognises because it doesn't parse as numbers.
const char *kScript = R"REXX(
parse arg file, n, rounds
call RxFuncAdd 'SysSetFileDateTime', 'regutil', 'SysSetFileDateTime'
bestK = 1e9; bestS = 1e9; bestL = 1e9
do r = 1 to rounds
  call time 'R'
  do i = 1 to n; rc = KvSetDate(file, '2005-01-15', '09:30'); end
  t = time('E'); if t < bestK then bestK = t
  if rc <> 0 then return 'KvSetDate answered' rc
  call time 'R'
  do i = 1 to n; rc = SysSetFileDateTime(file, '2005-01-15', '09:30:00'); end
  t = time('E'); if t < bestS then bestS = t
  if rc <> 0 then return 'SysSetFileDateTime answered' rc
  /* the loop and the call of a function that does nothing */
  call time 'R'
  do i = 1 to n; rc = KvNothing(); end
  t = time('E'); if t < bestL then bestL = t
end
return bestK / n bestS / n bestL / n
)REXX";

// Answers '0' in the buffer the interpreter passes in, so nothing is allocated; the C return value
// 0 tells it that the call succeeded.
APIRET APIENTRY KvNothing(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING retstr) {
    retstr->strptr[0] = '0';
    retstr->strlength = 1;
    return 0;
}

}  // namespace

int main() {
    // Both names must be registered before the script runs, since it adds only SysSetFileDateTime
    // itself.
    RexxRegisterFunctionExe("KvSetDate", KVSETDATE);
    RexxRegisterFunctionExe("KvNothing", KvNothing);
    char folder[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string file = std::string(folder) + "/stamped.txt";
    if (FILE *f = std::fopen(file.c_str(), "w")) {
        std::fputs("data\n", f);
        std::fclose(f);
    }
    std::string n = "20000", rounds = "5";
    const std::string out = bench::RunRexx(kScript, {file, n, rounds}, "bench_setdate");
    // The file goes first, because rmdir removes only an empty folder.
    unlink(file.c_str());
    rmdir(folder);
    double k = 0, s = 0, loop = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &k, &s, &loop) != 3) {
        std::printf("%s\n", out.c_str());
        return 1;
    }
    std::printf("%-30s %12s\n", "per call (same file)", "µs");
    std::printf("%-30s %12.2f\n", "KvSetDate", k * 1e6);
    std::printf("%-30s %12.2f\n", "SysSetFileDateTime", s * 1e6);
    std::printf("%-30s %12.2f\n", "an empty function (the loop)", loop * 1e6);
    // Both times still include the loop: 12 and 8 µs print 1.50, whatever the empty function took.
    std::printf("%-30s %12.2f\n", "KvSetDate / SysSetFileDateTime", k / s);
    return 0;
}
