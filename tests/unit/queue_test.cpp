// The queue service on its own: lookups, the element format, refusals.
#include "platform/names.h"
#include "platform/queue.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The doubled backslashes are C++ escapes, so the string itself is \QUEUES\PRINTF32. Path,
// announcement and open all start from this constant, which is how reader and writer meet.
const char kQueue[] = "\\QUEUES\\PRINTF32";

std::string QueuePath() {
    char path[512];
    EXPECT_TRUE(RuntimePath(kQueue, path, sizeof path));
    return path;
}

// A reader that binds the queue and reads only when asked.
struct Reader {
    // Negative means the reader has died, and the destructor then has nothing to withdraw or
    // close.
    int fd = -1;
    std::string path = QueuePath();
    bool announced;
    explicit Reader(bool announce = true) : announced(announce) {
        // bind fails with EADDRINUSE on any existing file, even the socket of a dead reader, so
        // the path is cleared first.
        unlink(path.c_str());
        // Datagrams keep their boundaries: one recv returns exactly one element.
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Announced only once bound, so a writer that acts on the announcement finds a socket to
        // connect to.
        if (announce) {
            EXPECT_TRUE(QueueAnnounceReader(kQueue));
        }
    }
    ~Reader() {
        if (fd >= 0) {
            if (announced) QueueWithdrawReader(kQueue);
            close(fd);
        }
        unlink(path.c_str());
    }
    // Closes the socket but leaves its file and its announcement, as a
    // reader that died does.
    void Die() {
        close(fd);
        fd = -1;
    }
    std::string Next() {
        char buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }
};

class Queue : public testing::Test {
protected:
    // Runs after a failed ASSERT too, so a failure set with SysFailNth does not reach the next
    // test.
    void TearDown() override { SysRestoreTable(); }
};

APIRET Open(HQUEUE *hq) {
    // Any non-zero start value will do: the check for 0 then proves that the open wrote the owner.
    PID owner = 77;
    APIRET rc = DosOpenQueue(&owner, hq, kQueue);
    if (rc == NO_ERROR) {
        EXPECT_EQ(owner, 0u);
    }
    return rc;
}

}  // namespace

TEST_F(Queue, NoReaderMeansNoQueue) {
    HQUEUE hq = 0;
    unlink(QueuePath().c_str());
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    // Not a socket.
    FILE *f = std::fopen(QueuePath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    unlink(QueuePath().c_str());
    // A stale socket refuses, also on the second try (then from memory).
    Reader stale;
    stale.Die();
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    // Counted after the first refusal; an unchanged count shows that the second one came without a
    // connect call.
    const long connects = SysCallCount(Sys::connect);
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(SysCallCount(Sys::connect), connects);
    PID owner;
    EXPECT_EQ(DosOpenQueue(&owner, &hq, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Queue, ElementIsOneDatagramInTheAgreedFormat) {
    Reader r;
    HQUEUE hq = 0;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    const char line[] = "hello";
    // sizeof counts the terminator, so 6 bytes of data follow the 9-byte header: number and
    // length, each 4 bytes with the lowest first, then one zero byte. 15 in all.
    ASSERT_EQ(DosWriteQueue(hq, 0x01020304, sizeof line, const_cast<char *>(line), 0), NO_ERROR);
    // A length that is negative in 32 bits stands for its magnitude: -6 travels unchanged as fa ff
    // ff ff, yet 6 bytes of data follow. The cast through uint32_t prevents sign extension where
    // ULONG is wider.
    ASSERT_EQ(DosWriteQueue(hq, 7, static_cast<ULONG>(static_cast<uint32_t>(-6)),
                            const_cast<char *>(line), 0),
              NO_ERROR);
    // The explicit 15 is needed because a string built from the literal alone would end at the
    // first zero byte.
    EXPECT_EQ(r.Next(), std::string("\x04\x03\x02\x01\x06\0\0\0\0hello\0", 15));
    EXPECT_EQ(r.Next(), std::string("\x07\0\0\0\xfa\xff\xff\xff\0hello\0", 15));
    // A large element goes whole.
    std::string big(20000, 'z');
    ASSERT_EQ(DosWriteQueue(hq, 1, big.size(), big.data(), 0), NO_ERROR);
    EXPECT_EQ(r.Next().size(), 9 + big.size());
    // Handles share one connection: a second open makes no new socket.
    const long sockets = SysCallCount(Sys::socket);
    HQUEUE second = 0;
    ASSERT_EQ(Open(&second), NO_ERROR);
    EXPECT_EQ(SysCallCount(Sys::socket), sockets);
    EXPECT_EQ(DosCloseQueue(second), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(DosWriteQueue(hq, 1, sizeof line, const_cast<char *>(line), 0),
              ERROR_QUE_INVALID_HANDLE);
}

// A reader that only binds the socket, as any program speaking the element
// format may, is found although it never announces itself.
TEST_F(Queue, ReaderThatDoesNotAnnounceItselfIsFoundSoon) {
    {
        Reader announced;   // leaves a status page that says "no reader" behind
    }
    Reader quiet(false);
    HQUEUE hq = 0;
    APIRET rc = ERROR_QUE_NAME_NOT_EXIST;
    // The first opens may still be refused, so it retries for about a second: 100 tries, 10 ms
    // apart.
    for (int i = 0; i < 100 && rc != NO_ERROR; ++i) {
        rc = Open(&hq);
        if (rc != NO_ERROR) usleep(10000);
    }
    ASSERT_EQ(rc, NO_ERROR);
    const char line[] = "quiet";
    ASSERT_EQ(DosWriteQueue(hq, 1, sizeof line, const_cast<char *>(line), 0), NO_ERROR);
    EXPECT_EQ(quiet.Next().substr(9), std::string("quiet\0", 6));
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
    // Later opens reuse the connection at once.
    ASSERT_EQ(Open(&hq), NO_ERROR);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST_F(Queue, RefusesBadWrites) {
    Reader r;
    HQUEUE hq = 0;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    char b[4] = "abc";
    EXPECT_EQ(DosWriteQueue(hq, 1, 0, b, 0), ERROR_INVALID_PARAMETER);
    // b holds only 4 bytes, so the size must be refused before any data is read.
    EXPECT_EQ(DosWriteQueue(hq, 1, kQueueMaxData + 1, b, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 16), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosWriteQueue(0, 1, 4, b, 0), ERROR_QUE_INVALID_HANDLE);
    DosCloseQueue(hq);
}

TEST_F(Queue, ReaderGoneAfterOpen) {
    // Held by pointer so that its destructor can run before the next reader binds; run later, it
    // would unlink the new reader's socket file.
    auto r = std::make_unique<Reader>();
    HQUEUE hq = 0;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    r->Die();
    char b[4] = "abc";
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), ERROR_QUE_NAME_NOT_EXIST);
    DosCloseQueue(hq);
    EXPECT_EQ(Open(&hq), ERROR_QUE_NAME_NOT_EXIST);
    // A new reader at the same path is found again.
    r.reset();
    Reader fresh;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), NO_ERROR);
    EXPECT_EQ(fresh.Next().size(), 13u);
    DosCloseQueue(hq);
}

TEST_F(Queue, FullQueueWaitsBoundedThenFailsAtOnceUntilDrained) {
    Reader r;
    HQUEUE hq = 0;
    ASSERT_EQ(Open(&hq), NO_ERROR);
    char b[4] = "abc";
    APIRET rc = NO_ERROR;
    // The cap ends the loop should the queue never fill.
    int sent = 0;
    while (sent < 100000 && (rc = DosWriteQueue(hq, 1, 4, b, 0)) == NO_ERROR) ++sent;
    EXPECT_EQ(rc, ERROR_QUE_NO_MEMORY);
    EXPECT_GT(sent, 0);
    // Stalled: the next write does not wait again.
    const time_t before = time(nullptr);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), ERROR_QUE_NO_MEMORY);
    // time() counts whole seconds, so even an immediate refusal can straddle a tick and show 1.
    EXPECT_LE(time(nullptr) - before, 1);
    // Each accepted write must come out whole: 9 header bytes plus 4 of data.
    for (int i = 0; i < sent; ++i) ASSERT_EQ(r.Next().size(), 13u);
    EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), NO_ERROR);
    EXPECT_EQ(r.Next().size(), 13u);
    DosCloseQueue(hq);
}

TEST_F(Queue, SystemRefusalsGiveCodes) {
    char b[4] = "abc";
    HQUEUE hq = 0;
    {
        Reader r;
        // Set after the reader exists, or its own socket call might take the failure. The failing
        // opens all precede the successful one, because a kept connection would need no new
        // socket.
        SysFailNth(Sys::socket, 1, EMFILE);
        EXPECT_EQ(Open(&hq), ERROR_TOO_MANY_OPEN_FILES);
        SysFailNth(Sys::connect, 1, EACCES);
        EXPECT_EQ(Open(&hq), ERROR_ACCESS_DENIED);
        SysFailNth(Sys::setsockopt, 1, ENOMEM);
        EXPECT_EQ(Open(&hq), ERROR_NOT_ENOUGH_MEMORY);
        SysFailNth(Sys::stat, 1, EACCES);
        EXPECT_EQ(Open(&hq), ERROR_ACCESS_DENIED);
        ASSERT_EQ(Open(&hq), NO_ERROR);
        SysFailNth(Sys::sendto, 1, EIO);
        EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), ERROR_QUE_WRITE_FAILED);
        // Reported like a full queue, but the very next write succeeds: one such failure must not
        // leave the queue marked as stalled.
        SysFailNth(Sys::sendto, 1, ENOBUFS);
        EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), ERROR_QUE_NO_MEMORY);
        EXPECT_EQ(DosWriteQueue(hq, 1, 4, b, 0), NO_ERROR);
        EXPECT_EQ(r.Next().size(), 13u);
        DosCloseQueue(hq);
    }
}
