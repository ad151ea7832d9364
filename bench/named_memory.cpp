// Costs of the named-memory and mutex-semaphore services, in one process:
// create/destroy, get/give-back by name over many segments, lock/unlock.
#include "platform/named_memory.h"
#include "platform/names.h"
#include "platform/services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Mean cost of one call in microseconds: the time elapsed since the given start divided by n, so
// 3000 us over 200 rounds gives 15. The clock is read while printf's arguments are evaluated, so
// printing is not timed. n must not be zero.
double Micros(std::chrono::steady_clock::time_point since, int n) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count() / n;
}

}  // namespace

int main() {
    char session[] = "/tmp/kvbench-XXXXXX";
    // mkdtemp fills in the X's in place, so session has to be a writable array; from here on it
    // holds the real path.
    if (!mkdtemp(session)) return 1;
    // Set before the first segment or semaphore call, so that the run works in its own empty
    // session.
    setenv("XDG_RUNTIME_DIR", session, 1);
    ResetRuntimeFolder();

    auto t = std::chrono::steady_clock::now();
    const int rounds = 200;
    for (int i = 0; i < rounds; ++i) {   // first segment of an empty session: table made and removed
        PVOID p = nullptr;
        if (DosAllocSharedMem(&p, "\\SHAREMEM\\B.000", 4096, PAG_COMMIT) || DosFreeMem(p)) return 2;
    }
    std::printf("create+destroy, empty session:       %8.2f us\n", Micros(t, rounds));

    // Held across the next loops so that freeing B.000 never empties the session, which leaves the
    // table in place between rounds.
    PVOID keep = nullptr;
    DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 4096, PAG_COMMIT);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        PVOID p = nullptr;
        if (DosAllocSharedMem(&p, "\\SHAREMEM\\B.000", 4096, PAG_COMMIT) || DosFreeMem(p)) return 2;
    }
    std::printf("create+destroy 4 KiB, table present: %8.2f us\n", Micros(t, rounds));

    for (int count : {10, 100, 1000}) {
        std::vector<PVOID> segs(count);
        for (int i = 0; i < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "\\SHAREMEM\\VARSMEM.%03d", i);
            if (DosAllocSharedMem(&segs[i], name, 4096, PAG_COMMIT)) return 3;
        }
        // Each get is paired with a free, while the creator's hold in segs keeps every segment
        // alive for the next pass. With 1000 segments that makes 20 * 1000 = 20000 timed pairs,
        // name formatting included.
        const int passes = 20;
        t = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass)
            for (int i = 0; i < count; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "\\SHAREMEM\\VARSMEM.%03d", i);
                PVOID p = nullptr;
                if (DosGetNamedSharedMem(&p, name, PAG_READ | PAG_WRITE) || DosFreeMem(p)) return 4;
            }
        std::printf("get+give-back, %5d segments:      %8.2f us per segment\n", count, Micros(t, passes * count));
        for (PVOID p : segs) DosFreeMem(p);
    }

    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        PVOID p = nullptr;
        // 10000 * 568 + 24 = 5,680,024 bytes, the 5.7 MB printed below. Nothing is written to the
        // segment, so filling it is not part of the figure.
        if (DosAllocSharedMem(&p, "\\SHAREMEM\\STEMMEM.000", 10000u * 568u + 24u, PAG_COMMIT) || DosFreeMem(p))
            return 5;
    }
    std::printf("create+destroy 5.7 MB:               %8.2f us\n", Micros(t, rounds));
    DosFreeMem(keep);

    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds * 10; ++i) {   // the pool's lock as one call takes it: open or create, close
        HMTX h = 0;
        if (DosOpenMutexSem("\\SEM32\\KORVPOOL", &h) != NO_ERROR) {
            // The last argument 1 creates the semaphore already owned, so only the branch that
            // opened an existing one has to request it.
            if (DosCreateMutexSem("\\SEM32\\KORVPOOL", &h, 0, 1)) return 6;
        } else if (DosRequestMutexSem(h, SEM_INDEFINITE_WAIT)) {
            return 7;
        }
        DosReleaseMutexSem(h);
        DosCloseMutexSem(h);
    }
    std::printf("lock+unlock, sole user (create/remove): %5.2f us\n", Micros(t, rounds * 10));
    HMTX held = 0;
    // Created unowned and kept open, so closing h in the loop does not remove the semaphore and
    // every round takes the open-and-request path.
    DosCreateMutexSem("\\SEM32\\KORVPOOL", &held, 0, 0);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds * 10; ++i) {
        HMTX h = 0;
        if (DosOpenMutexSem("\\SEM32\\KORVPOOL", &h) || DosRequestMutexSem(h, SEM_INDEFINITE_WAIT)) return 8;
        DosReleaseMutexSem(h);
        DosCloseMutexSem(h);
    }
    std::printf("lock+unlock, semaphore kept open:    %8.2f us\n", Micros(t, rounds * 10));
    DosCloseMutexSem(held);
    std::string cmd = std::string("rm -rf ") + session;
    return std::system(cmd.c_str()) == 0 ? 0 : 9;
}
