// Named shared memory: names, addresses, references across processes,
// reclaiming ended processes, faults.
#include "platform/named_memory.h"
#include "platform/names.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> LeftObjects() {
    std::vector<std::string> out;
    DIR *d = opendir("/dev/shm");
    if (!d) return out;
    const std::string prefix = ShmPrefix();
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// A pipe pair for talking to a forked child.
struct Channel {
    // Index 0 is the reading end and index 1 the writing end. The parent writes to toChild[1] and
    // reads from toParent[0], the child uses the other two. The object must be made before fork so
    // that both processes inherit the pipes.
    int toChild[2];
    int toParent[2];
    Channel() {
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(toParent), 0);
    }
    ~Channel() {
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    }
    // The value travels as its raw bytes, so T has to be a plain type without pointers to memory
    // of one process.
    template <class T> void Send(int fd, const T &v) { ASSERT_EQ(write(fd, &v, sizeof v), (ssize_t)sizeof v); }
    template <class T> T Receive(int fd) {
        T v{};
        ssize_t n = read(fd, &v, sizeof v);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one. After a short read the caller gets whatever was filled in over the zeros.
        EXPECT_EQ(n, (ssize_t)sizeof v);
        return v;
    }
};

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NamedMemory : public testing::Test {
protected:
    void TearDown() override {
        SysRestoreTable();
        // The real system calls are back before the reclaim runs, and the reclaim comes before the
        // check, so the check sees what remains after it.
        NamedMemoryReclaim();
        EXPECT_TRUE(LeftObjects().empty()) << LeftObjects().front();
    }
};

TEST_F(NamedMemory, CreateGetFreeCountsReferencesAndRemovesTheName) {
    PVOID a = nullptr, b = nullptr;
    // The segment is created with one reference and filled with zeros. Byte 4095, the last one of
    // the size asked for, must be writable.
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\T.000", 4096, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_TRUE(NamedMemoryContains(a));
    EXPECT_EQ(static_cast<char *>(a)[0], 0);
    static_cast<char *>(a)[4095] = 'x';
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    // Getting the name again, in lower case, finds the same segment at the same address and adds a
    // reference. Two frees are therefore needed before it is gone.
    ASSERT_EQ(DosGetNamedSharedMem(&b, "\\sharemem\\t.000", PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(a, b);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 2);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    EXPECT_EQ(static_cast<char *>(a)[4095], 'x');   // still mapped while a reference lives
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    // The answer is -1, not 0, once the address belongs to no segment.
    EXPECT_EQ(NamedMemoryOwnRefs(a), -1);
    PVOID c = nullptr;
    // The name goes away with the last reference, and a failed lookup leaves the caller's pointer
    // as it was.
    EXPECT_EQ(DosGetNamedSharedMem(&c, "\\SHAREMEM\\T.000", PAG_READ | PAG_WRITE), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(DosFreeMem(a), ERROR_INVALID_ADDRESS);
}

TEST_F(NamedMemory, NameAndSizeErrors) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\DUP", 100, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\dup", 100, PAG_COMMIT | PAG_READ | PAG_WRITE),
              ERROR_ALREADY_EXISTS);
    // Refused in turn are a size of zero, a name outside \SHAREMEM\, a name with nothing after
    // that prefix, and one of 300 letters. None of them may leave an object behind, since the
    // single free below has to clear everything.
    EXPECT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\ZERO", 0, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocSharedMem(&b, "\\OTHER\\X", 10, PAG_COMMIT), ERROR_INVALID_NAME);
    EXPECT_EQ(DosGetNamedSharedMem(&b, "\\SHAREMEM\\", PAG_READ), ERROR_INVALID_NAME);
    EXPECT_EQ(DosGetNamedSharedMem(&b, ("\\SHAREMEM\\" + std::string(300, 'A')).c_str(), PAG_READ),
              ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

TEST_F(NamedMemory, SegmentsDoNotOverlapAndAddressesAreReused) {
    PVOID s[3];
    // 5000 bytes is more than one 4096-byte page, so a layout that gave each segment a single page
    // would let the next one begin inside this one.
    ASSERT_EQ(DosAllocSharedMem(&s[0], "\\SHAREMEM\\R.0", 5000, PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&s[1], "\\SHAREMEM\\R.1", 100, PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&s[2], "\\SHAREMEM\\R.2", 100, PAG_COMMIT), NO_ERROR);
    // The addresses are compared as integers because ordering pointers into separate objects is
    // not defined by the language.
    auto at = [](PVOID p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_GE(at(s[1]), at(s[0]) + 5000);
    EXPECT_GE(at(s[2]), at(s[1]) + 100);
    // Filling the whole first segment would show in the first byte of the second if the two shared
    // any memory there.
    memset(s[0], 1, 5000);
    EXPECT_EQ(static_cast<char *>(s[1])[0], 0);
    // Freeing the middle segment leaves a gap between two live ones. The next segment of the same
    // size must land in that gap, although its name is new, and must start out as zeros.
    EXPECT_EQ(DosFreeMem(s[1]), NO_ERROR);
    PVOID again = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&again, "\\SHAREMEM\\R.3", 100, PAG_COMMIT), NO_ERROR);
    EXPECT_EQ(again, s[1]);
    EXPECT_EQ(static_cast<char *>(again)[0], 0);
    for (PVOID p : {s[0], s[2], again}) EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_F(NamedMemory, SameAddressInAnotherProcessAndCountsOneTwoOne) {
    PVOID a = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\X.000", 8192, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
    strcpy(static_cast<char *>(a), "from parent");
    Channel ch;
    pid_t pid = fork();
    // The child reports, waits, frees, reports and waits again. It stands still after both
    // reports, so the parent can read the counts there without a race.
    if (pid == 0) {
        PVOID b = nullptr;
        int rc = static_cast<int>(DosGetNamedSharedMem(&b, "\\SHAREMEM\\X.000", PAG_READ | PAG_WRITE));
        // Finding the segment by name must give the address the parent uses, so that pointers
        // stored inside it stay valid in both processes.
        bool same = b == a && strcmp(static_cast<char *>(b), "from parent") == 0;
        ch.Send(ch.toParent[1], rc == 0 && same ? 1 : 0);
        ch.Receive<int>(ch.toChild[0]);
        rc = static_cast<int>(DosFreeMem(b));
        ch.Send(ch.toParent[1], rc);
        // Staying alive after the free matters: the count falls from 2 to 1 because of DosFreeMem
        // and not because the process ended.
        ch.Receive<int>(ch.toChild[0]);
        _exit(0);
    }
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 1);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 2);
    // The total covers both processes while the own count covers the caller, so the child's
    // reference shows in the first and not here.
    EXPECT_EQ(NamedMemoryOwnRefs(a), 1);
    ch.Send(ch.toChild[1], 0);
    EXPECT_EQ(ch.Receive<int>(ch.toParent[0]), 0);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    ch.Send(ch.toChild[1], 0);
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
}

}  // namespace
