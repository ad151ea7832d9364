// The queue on its own: the writer's answers, the shared reader, and what a
// killed writer or reader leaves (nothing that blocks the next one).
#include "platform/names.h"
#include "platform/queue.h"
#include "platform/queue_reader.h"
#include "platform/syscalls.h"
#include "rexx_harness.h"
#include "session_objects.h"

#include <csignal>
#include <fstream>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kQueue[] = "\\QUEUES\\PRINTF32";

std::string QueuePath() {
    char path[512];
    EXPECT_TRUE(RuntimePath(kQueue, path, sizeof path));
    return path;
}

QueueReader *OpenReader(uint32_t capacity = queue_layout::kDefaultCapacity,
                        QueueReaderError *error = nullptr) {
    QueueReaderOptions o;
    o.capacity = capacity;
    return QueueReaderOpen(kQueue, o, error);
}

class Queue : public testing::Test {
protected:
    void TearDown() override {
        SysRestoreTable();
    }
};

APIRET Open(HQUEUE *hq) {
    PID owner = 0;
    return DosOpenQueue(&owner, hq, kQueue);
}

APIRET Write(const std::string &text, int32_t length = 0) {
    HQUEUE hq = 0;
    APIRET rc = Open(&hq);
    if (rc != NO_ERROR) return rc;
    if (length == 0) length = static_cast<int32_t>(text.size() + 1);
    rc = DosWriteQueue(hq, 42, static_cast<ULONG>(static_cast<uint32_t>(length)),
                       const_cast<char *>(text.c_str()), 0);
    DosCloseQueue(hq);
    return rc;
}

std::string Text(const QueueRecord &r) {
    return std::string(r.data, r.size > 0 && r.data[r.size - 1] == '\0' ? r.size - 1u : r.size);
}

// Reads records until `count` lines came or a second passes without one.
std::vector<QueueRecord> ReadLines(QueueReader *r, size_t count) {
    std::vector<QueueRecord> out;
    size_t lines = 0;
    QueueRecord rec;
    while (lines < count && QueueReaderNext(r, &rec, 1000) == 1) {
        out.push_back(rec);
        if (rec.kind == QueueRecord::kLine) ++lines;
    }
    return out;
}

}  // namespace

TEST_F(Queue, NoReaderMeansNoQueueAndCostsNoSystemCall) {
    HQUEUE hq = 0;
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);   // makes the status page
    const long before = SysCallTotal();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    const long after = SysCallTotal();
    EXPECT_EQ(after, before);
    // A reader that closed leaves no queue, and no ring file.
    QueueReader *r = OpenReader();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Write("x"), NO_ERROR);
    QueueReaderClose(r);
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    struct stat st;
    EXPECT_NE(stat(QueuePath().c_str(), &st), 0);
    PID owner;
    EXPECT_EQ(DosOpenQueue(&owner, &hq, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Queue, ElementsArriveWithTheirFieldsAndNoSystemCall) {
    QueueReader *r = OpenReader();
    ASSERT_NE(r, nullptr);
    HQUEUE hq = 0;
    PID owner = 0;
    ASSERT_EQ(DosOpenQueue(&owner, &hq, kQueue), NO_ERROR);
    EXPECT_EQ(owner, static_cast<PID>(getpid()));
    const char line[] = "hello";
    ASSERT_EQ(DosWriteQueue(hq, 0x01020304, sizeof line, const_cast<char *>(line), 3), NO_ERROR);
    ASSERT_EQ(DosWriteQueue(hq, 7, static_cast<ULONG>(static_cast<uint32_t>(-6)),
                            const_cast<char *>(line), 0), NO_ERROR);
    // While the reader is awake, a write makes no system call.
    const long before = SysCallTotal();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Write("quiet"), NO_ERROR);
    const long after = SysCallTotal();
    EXPECT_EQ(after, before);
    std::string big(kQueueMaxData, 'z');
    ASSERT_EQ(DosWriteQueue(hq, 1, kQueueMaxData, big.data(), 0), NO_ERROR);

    QueueRecord rec;
    ASSERT_EQ(QueueReaderNext(r, &rec, 1000), 1);
    EXPECT_EQ(rec.kind, QueueRecord::kLine);
    EXPECT_EQ(rec.request, 0x01020304u);
    EXPECT_EQ(rec.length, 6);
    EXPECT_EQ(rec.priority, 3);
    EXPECT_EQ(rec.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(std::string(rec.data, rec.size), std::string("hello\0", 6));
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_NEAR(static_cast<double>(rec.timeNs) / 1e9, static_cast<double>(now.tv_sec), 5);
    ASSERT_EQ(QueueReaderNext(r, &rec, 1000), 1);
    EXPECT_EQ(rec.length, -6);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(QueueReaderNext(r, &rec, 1000), 1);
        ASSERT_EQ(Text(rec), "quiet");
    }
    ASSERT_EQ(QueueReaderNext(r, &rec, 1000), 1);
    EXPECT_EQ(std::string(rec.data, rec.size), big);
    EXPECT_EQ(QueueReaderNext(r, &rec, 0), 0);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(DosWriteQueue(hq, 1, sizeof line, const_cast<char *>(line), 0),
              ERROR_QUE_INVALID_HANDLE);
    QueueReaderClose(r);
}

TEST_F(Queue, RefusesBadWrites) {
    QueueReader *r = OpenReader();
    ASSERT_NE(r, nullptr);
    HQUEUE hq = 0;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    char b[4] = "abc";
    EXPECT_EQ(DosWriteQueue(hq, 1, 0, b, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(hq, 1, kQueueMaxData + 1, b, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 16), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(0, 1, 4, b, 0), ERROR_QUE_INVALID_HANDLE);
    DosCloseQueue(hq);
    QueueReaderClose(r);
}

// A full queue is waited for a bounded time, then lines are counted lost
// without waiting again until one gets through; the reader shows the count
// just before the next line of that process.
TEST_F(Queue, FullQueueWaitsBoundedThenCountsLostLines) {
    QueueReader *r = OpenReader(16);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(Write("fill " + std::to_string(i)), NO_ERROR);
    const unsigned long lostBefore = QueueLinesLostByThisProcess();
    const int64_t start = QueueNowMs();
    EXPECT_EQ(Write("lost 1"), ERROR_QUE_NO_MEMORY);
    const int64_t waited = QueueNowMs() - start;
    EXPECT_GE(waited, kQueueFullWaitMs - 50);
    EXPECT_LT(waited, kQueueFullWaitMs + 1000);
    const int64_t again = QueueNowMs();
    EXPECT_EQ(Write("lost 2"), ERROR_QUE_NO_MEMORY);
    EXPECT_LT(QueueNowMs() - again, 100);   // stalled: no second wait
    EXPECT_EQ(Write("lost 3"), ERROR_QUE_NO_MEMORY);
    EXPECT_EQ(QueueLinesLostByThisProcess() - lostBefore, 3u);
    auto got = ReadLines(r, 16);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Write("after"), NO_ERROR);
    got = ReadLines(r, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, QueueRecord::kLost);
    EXPECT_EQ(got[0].lost, 3u);
    EXPECT_EQ(got[0].pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(Text(got[1]), "after");
    QueueReaderClose(r);
}

// Counts of a process that writes no more are shown all the same.
TEST_F(Queue, LostLinesOfAnEndedWriterAreShown) {
    QueueReader *r = OpenReader(4);
    ASSERT_NE(r, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < 6; ++i) Write("child " + std::to_string(i));
        _exit(0);
    }
    ASSERT_EQ(WaitChild(child), 0);
    auto got = ReadLines(r, 5);   // 4 lines and the count
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].kind, QueueRecord::kLost);
    EXPECT_EQ(got[4].lost, 2u);
    EXPECT_EQ(got[4].pid, static_cast<uint32_t>(child));
    QueueReaderClose(r);
}

TEST_F(Queue, WriterKilledInTheMiddleOfAnElementLeavesTheQueueUsable) {
    QueueReader *r = OpenReader(16);
    ASSERT_NE(r, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        SysKillAt(Sys::queue_fill, 1);
        Write("never whole");
        _exit(1);
    }
    ASSERT_EQ(WaitChild(child), 128 + SIGKILL);
    ASSERT_EQ(Write("after"), NO_ERROR);
    auto got = ReadLines(r, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, QueueRecord::kLost);
    EXPECT_EQ(got[0].pid, static_cast<uint32_t>(child));
    EXPECT_EQ(got[0].lost, 1u);
    EXPECT_EQ(Text(got[1]), "after");
    // The ring keeps working past the dead slot, many times round.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Write("more " + std::to_string(i)), NO_ERROR);
        got = ReadLines(r, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Text(got[0]), "more " + std::to_string(i));
    }
    QueueReaderClose(r);
}

// A reader killed at any point: writers find no queue, and a new reader
// adopts the ring with its unread lines.
TEST_F(Queue, KilledReaderIsReplacedWithItsUnreadLines) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        QueueReader *r = OpenReader();
        char c = r ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(Write("unread 1"), NO_ERROR);
    ASSERT_EQ(Write("unread 2"), NO_ERROR);
    QueueReaderError busy;
    EXPECT_EQ(OpenReader(queue_layout::kDefaultCapacity, &busy), nullptr);
    EXPECT_EQ(busy.why, QueueReaderError::kBusy);
    EXPECT_EQ(busy.otherPid, static_cast<uint32_t>(child));
    kill(child, SIGKILL);
    ASSERT_EQ(WaitChild(child), 128 + SIGKILL);
    // Until the reader has been quiet for a second, lines still go into its
    // ring (the next reader shows them); then writers find no queue. A
    // machine so loaded that a second has passed since the reader's last
    // sign finds no queue at once, which is no fault.
    const APIRET third = Write("unread 3");
    EXPECT_TRUE(third == NO_ERROR || third == ERROR_QUE_NAME_NOT_EXIST) << third;
    usleep(1100000);
    HQUEUE hq = 0;
    EXPECT_EQ(Write("nobody reads"), ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    QueueReader *r = OpenReader();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(Write("new"), NO_ERROR);
    std::vector<std::string> want = {"unread 1", "unread 2", "unread 3", "new"};
    if (third != NO_ERROR) want.erase(want.begin() + 2);
    auto got = ReadLines(r, want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Text(got[i]), want[i]) << i;
    QueueReaderClose(r);
    close(ready[0]);
    close(ready[1]);
}

// A dead reader's ring of another capacity is replaced; a writer that
// mapped the old one moves over at its next open.
TEST_F(Queue, RingOfAnotherLayoutIsReplaced) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        QueueReader *r = OpenReader(16);
        char c = r ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        usleep(200000);
        _exit(0);   // dies without a word
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(Write("first"), NO_ERROR);   // this process maps the old ring
    ASSERT_EQ(WaitChild(child), 0);
    QueueReader *r = OpenReader(64);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueueReaderCapacity(r), 64u);
    ASSERT_EQ(Write("second"), NO_ERROR);
    auto got = ReadLines(r, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Text(got[0]), "second");
    QueueReaderClose(r);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(Queue, TwoReadersStartedAtOnceLeaveExactlyOne) {
    for (int round = 0; round < 10; ++round) {
        int go[2], result[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(result), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 3; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
                char c;
                close(go[1]);
                if (read(go[0], &c, 1) != 0) _exit(3);   // the parent closes: all start
                QueueReader *r = OpenReader(round % 2 ? 64 : 16);   // also over a stale ring
                c = r ? 'y' : 'n';
                if (write(result[1], &c, 1) != 1) _exit(2);
                usleep(300000);
                _exit(0);   // killed in effect: nothing closed
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        int owners = 0;
        for (int k = 0; k < 3; ++k) {
            char c = 0;
            ASSERT_EQ(read(result[0], &c, 1), 1);
            owners += c == 'y';
        }
        EXPECT_EQ(owners, 1) << "round " << round;
        for (pid_t pid : kids) WaitChild(pid);
        close(result[0]);
        close(result[1]);
    }
}

// Several writer processes at once: every line arrives, each process's in
// its order.
TEST_F(Queue, FourWriterProcessesKeepTheirOrder) {
    QueueReader *r = OpenReader();
    ASSERT_NE(r, nullptr);
    constexpr int kLines = 5000;
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i)
                if (APIRET rc = Write(std::to_string(i))) _exit(rc % 256);
            _exit(0);
        }
        kids.push_back(pid);
    }
    std::map<uint32_t, int> next;
    QueueRecord rec;
    int lines = 0;
    while (lines < 4 * kLines && QueueReaderNext(r, &rec, 5000) == 1) {
        EXPECT_EQ(rec.kind, QueueRecord::kLine) << rec.pid << " lost " << rec.lost << " after " << lines;
        if (rec.kind != QueueRecord::kLine) continue;
        ASSERT_EQ(Text(rec), std::to_string(next[rec.pid])) << rec.pid;
        ++next[rec.pid];
        ++lines;
    }
    EXPECT_EQ(lines, 4 * kLines);
    for (pid_t pid : kids) EXPECT_EQ(WaitChild(pid), 0);
    QueueReaderClose(r);
}

TEST_F(Queue, ReaderSaysWhyNot) {
    QueueReaderOptions o;
    o.folder = "/nonexistent/korvane";
    QueueReaderError e;
    EXPECT_EQ(QueueReaderOpen(kQueue, o, &e), nullptr);
    EXPECT_EQ(e.why, QueueReaderError::kNoFolder);
    EXPECT_STREQ(e.folder, "/nonexistent/korvane");
    EXPECT_NE(std::string(e.reason).find("No such file"), std::string::npos) << e.reason;
    // A full folder: the ring cannot be reserved; nothing is left behind.
    SysFailNth(Sys::fallocate, 2, ENOSPC);   // the first is the status page
    EXPECT_EQ(OpenReader(64, &e), nullptr);
    EXPECT_EQ(e.why, QueueReaderError::kNoSpace);
    struct stat st;
    EXPECT_NE(stat(QueuePath().c_str(), &st), 0);
    SysRestoreTable();
    QueueReader *r = OpenReader(64);
    EXPECT_NE(r, nullptr);
    QueueReaderClose(r);
}

namespace {

// Kill points in the making of a status page: the process dies just before
// or just after one of the calls it makes, as SIGKILL or the OOM killer
// would have it.
int KillNow() {
    raise(SIGKILL);
    return -1;
}
void InstallKillPoint(int point) {
    static decltype(g_sysTable.fallocate) realFallocate;
    static decltype(g_sysTable.mmap) realMmap;
    realFallocate = g_sysTable.fallocate;
    realMmap = g_sysTable.mmap;
    switch (point) {
    case 0: g_sysTable.open = [](const char *, int, mode_t) { return KillNow(); }; break;
    case 1: g_sysTable.fstat = [](int, struct stat *) { return KillNow(); }; break;
    case 2: g_sysTable.fallocate = [](int, off_t, off_t) { return KillNow(); }; break;
    case 3:   // reserved, not yet mapped
        g_sysTable.fallocate = [](int fd, off_t off, off_t len) {
            realFallocate(fd, off, len);
            return KillNow();
        };
        break;
    case 4: g_sysTable.mmap = [](void *, size_t, int, int, int, off_t) -> void * { KillNow(); return nullptr; }; break;
    case 5:   // mapped, not yet claimed
        g_sysTable.mmap = [](void *a, size_t n, int p, int f, int fd, off_t o) -> void * {
            realMmap(a, n, p, f, fd, o);
            KillNow();
            return nullptr;
        };
        break;
    }
}

}  // namespace

// A process killed at any point while it makes the queue's status page
// leaves a page that the next writer and reader use as if nothing happened.
TEST_F(Queue, StatusPageSurvivesItsMakerKilledAtAnyPoint) {
    const char *points[] = {"before open", "before fstat", "before fallocate",
                            "after fallocate", "before mmap", "after mmap"};
    const std::string ours = getenv("XDG_RUNTIME_DIR");
    for (int point = 0; point < 6; ++point) {
        const std::string session = TempFolder();   // a fresh session each time
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        ResetRuntimeFolder();
        ASSERT_NE(RuntimeFolder(), nullptr);
        const pid_t child = fork();
        if (child == 0) {
            InstallKillPoint(point);
            HQUEUE hq;
            Open(&hq);
            _exit(0);
        }
        EXPECT_EQ(WaitChild(child), 128 + SIGKILL) << points[point];
        HQUEUE hq = 0;
        EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST) << points[point];
        QueueReader *r = OpenReader(16);
        ASSERT_NE(r, nullptr) << points[point];
        EXPECT_EQ(Write("after the kill"), NO_ERROR) << points[point];
        const auto got = ReadLines(r, 1);
        ASSERT_EQ(got.size(), 1u) << points[point];
        EXPECT_EQ(Text(got[0]), "after the kill");
        QueueReaderClose(r);
    }
    setenv("XDG_RUNTIME_DIR", ours.c_str(), 1);
    ResetRuntimeFolder();
}

// A status page of another layout, or a reader bit whose reader is gone,
// never blocks or misleads the writers.
TEST_F(Queue, StrangeStatusPagesAreRefusedOrRepaired) {
    const std::string ours = getenv("XDG_RUNTIME_DIR");
    const std::string session = TempFolder();
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    ResetRuntimeFolder();
    const std::string status = QueuePath() + ".status";
    {
        // Announced, but no ring: a reader killed as it announced itself.
        const uint64_t page[2] = {queue_layout::kStatusMagic, 5u << 1 | 1};
        std::ofstream(status, std::ios::binary).write(reinterpret_cast<const char *>(page), sizeof page);
    }
    HQUEUE hq = 0;
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_FALSE(QueueHasReader(kQueue));   // the bit was taken back
    QueueReader *r = OpenReader(16);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Write("fine"), NO_ERROR);
    QueueReaderClose(r);
    // Another program's file under the status page's name.
    const std::string session2 = TempFolder();
    setenv("XDG_RUNTIME_DIR", session2.c_str(), 1);
    ResetRuntimeFolder();
    std::ofstream(QueuePath() + ".status") << "not a status page";
    EXPECT_EQ(Open(&hq), ERROR_ACCESS_DENIED);
    QueueReaderError e;
    EXPECT_EQ(OpenReader(16, &e), nullptr);
    EXPECT_NE(std::string(e.reason).find("status page"), std::string::npos) << e.reason;
    setenv("XDG_RUNTIME_DIR", ours.c_str(), 1);
    ResetRuntimeFolder();
}

// A reader killed between giving a slot back and moving the head on leaves
// the head on a slot already read: the next reader steps past it, and shows
// the lines after it once. The ring is changed here through its published
// layout, as the killed reader would have left it.
TEST_F(Queue, ReaderKilledInsideItsStepIsRepaired) {
    using namespace queue_layout;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        QueueReader *r = OpenReader(16);
        char c = r ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    for (const char *line : {"a", "b", "c"}) ASSERT_EQ(Write(line), NO_ERROR);
    const int fd = open(QueuePath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const size_t bytes = RingBytes(16);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto *h = static_cast<RingHeader *>(m);
    // "a" read whole; "b" given back, but the head not yet moved past it.
    SlotAt(h, 0)->word.store(Word(0 + 16, kFree, 0));
    SlotAt(h, 1)->word.store(Word(1 + 16, kFree, 0));
    h->head.store(1);
    munmap(m, bytes);
    close(fd);
    kill(child, SIGKILL);
    ASSERT_EQ(WaitChild(child), 128 + SIGKILL);
    QueueReader *r = OpenReader(16);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(Write("d"), NO_ERROR);
    const auto got = ReadLines(r, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Text(got[0]), "c");
    EXPECT_EQ(Text(got[1]), "d");
    // Round the ring many times past the repaired slots.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Write("x"), NO_ERROR);
        ASSERT_EQ(ReadLines(r, 1).size(), 1u);
    }
    QueueReaderClose(r);
    close(ready[0]);
    close(ready[1]);
}
