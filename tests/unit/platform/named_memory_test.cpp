// Named shared memory: names, each process's own addresses, references
// across processes, reclaiming ended processes, faults.
#include "platform/named_memory.h"
#include "platform/names.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include "fault_case.h"
#include "session_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A pipe pair for talking to a forked child.
struct Channel {
    int toChild[2];
    int toParent[2];
    Channel() {
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(toParent), 0);
    }
    ~Channel() {
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    }
    template <class T> void Send(int fd, const T &v) { ASSERT_EQ(write(fd, &v, sizeof v), (ssize_t)sizeof v); }
    template <class T> T Receive(int fd) {
        T v{};
        ssize_t n = read(fd, &v, sizeof v);
        EXPECT_EQ(n, (ssize_t)sizeof v);
        return v;
    }
};

class NamedMemory : public testing::Test {
protected:
    void TearDown() override {
        SysRestoreTable();
        NamedMemoryReclaim();
        EXPECT_TRUE(SessionObjectsLeft().empty()) << SessionObjectsLeft().front();
    }
};

TEST_F(NamedMemory, CreateGetFreeCountsReferencesAndRemovesTheName) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\T.000", 4096, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_TRUE(NamedMemoryMapped(a));
    EXPECT_FALSE(NamedMemoryMapped(static_cast<char *>(a) + 4096));   // a start only
    EXPECT_EQ(static_cast<char *>(a)[0], 0);
    static_cast<char *>(a)[4095] = 'x';
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    ASSERT_EQ(DosGetNamedSharedMem(&b, "\\sharemem\\t.000", PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(a, b);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 2);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    EXPECT_EQ(static_cast<char *>(a)[4095], 'x');   // still mapped while a reference lives
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(NamedMemoryOwnRefs(a), -1);
    PVOID c = nullptr;
    EXPECT_EQ(DosGetNamedSharedMem(&c, "\\SHAREMEM\\T.000", PAG_READ | PAG_WRITE), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(DosFreeMem(a), ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(NamedMemoryMapped(a));
}

// DosFreeMem tells a named segment, private memory and anything else apart
// without reading what cannot be read: an address at the start of a page
// behind one that is unmapped or inaccessible (where a segment was) is
// refused, never a crash.
TEST_F(NamedMemory, AGiveBackOfAnAddressBehindNothingReadableIsRefused) {
    char *two = static_cast<char *>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two, 4096, PROT_NONE), 0);
    EXPECT_EQ(DosFreeMem(two + 4096), ERROR_INVALID_ADDRESS);
    ASSERT_EQ(munmap(two, 4096), 0);
    EXPECT_EQ(DosFreeMem(two + 4096), ERROR_INVALID_ADDRESS);
    ASSERT_EQ(munmap(two + 4096, 4096), 0);
    PVOID p = nullptr;   // private memory is still told by its header
    ASSERT_EQ(DosAllocMem(&p, 100, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_F(NamedMemory, NameAndSizeErrors) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\DUP", 100, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\dup", 100, PAG_COMMIT | PAG_READ | PAG_WRITE),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\ZERO", 0, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocSharedMem(&b, "\\OTHER\\X", 10, PAG_COMMIT), ERROR_INVALID_NAME);
    EXPECT_EQ(DosGetNamedSharedMem(&b, "\\SHAREMEM\\", PAG_READ), ERROR_INVALID_NAME);
    EXPECT_EQ(DosGetNamedSharedMem(&b, ("\\SHAREMEM\\" + std::string(300, 'A')).c_str(), PAG_READ),
              ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

TEST_F(NamedMemory, SegmentsDoNotOverlapAndANewOneStartsZeroed) {
    PVOID s[3];
    const ULONG size[3] = {5000, 100, 100};
    ASSERT_EQ(DosAllocSharedMem(&s[0], "\\SHAREMEM\\R.0", size[0], PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&s[1], "\\SHAREMEM\\R.1", size[1], PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&s[2], "\\SHAREMEM\\R.2", size[2], PAG_COMMIT), NO_ERROR);
    auto at = [](PVOID p) { return reinterpret_cast<uintptr_t>(p); };
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            EXPECT_TRUE(at(s[i]) + size[i] <= at(s[j]) || at(s[j]) + size[j] <= at(s[i])) << i << " " << j;
    memset(s[0], 1, 5000);
    EXPECT_EQ(static_cast<char *>(s[1])[0], 0);
    memset(s[1], 1, 100);
    EXPECT_EQ(DosFreeMem(s[1]), NO_ERROR);
    PVOID again = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&again, "\\SHAREMEM\\R.3", 100, PAG_COMMIT), NO_ERROR);
    EXPECT_EQ(static_cast<char *>(again)[0], 0);   // R.1's object, perhaps, but not its bytes
    EXPECT_EQ(static_cast<char *>(again)[99], 0);
    for (PVOID p : {s[0], s[2], again}) EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

// A child of fork inherits the parent's mappings, and with them its addresses.
TEST_F(NamedMemory, AForkedChildSeesTheParentsAddressAndCountsOneTwoOne) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\X.000", 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    strcpy(static_cast<char *>(a), "from parent");
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);   // before the child can take its own
    Channel ch;
    pid_t pid = fork();
    if (pid == 0) {
        PVOID b = nullptr;
        int rc = static_cast<int>(DosGetNamedSharedMem(&b, "\\SHAREMEM\\X.000", PAG_READ | PAG_WRITE));
        bool same = b == a && strcmp(static_cast<char *>(b), "from parent") == 0;
        ch.Send(ch.toParent[1], rc == 0 && same ? 1 : 0);
        ch.Receive<int>(ch.toChild[0]);
        rc = static_cast<int>(DosFreeMem(b));
        ch.Send(ch.toParent[1], rc);
        ch.Receive<int>(ch.toChild[0]);
        _exit(0);
    }
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 1);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 2);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    ch.Send(ch.toChild[1], 0);
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 0);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    ch.Send(ch.toChild[1], 0);
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}


// ---- Separate processes: this test program started again in a role --------

struct Helper {
    pid_t pid = -1;
    FILE *out = nullptr;
    std::string Line() {
        char buf[512] = {};
        while (out && fgets(buf, sizeof buf, out)) {   // the helper's own lines start with '@'
            if (buf[0] != '@') continue;
            std::string l = buf + 1;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            return l;
        }
        return "";
    }
    int Wait() {
        char buf[512];
        while (out && fgets(buf, sizeof buf, out)) {
        }
        if (out) fclose(out);
        out = nullptr;
        return WaitChild(pid);
    }
};

// Starts a fresh process (its own address-space layout) in this session.
Helper Spawn(const std::string &role, const std::string &name, const std::string &avoid = "") {
    char exe[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Helper h;
    h.pid = fork();
    if (h.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("KV_HELPER_ROLE", role.c_str(), 1);
        setenv("KV_HELPER_NAME", name.c_str(), 1);
        setenv("KV_HELPER_AVOID", avoid.c_str(), 1);
        setenv("KV_HELPER_SESSION", getenv("XDG_RUNTIME_DIR"), 1);
        execl(exe, exe, "--gtest_filter=NamedMemoryHelper.Run", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    h.out = fdopen(fds[0], "r");
    return h;
}

std::string Hex(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A helper's line with the addresses it printed (its own) as "@".
std::string Unaddressed(const std::string &line) {
    std::string out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(at, end - at);
        out += (out.empty() ? "" : " ") + (word.rfind("0x", 0) == 0 ? std::string("@") : word);
        at = end + 1;
    }
    return out;
}

// The roles a helper process plays; not a test of its own.
TEST(NamedMemoryHelper, Run) {
    const char *role = getenv("KV_HELPER_ROLE");
    if (!role) GTEST_SKIP() << "runs only as a helper process";
    setenv("XDG_RUNTIME_DIR", getenv("KV_HELPER_SESSION"), 1);
    ResetRuntimeFolder();
    const std::string name = getenv("KV_HELPER_NAME");
    const std::string r = role;
    PVOID p = nullptr;
    if (r == "get" || r == "clear") {
        APIRET rc = DosGetNamedSharedMem(&p, name.c_str(), PAG_READ | PAG_WRITE);
        printf("@%lu %s %s %ld\n", rc, Hex(p).c_str(), rc ? "-" : static_cast<char *>(p),
               NamedMemoryTotalRefs(p));
        fflush(stdout);
        if (rc) return;
        if (r == "get") {
            APIRET a = DosFreeMem(p);
            printf("@%lu %ld\n", a, NamedMemoryTotalRefs(p));
        } else {   // down to floor 0: its own reference, then the creator's
            APIRET a = DosFreeMem(p);
            APIRET b = DosFreeMem(p);
            printf("@%lu %lu %ld\n", a, b, NamedMemoryTotalRefs(p));
        }
        fflush(stdout);
    } else if (r == "stale") {
        // Maps the segment on a signal, gives its reference back (keeping the
        // mapping) and, on the next signal, reads through the stale mapping
        // and then gets name.NEW.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        int sig = 0;
        printf("@ready\n");
        fflush(stdout);
        sigwait(&usr1, &sig);
        APIRET rc = DosGetNamedSharedMem(&p, name.c_str(), PAG_READ | PAG_WRITE);
        if (rc == 0) rc = DosFreeMem(p);
        printf("@%lu %s\n", rc, Hex(p).c_str());
        fflush(stdout);
        sigwait(&usr1, &sig);
        printf("@%s\n", static_cast<char *>(p));
        PVOID q = nullptr;
        rc = DosGetNamedSharedMem(&q, (name + ".NEW").c_str(), PAG_READ);
        printf("@%lu %s %s\n", rc, Hex(q).c_str(), rc ? "-" : static_cast<char *>(q));
        fflush(stdout);
    } else if (r == "elsewhere") {
        // Takes the range the other process mapped the segment at (its
        // header page and memory) before it gets the segment, which must then
        // land elsewhere and show the other's bytes; the other's address
        // means nothing here.
        char *avoid = reinterpret_cast<char *>(strtoull(getenv("KV_HELPER_AVOID"), nullptr, 16));
        void *hold = mmap(avoid - 4096, 3 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Something of this process's own there already takes it as well.
        const bool held = hold == avoid - 4096 || (hold == MAP_FAILED && errno == EEXIST);
        APIRET rc = DosGetNamedSharedMem(&p, name.c_str(), PAG_READ | PAG_WRITE);
        printf("@%s %lu %s %s\n", held ? "held" : "not held", rc, p != avoid ? "elsewhere" : "same",
               rc ? "-" : static_cast<char *>(p));
        if (rc == 0) strcpy(static_cast<char *>(p), "from helper");
        printf("@%lu %ld\n", DosFreeMem(avoid), NamedMemoryOwnRefs(avoid));
        printf("@%lu\n", rc ? rc : DosFreeMem(p));
        fflush(stdout);
    } else if (r == "create-exit" || r == "create-wait") {
        APIRET rc = DosAllocSharedMem(&p, name.c_str(), 4096, PAG_COMMIT | PAG_READ | PAG_WRITE);
        PVOID q = nullptr;
        if (rc == 0) rc = DosAllocSharedMem(&q, (name + ".B").c_str(), 4096, PAG_COMMIT | PAG_READ | PAG_WRITE);
        if (rc == 0) strcpy(static_cast<char *>(p), "made by helper");
        printf("@%lu %s\n", rc, Hex(p).c_str());
        fflush(stdout);
        if (r == "create-wait")
            for (;;) pause();
    }
}

TEST_F(NamedMemory, SeparateProcessSeesTheSegmentAndCountsOneTwoOne) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\VARSMEM.000", 4096, PAG_COMMIT | PAG_READ | PAG_WRITE),
              NO_ERROR);
    strcpy(static_cast<char *>(a), "hello");
    Helper h = Spawn("get", "\\SHAREMEM\\VARSMEM.000");
    EXPECT_EQ(Unaddressed(h.Line()), "0 @ hello 2");
    EXPECT_EQ(h.Line(), "0 1");
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

// The second process holds the first one's address before it gets the
// segment: its mapping lies elsewhere, and each sees what the other wrote.
TEST_F(NamedMemory, TwoProcessesMapASegmentAtDifferentAddressesAndShareItsBytes) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\APART", 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    strcpy(static_cast<char *>(a), "from parent");
    Helper h = Spawn("elsewhere", "\\SHAREMEM\\APART", Hex(a));
    EXPECT_EQ(h.Line(), "held 0 elsewhere from parent");   // the same segment
    EXPECT_EQ(h.Line(), "487 -1");   // our address is nothing there
    EXPECT_EQ(h.Line(), "0");
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_STREQ(static_cast<char *>(a), "from helper");
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

TEST_F(NamedMemory, SegmentsOfAnEndedCreatorDisappear) {
    struct Case {
        const char *role;
        bool kill;
    };
    for (Case c : {Case{"create-exit", false}, Case{"create-wait", true}}) {
        SCOPED_TRACE(c.role);
        Helper h = Spawn(c.role, "\\SHAREMEM\\MADE.000");
        const std::string line = h.Line();
        ASSERT_EQ(line.rfind("0 0x", 0), 0u) << line;
        PVOID p = nullptr;
        if (c.kill) {
            ASSERT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\MADE.000", PAG_READ | PAG_WRITE), NO_ERROR);
            EXPECT_STREQ(static_cast<char *>(p), "made by helper");
            EXPECT_EQ(NamedMemoryTotalRefs(p), 2);
            EXPECT_EQ(DosFreeMem(p), NO_ERROR);
            kill(h.pid, SIGKILL);
        }
        h.Wait();
        EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\MADE.000", PAG_READ), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\MADE.000.B", PAG_READ), ERROR_FILE_NOT_FOUND);
        // The name is free again.
        ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\MADE.000", 100, PAG_COMMIT), NO_ERROR);
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    }
}

TEST_F(NamedMemory, KilledHolderOfAForkedChildIsReclaimed) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\F.000", 4096, PAG_COMMIT), NO_ERROR);
    Channel ch;
    pid_t pid = fork();
    if (pid == 0) {
        PVOID b = nullptr;
        DosGetNamedSharedMem(&b, "\\SHAREMEM\\F.000", PAG_READ);
        DosGetNamedSharedMem(&b, "\\SHAREMEM\\F.000", PAG_READ);
        ch.Send(ch.toParent[1], 1);
        pause();
        _exit(0);
    }
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 1);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 3);
    kill(pid, SIGKILL);
    WaitChild(pid);
    NamedMemoryReclaim();
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

TEST_F(NamedMemory, GiveBackFromAProcessThatDidNotCreateDestroysAndOurMappingGoesAtOurNextCall) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\POOL.000", 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    strcpy(static_cast<char *>(a), "pool");
    Helper h = Spawn("clear", "\\SHAREMEM\\POOL.000");
    EXPECT_EQ(Unaddressed(h.Line()), "0 @ pool 2");
    EXPECT_EQ(h.Line(), "0 0 -1");   // both give-backs accepted, the segment gone
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_TRUE(NamedMemoryMapped(a));   // stale, until this process calls again
    PVOID p = nullptr;
    EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\POOL.000", PAG_READ), ERROR_FILE_NOT_FOUND);
    // The call unmapped it: its pages are not held here any longer.
    EXPECT_FALSE(NamedMemoryMapped(a));
    EXPECT_EQ(msync(static_cast<char *>(a) - 4096, 4096, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(DosFreeMem(a), ERROR_INVALID_ADDRESS);
    ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\POOL.000", 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(static_cast<char *>(p)[0], 0);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_F(NamedMemory, GiveBackNotHeldTakesTheCreatorsReferenceFirst) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\C.000", 100, PAG_COMMIT), NO_ERROR);
    Channel ch;
    pid_t pid = fork();
    if (pid == 0) {   // holds a reference of its own, then waits
        PVOID c = nullptr;
        DosGetNamedSharedMem(&c, "\\SHAREMEM\\C.000", PAG_READ);
        ch.Send(ch.toParent[1], 1);
        ch.Receive<int>(ch.toChild[0]);
        ch.Send(ch.toParent[1], static_cast<int>(NamedMemoryOwnRefs(c)));
        _exit(0);
    }
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 1);
    // A third process: holds nothing, gives back one reference.
    pid_t third = fork();
    if (third == 0) _exit(DosFreeMem(a) == NO_ERROR && NamedMemoryTotalRefs(a) == 1 ? 0 : 1);
    EXPECT_EQ(WaitChild(third), 0);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 0);   // it was ours, the creator's
    ch.Send(ch.toChild[1], 0);
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 1);
    WaitChild(pid);
    NamedMemoryReclaim();
    EXPECT_EQ(DosGetNamedSharedMem(&b, "\\SHAREMEM\\C.000", PAG_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedMemory, LargeSegmentsAreBackedAndImpossibleOnesFailAtOnce) {
    PVOID p = nullptr;
    const ULONG big = 100000ul * 568ul + 24ul;
    ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\STEMMEM.000", big, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    static_cast<char *>(p)[big - 1] = 'z';
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\STEMMEM.001", 999999999ul * 568ul + 24ul, PAG_COMMIT),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(p, nullptr);
    // A large one is backed in parts side by side: a part that cannot be
    // backed fails the creation and leaves nothing; a kernel that cannot
    // back that way has it reserved and mapped at once instead.
    NamedMemoryReclaim();   // the spare of STEMMEM.000 would serve the next creation
    const size_t before = SessionObjectsLeft().size();
    SysFailNth(Sys::madvise, 2, ENOMEM);
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\STEMMEM.002", big, PAG_COMMIT | PAG_READ | PAG_WRITE),
              ERROR_NOT_ENOUGH_MEMORY);
    SysRestoreTable();
    EXPECT_EQ(p, nullptr);
    EXPECT_LE(SessionObjectsLeft().size(), before + 1);   // the table, made by the creation
    SysFailNth(Sys::madvise, 1, EINVAL);
    ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\STEMMEM.003", big, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    SysRestoreTable();
    EXPECT_EQ(static_cast<char *>(p)[big - 1], 0);
    static_cast<char *>(p)[big - 1] = 'z';
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_F(NamedMemory, FaultsGiveTheirCodesAndLeakNothing) {
    const FaultCase cases[] = {
        {Sys::open, EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {Sys::ftruncate, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
        {Sys::fallocate, ENOSPC, ERROR_NOT_ENOUGH_MEMORY}, {Sys::mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {Sys::flock, ENOLCK, ERROR_GEN_FAILURE},
        // A quota or a size limit is a lack of memory too, not a full disk.
        {Sys::fallocate, EDQUOT, ERROR_NOT_ENOUGH_MEMORY}, {Sys::ftruncate, EFBIG, ERROR_NOT_ENOUGH_MEMORY},
        // The object is named only when it is complete.
        {Sys::linkat, EACCES, ERROR_ACCESS_DENIED},
    };
    for (bool tableExists : {true, false}) {
        for (const FaultCase &c : cases) {
            // A failing lock of a table just made leaves the empty table file.
            if (!tableExists && c.call == Sys::flock) continue;
            // With a table, A's spare is reused: renamed, never linked, and
            // neither sized nor reserved (it is of the size asked for, backed).
            if (tableExists &&
                (c.call == Sys::linkat || c.call == Sys::ftruncate || c.call == Sys::fallocate))
                continue;
            SCOPED_TRACE(std::string(SysName(c.call)) + (tableExists ? " with table" : " new table"));
            PVOID keep = nullptr, first = nullptr, p = nullptr;
            if (tableExists) {
                ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
            }
            const size_t before = SessionObjectsLeft().size();
            ASSERT_EQ(DosAllocSharedMem(&first, "\\SHAREMEM\\A", 4096, PAG_COMMIT), NO_ERROR);
            ASSERT_EQ(DosFreeMem(first), NO_ERROR);
            // A's mapping, kept with its spare, is not taken: the spare is mapped anew.
            SysFailNth(Sys::mremap, 1, ENOMEM);
            SysFailNth(c.call, 1, c.err);
            EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\A", 4096, PAG_COMMIT), c.rc);
            EXPECT_EQ(p, nullptr);
            SysRestoreTable();
            // With a table, A's object was kept as a spare: a failed creation
            // from it uses it up, a failed lock leaves it as it was.
            EXPECT_EQ(SessionObjectsLeft().size(), before + (tableExists && c.call == Sys::flock ? 1 : 0));
            ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\A", 4096, PAG_COMMIT), NO_ERROR);
            EXPECT_EQ(DosFreeMem(p), NO_ERROR);
            if (keep) {
                EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
            }
        }
    }
    // A get whose mapping fails leaves the reference count as it was.
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\G", 10, PAG_COMMIT), NO_ERROR);
    pid_t pid = fork();
    if (pid == 0) {
        SysFailNth(Sys::mmap, 1, ENOMEM);
        APIRET rc = DosGetNamedSharedMem(&b, "\\SHAREMEM\\G", PAG_READ);
        _exit(rc == ERROR_NOT_ENOUGH_MEMORY && NamedMemoryTotalRefs(a) == 1 ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

TEST_F(NamedMemory, ObjectsOfAnotherLayoutAreRefused) {
    char path[512];
    ASSERT_TRUE(ShmObjectPath("~NAMEDMEM.TABLE", path, sizeof path));
    ASSERT_TRUE(EnsureShmFolder());
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> junk(4096, 'j');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
    close(fd);
    PVOID p = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\A", 10, PAG_COMMIT), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\A", PAG_READ), ERROR_ACCESS_DENIED);
    unlink(path);
    // A segment object left behind without the table knowing it is replaced.
    char seg[512];
    ASSERT_TRUE(ShmObjectPath("\\SHAREMEM\\ORPHAN", seg, sizeof seg));
    ASSERT_TRUE(EnsureShmFolder());
    fd = open(seg, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\ORPHAN", PAG_READ), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\ORPHAN", 10, PAG_COMMIT), NO_ERROR);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_F(NamedMemory, ThreadsCreateGetAndFreeAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = "\\SHAREMEM\\TH." + std::to_string(t) + "." + std::to_string(i % 7);
                PVOID a = nullptr, b = nullptr;
                if (DosAllocSharedMem(&a, name.c_str(), 4096 * (1 + i % 3), PAG_COMMIT) != NO_ERROR ||
                    DosGetNamedSharedMem(&b, name.c_str(), PAG_READ | PAG_WRITE) != NO_ERROR || a != b) {
                    ++failures;
                    continue;
                }
                memset(a, t, 4096);
                if (DosFreeMem(a) != NO_ERROR || DosFreeMem(b) != NO_ERROR) ++failures;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- Reuse of the objects of destroyed segments ------------------------------

std::vector<std::string> Spares() {
    std::vector<std::string> out;
    for (const std::string &n : SessionObjectsLeft())
        if (n.find("~SPARE.") != std::string::npos) out.push_back(n);
    return out;
}

// Inode and size of the object of an OS/2 name; inode 0 when there is none.
struct Object {
    ino_t ino = 0;
    off_t size = 0;
};
Object ObjectOf(const std::string &os2Name) {
    char path[512];
    struct stat st;
    if (!ShmObjectPath(os2Name.c_str(), path, sizeof path) || stat(path, &st) != 0) return {};
    return {st.st_ino, st.st_size};
}
Object SpareObject(const std::string &fileName) {
    struct stat st;
    if (stat(("/dev/shm/" + fileName).c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size};
}

bool AllZero(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    return std::all_of(c, c + n, [](char x) { return x == 0; });
}

constexpr ULONG kMiB = 1ul << 20;

TEST_F(NamedMemory, ADestroyedSegmentsObjectIsReusedZeroFilled) {
    PVOID keep = nullptr;   // keeps the session's table alive
    ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
    struct Case {
        ULONG next;   // size of the creation after the destroyed 1 MiB segment
        bool reused;
    };
    const Case cases[] = {{kMiB, true}, {kMiB - 1000, true}, {kMiB - kMiB / 16, true},
                          {kMiB + 4096, false}, {kMiB / 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        PVOID old = nullptr, p = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&old, "\\SHAREMEM\\OLD", kMiB, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        const Object before = ObjectOf("\\SHAREMEM\\OLD");
        ASSERT_NE(before.ino, 0u);
        memset(old, 0xab, kMiB);
        ASSERT_EQ(DosFreeMem(old), NO_ERROR);
        // The name is gone at once; the object waits under a spare name.
        EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\OLD", PAG_READ), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(ObjectOf("\\SHAREMEM\\OLD").ino, 0u);
        ASSERT_EQ(Spares().size(), 1u);
        EXPECT_EQ(SpareObject(Spares()[0]).ino, before.ino);
        ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\NEW", c.next, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        const Object now = ObjectOf("\\SHAREMEM\\NEW");
        EXPECT_EQ(now.ino == before.ino, c.reused);
        EXPECT_EQ(Spares().size(), c.reused ? 0u : 1u);
        EXPECT_EQ(now.size, static_cast<off_t>(4096 + ((c.next + 4095) & ~4095ul)));   // cut to its size
        if (c.reused) {
            EXPECT_EQ(p, old);   // its kept mapping, where it lay
        }
        EXPECT_TRUE(AllZero(p, c.next));
        static_cast<char *>(p)[c.next - 1] = 'x';
        EXPECT_EQ(NamedMemoryOwnRefs(p), 1);
        ASSERT_EQ(DosFreeMem(p), NO_ERROR);
        NamedMemoryReclaim();   // drops the spares
        EXPECT_TRUE(Spares().empty());
    }
    // The name of a destroyed segment can be made again at once, from its own object.
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\SAME", 8192, PAG_COMMIT), NO_ERROR);
    const ino_t ino = ObjectOf("\\SHAREMEM\\SAME").ino;
    strcpy(static_cast<char *>(a), "first");
    ASSERT_EQ(DosFreeMem(a), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\SAME", 8192, PAG_COMMIT), NO_ERROR);
    EXPECT_EQ(ObjectOf("\\SHAREMEM\\SAME").ino, ino);
    EXPECT_TRUE(AllZero(a, 8192));
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
}

// A destroyed segment's mapping stays with its spare in the process that
// destroyed it; a reuse there takes it where it lies (cut down to a smaller
// size), or maps the spare anew when it cannot, and every path gives a
// zero-filled segment of the spare's object.
TEST_F(NamedMemory, AKeptMappingIsTakenWhereItLiesOrTheSpareIsMappedAnew) {
    PVOID keep = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
    for (bool mremapFails : {false, true}) {
        for (ULONG size : {kMiB, kMiB - kMiB / 16}) {
            SCOPED_TRACE(std::string(mremapFails ? "mremap fails, " : "") + std::to_string(size));
            PVOID old = nullptr, p = nullptr;
            ASSERT_EQ(DosAllocSharedMem(&old, "\\SHAREMEM\\OLD", kMiB, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
            const ino_t ino = ObjectOf("\\SHAREMEM\\OLD").ino;
            memset(old, 0xab, kMiB);
            ASSERT_EQ(DosFreeMem(old), NO_ERROR);
            if (mremapFails) SysFailNth(Sys::mremap, 1, ENOMEM);
            const long maps = SysCallCount(Sys::mmap);
            ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\NEW", size, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
            EXPECT_EQ(SysCallCount(Sys::mmap) - maps, mremapFails ? 1 : 0);   // mapped anew only then
            SysRestoreTable();
            EXPECT_EQ(ObjectOf("\\SHAREMEM\\NEW").ino, ino);
            if (!mremapFails) {
                EXPECT_EQ(p, old);
            }
            EXPECT_TRUE(AllZero(p, size));
            static_cast<char *>(p)[size - 1] = 'x';
            ASSERT_EQ(DosFreeMem(p), NO_ERROR);
            NamedMemoryReclaim();
        }
    }
    EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
}

TEST_F(NamedMemory, SparesAreBoundedAndGoWithTheLastSegment) {
    PVOID keep = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
    // Six destroyed segments of different sizes: the four newest are kept.
    std::vector<ino_t> inos;
    for (ULONG i = 0; i < 6; ++i) {
        PVOID p = nullptr;
        const std::string name = "\\SHAREMEM\\B." + std::to_string(i);
        ASSERT_EQ(DosAllocSharedMem(&p, name.c_str(), (i + 1) * 10 * 4096, PAG_COMMIT), NO_ERROR);
        inos.push_back(ObjectOf(name).ino);
        ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    }
    std::vector<ino_t> kept;
    for (const std::string &n : Spares()) kept.push_back(SpareObject(n).ino);
    std::sort(kept.begin(), kept.end());
    std::vector<ino_t> newest(inos.begin() + 2, inos.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(kept, newest);
    // Spares never hold more than 256 MiB together.
    PVOID huge[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(DosAllocSharedMem(&huge[i], ("\\SHAREMEM\\HUGE." + std::to_string(i)).c_str(), 100 * kMiB,
                                    PAG_COMMIT),
                  NO_ERROR);
    for (PVOID p : huge) ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    off_t total = 0;
    for (const std::string &n : Spares()) total += SpareObject(n).size;
    EXPECT_LE(total, static_cast<off_t>(256 * kMiB));
    if (sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) >= 16l * 256 * static_cast<long>(kMiB)) {
        EXPECT_GE(total, static_cast<off_t>(200 * kMiB));   // the two newest of them
    }
    EXPECT_LE(Spares().size(), 4u);
    // The session's last segment takes the table and every spare with it.
    EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
    EXPECT_TRUE(SessionObjectsLeft().empty()) << SessionObjectsLeft().front();
}

// Another process that may still map a segment when it is destroyed: one
// that got it by name, and a child forked while it was mapped that never
// called this unit. Neither may see the next segment's data through its
// stale mapping.
TEST_F(NamedMemory, AnObjectThatAnotherProcessMayMapIsNotReused) {
    PVOID keep = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
    {
        SCOPED_TRACE("got by name");
        Helper h = Spawn("stale", "\\SHAREMEM\\S");   // started before the segment: shares no fork
        ASSERT_EQ(h.Line(), "ready");
        PVOID a = nullptr, n = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\S", 65536, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        const ino_t ino = ObjectOf("\\SHAREMEM\\S").ino;
        strcpy(static_cast<char *>(a), "old data");
        kill(h.pid, SIGUSR1);
        EXPECT_EQ(Unaddressed(h.Line()), "0 @");
        ASSERT_EQ(DosFreeMem(a), NO_ERROR);   // the last reference: destroyed
        EXPECT_TRUE(Spares().empty());
        ASSERT_EQ(DosAllocSharedMem(&n, "\\SHAREMEM\\S.NEW", 65536, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        EXPECT_NE(ObjectOf("\\SHAREMEM\\S.NEW").ino, ino);
        strcpy(static_cast<char *>(n), "new data");
        kill(h.pid, SIGUSR1);
        EXPECT_EQ(h.Line(), "old data");
        EXPECT_EQ(Unaddressed(h.Line()), "0 @ new data");
        EXPECT_EQ(h.Wait(), 0);
        EXPECT_EQ(DosFreeMem(n), NO_ERROR);
    }
    {
        SCOPED_TRACE("inherited by fork");
        PVOID a = nullptr, n = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\S", 65536, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        strcpy(static_cast<char *>(a), "old data");
        Channel ch;
        pid_t pid = fork();
        if (pid == 0) {
            ch.Receive<int>(ch.toChild[0]);
            int bad = strcmp(static_cast<char *>(a), "old data") != 0 ? 2 : 0;
            PVOID c = nullptr;
            if (DosGetNamedSharedMem(&c, "\\SHAREMEM\\S.NEW", PAG_READ) != NO_ERROR ||
                strcmp(static_cast<char *>(c), "new data") != 0)
                bad |= 4;
            _exit(bad);
        }
        ASSERT_EQ(DosFreeMem(a), NO_ERROR);
        EXPECT_TRUE(Spares().empty());
        ASSERT_EQ(DosAllocSharedMem(&n, "\\SHAREMEM\\S.NEW", 65536, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        strcpy(static_cast<char *>(n), "new data");
        ch.Send(ch.toChild[1], 0);
        EXPECT_EQ(WaitChild(pid), 0);
        EXPECT_EQ(DosFreeMem(n), NO_ERROR);
    }
    EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
}

TEST_F(NamedMemory, FaultsOfACreationFromASpareLeaveNothingBehind) {
    // A spare is cut down when it is larger than asked for (here by 1/16),
    // and never reserved again: its pages are all backed.
    const FaultCase cases[] = {
        {Sys::open, EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {Sys::ftruncate, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
        {Sys::mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {Sys::rename, EACCES, ERROR_ACCESS_DENIED},
    };
    PVOID keep = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&keep, "\\SHAREMEM\\KEEP", 10, PAG_COMMIT), NO_ERROR);
    const std::vector<std::string> base = SessionObjectsLeft();   // the table and KEEP
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(SysName(c.call));
        PVOID a = nullptr, p = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\A", 69632, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        memset(a, 1, 69632);
        ASSERT_EQ(DosFreeMem(a), NO_ERROR);
        ASSERT_EQ(Spares().size(), 1u);
        SysFailNth(Sys::mremap, 1, ENOMEM);   // A's kept mapping is not taken: the spare is mapped anew
        SysFailNth(c.call, 1, c.err);
        EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\B", 65536, PAG_COMMIT), c.rc);
        SysRestoreTable();
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(SessionObjectsLeft(), base);   // the spare used up, nothing under the name
        ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\B", 65536, PAG_COMMIT), NO_ERROR);
        EXPECT_TRUE(AllZero(p, 65536));
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
        NamedMemoryReclaim();
    }
    // Lacking memory, a creation gives up the other spares and tries once more.
    for (bool fromSpare : {true, false}) {
        SCOPED_TRACE(fromSpare ? "from a spare" : "new object");
        PVOID a = nullptr, b = nullptr, p = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\A", 4096, PAG_COMMIT), NO_ERROR);
        ASSERT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\B", 65536, PAG_COMMIT), NO_ERROR);
        ASSERT_EQ(DosFreeMem(a), NO_ERROR);
        ASSERT_EQ(DosFreeMem(b), NO_ERROR);
        ASSERT_EQ(Spares().size(), 2u);
        if (fromSpare) SysFailNth(Sys::mremap, 1, ENOMEM);   // B's kept mapping is not taken
        SysFailNth(fromSpare ? Sys::mmap : Sys::fallocate, 1, fromSpare ? ENOMEM : ENOSPC);
        EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\C", fromSpare ? 65536 : 1000000, PAG_COMMIT), NO_ERROR);
        SysRestoreTable();
        EXPECT_TRUE(Spares().empty());
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
        NamedMemoryReclaim();
    }
    EXPECT_EQ(DosFreeMem(keep), NO_ERROR);
}

}  // namespace
