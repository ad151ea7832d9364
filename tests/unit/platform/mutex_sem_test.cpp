// Named mutex semaphores: names, ownership, recursion, threads, processes,
// a dead owner, faults.
#include "platform/mutex_sem.h"
#include "platform/names.h"
#include "platform/syscalls.h"

#include "fault_case.h"
#include "session_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the mutex semaphore calls through one shared name, so a case must close each open it made
// or the next creation meets a duplicate. Rivals for ownership are threads where one process is
// enough and forked children where the handle itself must be fresh. Children report through their
// exit code, with a different number for each failing step, and pipes fix the order of events
// between them and the parent. System call failures are injected through the replaceable call
// table, and the fixture checks after each case that no session object remains.
const char kName[] = "\\SEM32\\KORVTEST";

class MutexSem : public testing::Test {
protected:
    void TearDown() override {
        // An ASSERT that fails leaves the test body early but still reaches this point, so an
        // injected fault is cleared here before it can spill into the next case.
        SysRestoreTable();
        // front() is evaluated only when the check fails, so it is not called on an empty list.
        EXPECT_TRUE(SessionObjectsLeft().empty()) << SessionObjectsLeft().front();
    }
};

TEST_F(MutexSem, CreateOpenRequestReleaseClose) {
    HMTX h = 0, h2 = 0;
    EXPECT_EQ(DosOpenMutexSem(kName, &h), ERROR_SEM_NOT_FOUND);
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 1), NO_ERROR);
    EXPECT_EQ(DosCreateMutexSem(kName, &h2, 0, 0), ERROR_DUPLICATE_NAME);
    // The name matches in lower case too, and the second open yields the same handle, which now
    // needs two closes.
    ASSERT_EQ(DosOpenMutexSem("\\sem32\\korvtest", &h2), NO_ERROR);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);   // recursive
    // Created owned, the count starts at 1 and the request makes it 2. Two releases bring it to 0,
    // so the third finds no owner.
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), ERROR_NOT_OWNER);
    // One close answers the creation and one the open. The second ends the semaphore, so the
    // handle turns invalid and the name can no longer be found.
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosOpenMutexSem(kName, &h), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosOpenMutexSem("\\OTHER\\X", &h), ERROR_INVALID_NAME);
}

TEST_F(MutexSem, KilledOwnerDoesNotBlockTheNextCaller) {
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 0), NO_ERROR);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        HMTX c = 0;
        // The child opens the name itself, because a handle taken over by fork is not valid in it.
        if (DosOpenMutexSem(kName, &c) != NO_ERROR) _exit(1);
        if (DosRequestMutexSem(c, SEM_INDEFINITE_WAIT) != NO_ERROR) _exit(2);
        char x = 1;
        // The byte is sent only once the child owns the semaphore, so the parent's poll with
        // timeout 0 must fail.
        if (write(ready[1], &x, 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_TIMEOUT);
    kill(pid, SIGKILL);
    // Reaping the child first makes certain the owner is dead before the next request.
    EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
    // The code reports the death, yet the caller does become the owner: the release below
    // succeeds, and the request after it is an ordinary one.
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    close(ready[0]);
    close(ready[1]);
}


TEST_F(MutexSem, ThreadsOfOneProcessSerialise) {
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 0), NO_ERROR);
    std::atomic<int> inside{0}, overlaps{0}, errors{0};
    // Deliberately not atomic: only the semaphore protects it, so a lost update would leave the
    // sum short of 4 * 2000 = 8000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            HMTX mine = 0;
            if (DosOpenMutexSem(kName, &mine) != NO_ERROR) ++errors;
            for (int i = 0; i < 2000; ++i) {
                if (DosRequestMutexSem(mine, SEM_INDEFINITE_WAIT) != NO_ERROR) ++errors;
                if (++inside != 1) ++overlaps;
                long v = counter;
                // Yielding between the read and the write back gives another thread the chance to
                // interfere if the lock fails to hold it out.
                if (i % 100 == 0) std::this_thread::yield();
                counter = v + 1;
                --inside;
                if (DosReleaseMutexSem(mine) != NO_ERROR) ++errors;
            }
            if (DosCloseMutexSem(mine) != NO_ERROR) ++errors;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(MutexSem, ProcessesSerialise) {
    // Shared by the children across fork and zero at the start: [0] is the running total, [1] the
    // number of processes inside the lock, [2] a flag set when two were inside together.
    auto *shared = static_cast<long *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 1), NO_ERROR);   // created owned: children wait
    std::vector<pid_t> kids;
    for (int k = 0; k < 3; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            HMTX c = 0;
            if (DosRequestMutexSem(h, 0) != ERROR_INVALID_HANDLE) _exit(9);   // no inherited handles
            if (DosOpenMutexSem(kName, &c) != NO_ERROR) _exit(1);
            for (int i = 0; i < 500; ++i) {
                if (DosRequestMutexSem(c, SEM_INDEFINITE_WAIT) != NO_ERROR) _exit(2);
                // The old value is tested, so anything but 0 means another process is already
                // inside.
                if (shared[1]++ != 0) shared[2] = 1;
                long v = shared[0];
                if (i % 50 == 0) sched_yield();
                shared[0] = v + 1;
                --shared[1];
                if (DosReleaseMutexSem(c) != NO_ERROR) _exit(3);
            }
            _exit(DosCloseMutexSem(c) == NO_ERROR ? 0 : 4);
        }
        kids.push_back(pid);
    }
    // Gives the children time to reach their request. A child that starts late leaves the total at
    // 0 as well, so slowness cannot fail the check.
    usleep(20000);
    EXPECT_EQ(shared[0], 0);   // nobody got past the owner
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    for (pid_t pid : kids) EXPECT_EQ(WaitChild(pid), 0);
    // Three children of 500 rounds each.
    EXPECT_EQ(shared[0], 1500);
    EXPECT_EQ(shared[2], 0);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    munmap(shared, 4096);
}

TEST_F(MutexSem, OwnershipRules) {
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 1), NO_ERROR);
    APIRET otherRequest = 0, otherRelease = 0, otherWait = 0, otherAfter = 0;
    // Ownership belongs to the thread, not the process: the same handle neither gets nor releases
    // the semaphore from here. Results are checked after the join.
    std::thread other([&] {
        otherRequest = DosRequestMutexSem(h, 0);
        otherWait = DosRequestMutexSem(h, 30);
        otherRelease = DosReleaseMutexSem(h);
    });
    other.join();
    EXPECT_EQ(otherRequest, ERROR_TIMEOUT);
    EXPECT_EQ(otherWait, ERROR_TIMEOUT);
    EXPECT_EQ(otherRelease, ERROR_NOT_OWNER);
    // A refused close does not use up the open, as the close that succeeds further down shows.
    EXPECT_EQ(DosCloseMutexSem(h), ERROR_SEM_BUSY);   // still owned here
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR);     // the owner counts up at once
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    std::thread after([&] {
        otherAfter = DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
        DosReleaseMutexSem(h);
    });
    after.join();
    EXPECT_EQ(otherAfter, NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosReleaseMutexSem(12345), ERROR_INVALID_HANDLE);
}

// The process lives on here; the end of the owning thread alone counts as the owner's death.
TEST_F(MutexSem, ThreadThatEndsOwningIsReportedOnce) {
    HMTX h = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 0), NO_ERROR);
    std::thread t([&] { EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR); });
    t.join();
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(MutexSem, PrivateSemaphore) {
    HMTX h = 0;
    // Without a name the semaphore is reached through its handle only.
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, 0), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(MutexSem, SemaphoreOutlivesItsCreatorWhileOthersHaveItOpen) {
    HMTX h = 0;
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        HMTX c = 0;
        char x = 0;
        if (DosCreateMutexSem(kName, &c, 0, 0) != NO_ERROR) _exit(1);
        // The child waits for the parent's open before closing, so its close is not the last one.
        if (write(done[1], &x, 1) != 1 || read(go[0], &x, 1) != 1) _exit(2);
        _exit(DosCloseMutexSem(c) == NO_ERROR ? 0 : 3);
    }
    char x = 0;
    ASSERT_EQ(read(done[0], &x, 1), 1);
    ASSERT_EQ(DosOpenMutexSem(kName, &h), NO_ERROR);
    ASSERT_EQ(write(go[1], &x, 1), 1);
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_FALSE(SessionObjectsLeft().empty());   // we still have it open
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST_F(MutexSem, FaultsGiveTheirCodesAndLeaveNothing) {
    const FaultCase cases[] = {
        {Sys::open, EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {Sys::ftruncate, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
        {Sys::fallocate, ENOSPC, ERROR_NOT_ENOUGH_MEMORY}, {Sys::mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {Sys::linkat, EACCES, ERROR_ACCESS_DENIED},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(SysName(c.call));
        HMTX h = 0;
        // Creation must turn each failed call into its own code and undo the steps already taken.
        SysFailNth(c.call, 1, c.err);
        EXPECT_EQ(DosCreateMutexSem(kName, &h, 0, 1), c.rc);
        SysRestoreTable();
        EXPECT_TRUE(SessionObjectsLeft().empty());
        // The same name is created again, which a leftover object would prevent.
        ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 1), NO_ERROR);   // nothing half made in the way
        EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
        EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    }
    HMTX h = 0, o = 0;
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 0), NO_ERROR);
    pid_t pid = fork();
    if (pid == 0) {
        // The fault is set in the child's own memory, so the parent needs no restore. The child
        // has to map the object anew, which is the call that fails.
        SysFailNth(Sys::mmap, 1, ENOMEM);
        APIRET rc = DosOpenMutexSem(kName, &o);
        _exit(rc == ERROR_NOT_ENOUGH_MEMORY ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST_F(MutexSem, ObjectOfAnotherLayoutIsRefused) {
    char path[512];
    ASSERT_TRUE(ShmObjectPath(kName, path, sizeof path));
    // The object is planted without the semaphore calls, so the folder has to be made here first
    // and released at the end.
    ASSERT_TRUE(EnsureShmFolder());
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> junk(4096, 'j');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
    close(fd);
    HMTX h = 0;
    EXPECT_EQ(DosOpenMutexSem(kName, &h), ERROR_ACCESS_DENIED);
    // Creation does not replace an object it cannot recognise; the name counts as taken, and the
    // test removes the file itself.
    EXPECT_EQ(DosCreateMutexSem(kName, &h, 0, 0), ERROR_DUPLICATE_NAME);
    unlink(path);
    ReleaseShmFolder();
}

}  // namespace
