// Named mutex semaphores: names, ownership, recursion, threads, processes,
// a dead owner, faults.
#include "platform/mutex_sem.h"
#include "platform/names.h"
#include "platform/syscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kName[] = "\\SEM32\\KORVTEST";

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

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, as a shell does, so SIGKILL reads as
    // 137 and cannot be mistaken for one of the small exit codes used here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MutexSem : public testing::Test {
protected:
    void TearDown() override {
        SysRestoreTable();
        // A test must close all it opened, or its shared memory object would still be listed here.
        // The message is built on failure alone, so front() is not called on an empty list.
        EXPECT_TRUE(LeftObjects().empty()) << LeftObjects().front();
    }
};

TEST_F(MutexSem, CreateOpenRequestReleaseClose) {
    HMTX h = 0, h2 = 0;
    EXPECT_EQ(DosOpenMutexSem(kName, &h), ERROR_SEM_NOT_FOUND);
    // The last argument of 1 creates the semaphore already owned. With the request below that
    // makes two levels of ownership, so two releases succeed and the third finds no owner.
    ASSERT_EQ(DosCreateMutexSem(kName, &h, 0, 1), NO_ERROR);
    EXPECT_EQ(DosCreateMutexSem(kName, &h2, 0, 0), ERROR_DUPLICATE_NAME);
    ASSERT_EQ(DosOpenMutexSem("\\sem32\\korvtest", &h2), NO_ERROR);
    // Names are compared without regard to case, and a second open in the same process gives the
    // same handle. It does add a reference, so the handle takes two closes before it becomes
    // invalid.
    EXPECT_EQ(h2, h);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);   // recursive
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), ERROR_NOT_OWNER);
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
        // The child reports each failed step by its own exit code and leaves through _exit, so it
        // never returns into the test framework it was forked from.
        if (DosOpenMutexSem(kName, &c) != NO_ERROR) _exit(1);
        if (DosRequestMutexSem(c, SEM_INDEFINITE_WAIT) != NO_ERROR) _exit(2);
        char x = 1;
        // The byte tells the parent that the child owns the semaphore now. Without it the parent
        // could ask too early and find it free.
        if (write(ready[1], &x, 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    // A wait of 0 returns at once, and the timeout confirms that the child really holds the
    // semaphore.
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_TIMEOUT);
    kill(pid, SIGKILL);
    // Collecting the child first makes sure that the owner has ended before the semaphore is
    // requested again.
    EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);
    // ERROR_SEM_OWNER_DIED still hands over ownership, so it must be followed by a release. It is
    // reported once: the request after that release gives plain NO_ERROR.
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
