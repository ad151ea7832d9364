// KvSort beside RexxUtil's SysStemSort on the same stems, in one run, in
// this process (RexxStart), on the shapes that stems take: random
// 20-character values ascending, descending and on columns 5 to 14; values
// drawn from a few (ties); mail headers in 3-line records "Date:", "From:
// user N", "Subject:", with N plain (where "user1" begins "user12") or
// zero-padded; values of mixed lengths, where one often begins another;
// long values, one in ten of 300 to 4,000 characters among 20-character
// ones. By default at 1,000, 10,000, 100,000 and 1,000,000 elements (the
// long values up to 100,000 only), and the records at 300,000. Most stems
// that scripts sort are small, where the fixed cost of a call counts most.
//
// Prints milliseconds of the first call and the best of several (more of
// them for small stems, whose times are short), and the ratios
// SysStemSort / KvSort (above 1: KvSort is faster). Wherever the two sort
// by whole values, their results must be the same, and are compared.
#include "bench_support.h"
#include "frame/entry.h"

#include <rexxsaa.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_values;

// BenchFill(stem): stem.0 and stem.1 ... stem.n from the generated values,
// so that the script spends no time making them.
APIRET APIENTRY BenchFill(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING retstr) {
    const std::string stem(argc > 0 && argv[0].strptr ? std::string(argv[0].strptr, argv[0].strlength) : "A.");
    SetRexxVariable(stem + "0", std::to_string(g_values.size()));
    for (size_t i = 0; i < g_values.size(); ++i) SetRexxVariable(stem + std::to_string(i + 1), g_values[i]);
    retstr->strlength = 0;
    return 0;
}

enum Shape { kRandom, kDescending, kColumns, kTies, kRecords, kPaddedRecords, kPrefixes, kLong, kShapes };

struct ShapeInfo {
    const char *name;
    const char *order;   // KvSort's order; SysStemSort's is the same letter
    bool columns;        // columns 5 to 14 rather than whole values
};

const ShapeInfo kShapeInfo[kShapes] = {
    {"random", "A", false},  {"descending", "D", false},     {"columns 5-14", "A", true},
    {"ties", "A", false},    {"records", "A", false},        {"records padded", "A", false},
    {"prefixes", "A", false}, {"long 300-4000", "A", false},
};

struct Random {
    uint64_t state = 4711;
    int Below(int n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
    }
    std::string Word() {
        std::string v;
        for (int k = 0; k < 4; ++k) {
            v += static_cast<char>('a' + Below(26));
            v += static_cast<char>('a' + Below(26));
            v += static_cast<char>('A' + Below(26));
            v += static_cast<char>('0' + Below(10));
            v += static_cast<char>('a' + Below(26));
        }
        return v;
    }
};

void MakeValues(size_t n, Shape shape) {
    Random r;
    g_values.assign(n, std::string());
    std::vector<std::string> few;
    for (int i = 0; i < 50; ++i) few.push_back(r.Word());
    for (size_t i = 0; i < n; ++i) {
        std::string &v = g_values[i];
        switch (shape) {
        case kTies: v = few[static_cast<size_t>(r.Below(50))]; break;
        case kRecords:
        case kPaddedRecords: {
            const size_t record = i / 3 + 1;
            if (i % 3 == 0) v = "Date:";
            else if (i % 3 == 2) v = "Subject:";
            else if (shape == kRecords) v = "From: user" + std::to_string(record);
            else {
                char text[32];
                std::snprintf(text, sizeof text, "From: user%07zu", record);
                v = text;
            }
            break;
        }
        case kPrefixes: v = r.Word(); v.resize(static_cast<size_t>(1 + r.Below(20))); break;
        case kLong:
            v = r.Word();
            if (r.Below(10) == 0) {
                const auto length = static_cast<size_t>(300 + r.Below(3701));
                while (v.size() < length) v += r.Word();
                v.resize(length);
            }
            break;
        default: v = r.Word(); break;
        }
    }
}

// Arguments: order, columns (1 or 0), repetitions. Returns the first and
// the best milliseconds of each, then whether the results agreed.
const char *kScript = R"REXX(
parse arg order, columns, reps
call RxFuncAdd 'SysStemSort', 'regutil', 'SysStemSort'
do r = 1 to reps
  call BenchFill 'A.'
  call BenchFill 'B.'
  call time 'R'
  if columns then rc = KvSort('a', order, 5, 10)
  else rc = KvSort('a', order)
  k = time('E')
  call time 'R'
  if columns then rc2 = SysStemSort('b.', order, 'C', , , 5, 14)
  else rc2 = SysStemSort('b.', order, 'C')
  s = time('E')
  if rc <> 0 | rc2 <> 0 then return 'error' rc rc2
  if r = 1 then do; firstK = k; firstS = s; bestK = k; bestS = s; end
  bestK = min(bestK, k); bestS = min(bestS, s)
end
same = 1
do i = 1 to a.0 while same
  if a.i \== b.i then same = 0
end
return firstK bestK firstS bestS same
)REXX";

bool Run(size_t n, Shape shape) {
    MakeValues(n, shape);
    const ShapeInfo &info = kShapeInfo[shape];
    const int reps = n >= 1000000 ? 3 : n >= 100000 ? 5 : 15;
    const std::string out = bench::RunRexx(
        kScript, {info.order, info.columns ? "1" : "0", std::to_string(reps)}, "bench_sort");
    double fk = 0, bk = 0, fs = 0, bs = 0;
    int same = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %d", &fk, &bk, &fs, &bs, &same) != 5) {
        std::printf("%zu %s: %s\n", n, info.name, out.c_str());
        return false;
    }
    std::printf("%-8zu %-15s %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f%s\n", n, info.name, fk * 1e3, bk * 1e3, fs * 1e3,
                bs * 1e3, fs / fk, bs / bk, same ? "" : "   (orders differ)");
    std::fflush(stdout);
    // Keys of equal columns may be ordered differently; whole values not.
    return same || info.columns;
}

}  // namespace

int main(int argc, char **argv) {
    // Sizes may be given as arguments (every shape at each); by default the
    // sizes of the goal, small and large, and the records at 300,000 too.
    std::vector<std::pair<size_t, std::vector<Shape>>> runs;
    std::vector<Shape> all;
    for (int s = 0; s < kShapes; ++s) all.push_back(static_cast<Shape>(s));
    for (int i = 1; i < argc; ++i) runs.push_back({std::stoul(argv[i]), all});
    if (runs.empty()) {
        const std::vector<Shape> shortValues(all.begin(), all.end() - 1);   // all but the long ones
        runs = {{1000, all}, {10000, all}, {100000, all}, {300000, {kRecords, kPaddedRecords}}, {1000000, shortValues}};
    }
    RexxRegisterFunctionExe("KvSort", KVSORT);
    RexxRegisterFunctionExe("BenchFill", BenchFill);
    std::printf("%-8s %-15s %9s %9s %9s %9s %15s\n", "", "", "KvSort ms", "", "SysStemSort ms", "",
                "SysStemSort / KvSort");
    std::printf("%-8s %-15s %9s %9s %9s %9s %7s %7s\n", "count", "shape", "first", "best", "first", "best", "first",
                "best");
    bool ok = true;
    for (const auto &[n, shapes] : runs)
        for (Shape s : shapes) ok = Run(n, s) && ok;
    return ok ? 0 : 1;
}
