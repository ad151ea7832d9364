// A process that dies inside the segment table's lock, between two writes of
// a change, leaves the table torn; the next process must put it right before
// it uses it. Each case writes, under the lock, what a death at one instant
// of a real change leaves, and dies. A host process holds two segments all
// along: afterwards a fresh process must find them whole with the right
// references, make a segment that overlaps neither, and once every process
// has ended nothing may be left in /dev/shm.
#include "platform/named_memory.h"
#include "platform/named_memory_internal.h"
#include "platform/names.h"
#include "platform/services.h"

#include "rexx_harness.h"
#include "session_objects.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace namedmem;

namespace {

constexpr ULONG kBigSize = 64 * 1024;
constexpr ULONG kSmallSize = 4096;

uint32_t SlotOf(const char *mapped) {
    const int slot = FindSegment(mapped);
    return slot < 0 ? 0 : static_cast<uint32_t>(slot);
}

uint32_t MyHolder(uint32_t slot) { return FindHolder(slot, static_cast<uint32_t>(g_myProc)); }

// What the dying process leaves. It holds one reference on HOST.A itself and
// is the only holder of DYING.C.
struct Tear {
    const char *what;
    void (*apply)();
};

const Tear kTears[] = {
    {"a give-back that lowered its holder but not the total",
     [] { HolderAt(MyHolder(SlotOf("SHAREMEM.HOST.A"))).refs = 0; }},
    {"a creation recorded whose object was never made",
     [] {
         uint32_t slot = 0;
         while (g_table->hashes[slot] != 0) ++slot;   // the lowest free one, below the mark
         const uint32_t holder = NewHolder(static_cast<uint32_t>(g_myProc));
         HolderAt(holder).refs = 1;
         HolderAt(holder).creator = 1;
         SegSlot &s = g_table->segs[slot];
         s = SegSlot{};
         s.gen = g_table->h.nextGen++;
         s.mapLen = 2 * kPage;
         s.refs = 1;
         s.holders = holder;
         s.creating = 1;
         std::strcpy(s.name, "SHAREMEM.DYING.D");
         g_table->hashes[slot] = HashName(s.name);
         ++g_table->h.liveSegments;
     }},
    {"the live count raised before the segment was recorded", [] { g_table->h.liveSegments += 3; }},
    {"a holder taken from the free list but not yet written",
     [] {
         // The head of the free list is the host's own holder record.
         const uint32_t slot = SlotOf("SHAREMEM.HOST.A");
         for (uint32_t i = g_table->segs[slot].holders; i; i = HolderAt(i).next)
             if (HolderAt(i).proc != static_cast<uint32_t>(g_myProc)) g_table->h.holderFree = i;
     }},
    {"a holder list that loops",
     [] {
         const uint32_t slot = SlotOf("SHAREMEM.HOST.B");
         HolderAt(g_table->segs[slot].holders).next = g_table->segs[slot].holders;
     }},
    {"a destruction that removed the object only",
     [] {
         const uint32_t slot = SlotOf("SHAREMEM.DYING.C");
         char path[512];
         ASSERT_TRUE(SegmentPath(slot, path, sizeof path));
         unlink(path);
     }},
};

void PrintTo(const Tear &t, std::ostream *os) { *os << t.what; }

bool Filled(const void *p, ULONG size, char c) {
    const char *b = static_cast<const char *>(p);
    for (ULONG i = 0; i < size; ++i)
        if (b[i] != c) return false;
    return true;
}

bool Overlaps(const void *p, ULONG size, const void *q, ULONG qsize) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(q);
    return a < b + qsize && b < a + size;
}

// The fresh process's checks; its exit code names the first that failed.
int Check() {
    alarm(20);   // a loop in the table must fail the test, not hang it
    PVOID a = nullptr, b = nullptr, c = nullptr, fresh = nullptr;
    if (DosGetNamedSharedMem(&a, "\\SHAREMEM\\HOST.A", 0) != NO_ERROR) return 10;
    if (DosGetNamedSharedMem(&b, "\\SHAREMEM\\HOST.B", 0) != NO_ERROR) return 11;
    if (!Filled(a, kBigSize, 'a') || !Filled(b, kSmallSize, 'b')) return 12;
    // The host's reference and ours; the dead process's went with it.
    if (NamedMemoryTotalRefs(a) != 2 || NamedMemoryTotalRefs(b) != 2) return 13;
    if (DosGetNamedSharedMem(&c, "\\SHAREMEM\\DYING.C", 0) != ERROR_FILE_NOT_FOUND ||
        DosGetNamedSharedMem(&c, "\\SHAREMEM\\DYING.D", 0) != ERROR_FILE_NOT_FOUND)
        return 14;
    // New segments of the dead one's size and of the host's: no two overlap.
    PVOID small = nullptr;
    if (DosAllocSharedMem(&small, "\\SHAREMEM\\FRESH.S", kSmallSize, PAG_COMMIT) != NO_ERROR) return 15;
    if (DosAllocSharedMem(&fresh, "\\SHAREMEM\\FRESH.B", kBigSize, PAG_COMMIT) != NO_ERROR) return 15;
    if (Overlaps(fresh, kBigSize, a, kBigSize) || Overlaps(fresh, kBigSize, b, kSmallSize) ||
        Overlaps(small, kSmallSize, a, kBigSize) || Overlaps(small, kSmallSize, b, kSmallSize) ||
        Overlaps(small, kSmallSize, fresh, kBigSize))
        return 16;
    std::memset(fresh, 'f', kBigSize);
    std::memset(small, 's', kSmallSize);
    if (!Filled(a, kBigSize, 'a') || !Filled(b, kSmallSize, 'b')) return 17;
    if (DosFreeMem(fresh) != NO_ERROR || DosFreeMem(small) != NO_ERROR || DosFreeMem(a) != NO_ERROR ||
        DosFreeMem(b) != NO_ERROR)
        return 18;
    return 0;
}

class CrashTable : public testing::TestWithParam<Tear> {};

TEST_P(CrashTable, TheNextProcessPutsRightWhatTheDeadOneLeft) {
    // A session of its own: a case that fails must not leave the next one a
    // torn table.
    setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
    ResetRuntimeFolder();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t host = fork();
    if (host == 0) {
        alarm(30);
        PVOID a = nullptr, b = nullptr;
        if (DosAllocSharedMem(&a, "\\SHAREMEM\\HOST.A", kBigSize, PAG_COMMIT) != NO_ERROR ||
            DosAllocSharedMem(&b, "\\SHAREMEM\\HOST.B", kSmallSize, PAG_COMMIT) != NO_ERROR)
            _exit(1);
        std::memset(a, 'a', kBigSize);
        std::memset(b, 'b', kSmallSize);
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
        // Its own references are still its own, whatever the others did.
        if (NamedMemoryOwnRefs(a) != 1 || NamedMemoryOwnRefs(b) != 1) _exit(3);
        _exit(DosFreeMem(a) == NO_ERROR && DosFreeMem(b) == NO_ERROR ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    const pid_t dying = fork();
    if (dying == 0) {
        alarm(30);
        PVOID a = nullptr, own = nullptr;
        if (DosGetNamedSharedMem(&a, "\\SHAREMEM\\HOST.A", 0) != NO_ERROR ||
            DosAllocSharedMem(&own, "\\SHAREMEM\\DYING.C", kSmallSize, PAG_COMMIT) != NO_ERROR)
            _exit(1);
        ProcessLock lock;
        if (LockTable(false) != NO_ERROR) _exit(2);
        GetParam().apply();
        raise(SIGKILL);   // inside the lock, the change half made
    }
    EXPECT_EQ(WaitChild(dying), 128 + SIGKILL);

    const pid_t checker = fork();
    if (checker == 0) _exit(Check());
    EXPECT_EQ(WaitChild(checker), 0);

    ASSERT_EQ(write(done[1], &c, 1), 1);
    EXPECT_EQ(WaitChild(host), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    const std::vector<std::string> left = SessionObjectsLeft();
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Tears, CrashTable, testing::ValuesIn(kTears),
                         [](const auto &param) { return CaseName(param.param.what, 60); });

}  // namespace
