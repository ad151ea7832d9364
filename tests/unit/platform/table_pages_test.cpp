// The session's segment table holds only the pages its session uses: a few
// segments cost a few pages of /dev/shm, the backed part grows as slots and
// holders are handed out, nothing beyond it is ever touched (reading a hole
// of a tmpfs through a mapping allocates a page, so st_blocks shows any
// loop that strays), and a step that cannot be backed answers 8.
#include "platform/named_memory.h"
#include "platform/named_memory_internal.h"
#include "platform/names.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include "rexx_harness.h"
#include "session_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace namedmem;

namespace {

std::string TableFile() {
    char path[512];
    return TablePath(path, sizeof path) ? path : "";
}

// The table's header through this process's mapping (its first page is
// always backed). Never opened and closed here: closing any descriptor of
// the file would drop this process's record lock, the proof that it lives.
TableHeader ReadHeader() {
    ProcessLock lock;
    return g_table ? g_table->h : TableHeader{};
}

// Bytes of /dev/shm the table file holds now; 0 when there is none.
uint64_t HeldBytes() {
    struct stat st;
    return stat(TableFile().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// The most the table may hold: the pages under its prefix and its marks.
uint64_t MarkedBytes(const TableHeader &h) {
    std::set<uint64_t> pages;
    auto add = [&](size_t from, size_t len) {
        for (size_t p = from / kPage; len != 0 && p <= (from + len - 1) / kPage; ++p) pages.insert(p);
    };
    add(0, kTablePrefix);
    add(offsetof(Table, segs), h.segsBacked * sizeof(SegSlot));
    add(offsetof(Table, holders), h.holdersBacked * sizeof(Holder));
    return pages.size() * kPage;
}

std::string SegName(uint32_t i) { return "\\SHAREMEM\\MANY." + std::to_string(i); }

// Each case is a session of its own.
class TablePages : public testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
        ResetRuntimeFolder();
    }
    void TearDown() override {
        SysRestoreTable();
        NamedMemoryReclaim();
        const std::vector<std::string> left = SessionObjectsLeft();
        EXPECT_TRUE(left.empty()) << left.front();
    }
};

TEST_F(TablePages, AFewSegmentsHoldAFewPages) {
    PVOID a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\FEW.A", 10, PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\FEW.B", 5000, PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&c, "\\SHAREMEM\\FEW.C", 64 * 1024, PAG_COMMIT), NO_ERROR);
    const TableHeader h = ReadHeader();
    EXPECT_EQ(h.segsBacked, kSegsStep);
    EXPECT_EQ(h.holdersBacked, kHoldersStep);
    EXPECT_LT(HeldBytes(), 256u * 1024) << "of a file of " << sizeof(Table);
    EXPECT_LE(HeldBytes(), MarkedBytes(h));
    for (PVOID p : {a, b, c}) EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(HeldBytes(), 0u);   // the table went with the last segment
}

// Every slot of the session in use, held by two processes: both arrays grow
// to their ends, the next segment answers 8, a holder step that cannot be
// backed answers 8 once, and the listing, the repair's marks and the
// give-back all stay below the marks.
TEST_F(TablePages, MarksGrowToTheLimitAndEverythingGoes) {
    std::vector<PVOID> segs(kMaxSegments);
    for (uint32_t i = 0; i < kMaxSegments; ++i) {
        ASSERT_EQ(DosAllocSharedMem(&segs[i], SegName(i).c_str(), 8, PAG_COMMIT), NO_ERROR) << i;
        std::memcpy(segs[i], &i, sizeof i);
    }
    PVOID extra = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&extra, "\\SHAREMEM\\ONE.TOO.MANY", 8, PAG_COMMIT), ERROR_NOT_ENOUGH_MEMORY);
    TableHeader h = ReadHeader();
    EXPECT_EQ(h.segsBacked, kMaxSegments);
    EXPECT_EQ(h.holdersBacked, kMaxSegments);   // one holder each, in whole steps
    EXPECT_EQ(NamedMemoryList("\\SHAREMEM\\MANY.", nullptr, nullptr), kMaxSegments);

    // The child's first holder needs a step of holders, which fails once.
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        SysFailNth(Sys::fallocate, 1, ENOSPC);
        uint32_t refused = 0;
        for (uint32_t i = 0; i < kMaxSegments; ++i) {
            PVOID p = nullptr;
            APIRET rc = DosGetNamedSharedMem(&p, SegName(i).c_str(), PAG_READ);
            if (rc == ERROR_NOT_ENOUGH_MEMORY) {
                ++refused;
                rc = DosGetNamedSharedMem(&p, SegName(i).c_str(), PAG_READ);
            }
            uint32_t seen = 0;
            if (rc == NO_ERROR) std::memcpy(&seen, p, sizeof seen);
            if (rc != NO_ERROR || p != segs[i] || seen != i) _exit(10);
        }
        if (refused != 1) _exit(11);
        for (uint32_t i = 0; i < kMaxSegments; ++i)
            if (DosFreeMem(segs[i]) != NO_ERROR) _exit(12);
        _exit(0);
    }
    EXPECT_EQ(WaitChild(child), 0);
    h = ReadHeader();
    EXPECT_EQ(h.holdersBacked, kMaxHolders);
    EXPECT_LE(HeldBytes(), MarkedBytes(h));
    for (uint32_t i = 0; i < kMaxSegments; ++i) ASSERT_EQ(NamedMemoryTotalRefs(segs[i]), 1) << i;
    for (uint32_t i = 0; i < kMaxSegments; ++i) ASSERT_EQ(DosFreeMem(segs[i]), NO_ERROR) << i;
    EXPECT_EQ(HeldBytes(), 0u);
}

// A process dies inside the lock with a hash written beyond the slots' mark
// (no sound table has one); the repair, a listing, a reclaim and the exit
// handler of a process that ends holding references read nothing beyond
// the marks, and the segments come through whole.
TEST_F(TablePages, NothingBeyondTheMarksIsTouched) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\MARK.A", 4096, PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&b, "\\SHAREMEM\\MARK.B", 4096, PAG_COMMIT), NO_ERROR);
    std::memset(a, 'a', 4096);
    const uint64_t before = HeldBytes();

    const pid_t dying = fork();
    if (dying == 0) {
        alarm(30);
        PVOID p = nullptr;
        if (DosGetNamedSharedMem(&p, "\\SHAREMEM\\MARK.A", PAG_READ) != NO_ERROR) _exit(1);
        ProcessLock lock;
        if (LockTable(false) != NO_ERROR) _exit(2);
        g_table->hashes[kMaxSegments - 1] = HashName("SHAREMEM.MARK.STRAY");
        raise(SIGKILL);
    }
    EXPECT_EQ(WaitChild(dying), 128 + SIGKILL);

    const pid_t ending = fork();
    if (ending == 0) {
        alarm(30);
        PVOID p = nullptr, q = nullptr;
        if (DosGetNamedSharedMem(&p, "\\SHAREMEM\\MARK.A", PAG_READ) != NO_ERROR ||
            DosGetNamedSharedMem(&q, "\\SHAREMEM\\MARK.B", PAG_READ) != NO_ERROR)
            _exit(1);
        if (static_cast<const char *>(p)[4095] != 'a') _exit(2);
        if (NamedMemoryList("\\SHAREMEM\\", nullptr, nullptr) != 2) _exit(3);
        NamedMemoryReclaim();
        exit(0);   // the exit handler gives both references back
    }
    EXPECT_EQ(WaitChild(ending), 0);
    EXPECT_EQ(NamedMemoryTotalRefs(a), 1);
    EXPECT_EQ(NamedMemoryTotalRefs(b), 1);
    EXPECT_EQ(HeldBytes(), before);
    EXPECT_LE(HeldBytes(), MarkedBytes(ReadHeader()));
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(DosFreeMem(b), NO_ERROR);
}

// ---- A full /dev/shm ----------------------------------------------------------

constexpr int kNoNamespaces = 77;

bool WriteFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Puts a small tmpfs of its own over /dev/shm, in a user and mount
// namespace of this process only; false when the system allows neither.
bool OwnSmallShm(const char *size) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return mount("tmpfs", "/dev/shm", "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

// Fills /dev/shm up to `room` bytes left.
bool FillShm(uint64_t room) {
    struct statvfs vs;
    if (statvfs("/dev/shm", &vs) != 0) return false;
    const uint64_t avail = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (avail <= room) return true;
    const int fd = open("/dev/shm/fill", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = posix_fallocate(fd, 0, static_cast<off_t>(avail - room)) == 0;
    close(fd);
    return ok;
}

// The first step of slots in use, then /dev/shm so full that a segment
// still fits but the table's next step does not.
int RunInFullShm() {
    alarm(60);
    if (!OwnSmallShm("4m")) return kNoNamespaces;
    ResetRuntimeFolder();
    std::vector<PVOID> segs(kSegsStep);
    for (uint32_t i = 0; i < kSegsStep; ++i)
        if (DosAllocSharedMem(&segs[i], SegName(i).c_str(), 8, PAG_COMMIT) != NO_ERROR) return 10;
    // Room for a segment (two pages), not for a step of slots (at least three
    // new pages: its first one may be the last step's too).
    static_assert(kTableStep >= 16 * 1024, "a step needs more than the room left");
    if (!FillShm(8 * 1024)) return 11;
    PVOID p = nullptr;
    if (DosAllocSharedMem(&p, "\\SHAREMEM\\NO.ROOM", 8, PAG_COMMIT) != ERROR_NOT_ENOUGH_MEMORY) return 12;
    if (ReadHeader().segsBacked != kSegsStep) return 13;
    if (NamedMemoryList("\\SHAREMEM\\", nullptr, nullptr) != kSegsStep) return 14;
    NamedMemoryReclaim();
    // A slot given back is used again, with no new step.
    if (DosFreeMem(segs[7]) != NO_ERROR) return 15;
    if (DosAllocSharedMem(&segs[7], "\\SHAREMEM\\ROOM.AGAIN", 8, PAG_COMMIT) != NO_ERROR) return 16;
    for (PVOID s : segs)
        if (DosFreeMem(s) != NO_ERROR) return 17;
    unlink("/dev/shm/fill");
    return SessionObjectsLeft().empty() ? 0 : 18;
}

TEST_F(TablePages, AStepThatCannotBeBackedAnswersNotEnoughMemory) {
    const pid_t child = fork();
    if (child == 0) _exit(RunInFullShm());
    const int rc = WaitChild(child);
    if (rc == kNoNamespaces) GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_EQ(rc, 0);   // 128 + SIGBUS would be a read of a hole
}

}  // namespace
