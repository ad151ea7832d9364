// The pool's host: a keeper process takes the pool over, stays the host
// across clears, and takes the pool with it when it ends.
#include "platform/named_memory.h"
#include "pool/shm/pool_host.h"
#include "pool_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace pooltest;
using namespace pool;

namespace {

const char *kPrologue =
    "call RxFuncAdd 'KvSave', 'Korvane', 'KvSave';"
    "call RxFuncAdd 'KvLoad', 'Korvane', 'KvLoad';\n";

class PoolHost : public ::testing::Test {
protected:
    void SetUp() override { DestroyPool(); }
    void TearDown() override { DestroyPool(); }
};

// A forked keeper: answers its PoolBecomeHost code through a pipe and waits.
struct Keeper {
    pid_t pid = -1;
    APIRET rc = 99;
    Keeper() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            APIRET r = PoolBecomeHost();
            (void)!write(fds[1], &r, sizeof r);
            for (;;) pause();
        }
        close(fds[1]);
        EXPECT_EQ(read(fds[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
        close(fds[0]);
    }
    void Kill() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        WaitChild(pid);
        pid = -1;
    }
    ~Keeper() { Kill(); }
};

}  // namespace

TEST_F(PoolHost, AKeeperHostsThePoolAcrossClearsAndTakesItAlongWhenItEnds) {
    ASSERT_EQ(Rexx("a = 'before'; s.0 = 1; s.1 = 'e'; return KvSave('a s.')"), "0");
    EXPECT_EQ(PoolHostPid(), getpid());
    {
        Keeper keeper;
        ASSERT_EQ(keeper.rc, NO_ERROR);
        EXPECT_EQ(PoolHostPid(), keeper.pid);
        EXPECT_EQ(PoolKeeperPid(), keeper.pid);
        // Every segment was taken over: this process holds no creation reference.
        Segment stem(kStemBase, 0);
        EXPECT_EQ(NamedMemoryCreatorPid(stem.get()), keeper.pid);
        {
            Keeper second;
            EXPECT_EQ(second.rc, ERROR_BUSY);
        }
        // A visitor's save stays with the keeper.
        ProcessOutcome out = RunReginaScript(std::string(kPrologue) + "b = 'visitor'; say KvSave('b')");
        EXPECT_EQ(out.out, "0\n") << out.err;
        EXPECT_EQ(Rexx("drop a b s.; r = KvLoad('a b s.'); return r a b s.1"), "0 before visitor e");
        // A clear from here empties the pool; the next pool is the keeper's again.
        EXPECT_EQ(Rexx("return KvClearVars()"), "0");
        EXPECT_EQ(PoolHostPid(), 0);
        ASSERT_EQ(Rexx("c = copies('c', 9000); return KvSave('c')"), "0");
        EXPECT_EQ(PoolHostPid(), keeper.pid);
        Segment large(kScalarBase, 1);
        EXPECT_EQ(NamedMemoryCreatorPid(large.get()), keeper.pid);
        keeper.Kill();
    }
    // The pool went with its host.
    NamedMemoryReclaim();
    EXPECT_EQ(Rexx("return KvLoad('c')"), "2");
    EXPECT_EQ(PoolKeeperPid(), 0);
    // Without a pool a keeper makes an empty one.
    {
        Keeper keeper;
        ASSERT_EQ(keeper.rc, NO_ERROR);
        Segment seg(kScalarBase, 0);
        ASSERT_TRUE(seg);
        EXPECT_TRUE(EntryIsFree(seg->firstEntry));
        EXPECT_EQ(PoolHostPid(), keeper.pid);
    }
    NamedMemoryReclaim();
    EXPECT_TRUE(SessionObjectsLeft().empty());
}
