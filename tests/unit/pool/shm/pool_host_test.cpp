// Who holds the pool: every process that used it, a keeper among them. The
// pool stays while any holder lives, whichever of them ends, and goes with
// the last one.
#include "platform/named_memory.h"
#include "pool/shm/pool_drop.h"
#include "pool/shm/pool_host.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace pooltest;
using namespace pool;

namespace {

class PoolHold : public FreshPoolTest {};

// A forked keeper: answers its PoolBecomeKeeper code through a pipe and waits.
struct Keeper {
    pid_t pid = -1;
    APIRET rc = 99;
    Keeper() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            APIRET r = PoolBecomeKeeper();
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

bool Holds(pid_t pid) {
    pid_t pids[64];
    const size_t n = PoolHolders(pids, 64);
    return std::find(pids, pids + std::min<size_t>(n, 64), pid) != pids + std::min<size_t>(n, 64);
}

}  // namespace

TEST_F(PoolHold, AKeeperIsOneHolderAmongOthersAndNoHoldersDeathCostsTheRestAnything) {
    ASSERT_EQ(Rexx("a = 'before'; s.0 = 1; s.1 = 'e'; return KvSave('a s.')"), "0");
    EXPECT_TRUE(Holds(getpid()));
    {
        Keeper keeper;
        ASSERT_EQ(keeper.rc, NO_ERROR);
        EXPECT_TRUE(Holds(keeper.pid));
        EXPECT_EQ(PoolKeeperPid(), keeper.pid);
        {
            Keeper second;
            EXPECT_EQ(second.rc, ERROR_BUSY);
        }
        // A visitor's save stays after the visitor ends.
        ProcessOutcome out = RunReginaScript(std::string(kPoolPrologue) + "b = 'visitor'; say KvSave('b')");
        EXPECT_EQ(out.out, "0\n") << out.err;
        // The keeper killed: this process still holds everything.
        keeper.Kill();
        NamedMemoryReclaim();
        EXPECT_EQ(Rexx("drop a b s.; r = KvLoad('a b s.'); return r a b s.1"), "0 before visitor e");
        EXPECT_EQ(PoolKeeperPid(), 0);
    }
    // A keeper that joins, then this process drops the package: the pool
    // stays with the keeper, and another process still finds it.
    {
        Keeper keeper;
        ASSERT_EQ(keeper.rc, NO_ERROR);
        DropPoolReferences();
        EXPECT_FALSE(Holds(getpid()));
        ProcessOutcome out = RunReginaScript(std::string(kPoolPrologue) + "r = KvLoad('a b'); say r a b");
        EXPECT_EQ(out.out, "0 before visitor\n") << out.err;
        // A clear empties it for everyone; the keeper holds the next pool.
        EXPECT_EQ(Rexx("return KvClearVars()"), "0");
        ASSERT_EQ(Rexx("c = copies('c', 9000); return KvSave('c')"), "0");
        DropPoolReferences();
        out = RunReginaScript(std::string(kPoolPrologue) + "r = KvLoad('c'); say r length(c)");
        EXPECT_EQ(out.out, "0 9000\n") << out.err;
        keeper.Kill();
    }
    // The last holder gone, the pool is gone.
    NamedMemoryReclaim();
    EXPECT_EQ(Rexx("return KvLoad('c')"), "2");
    // Without a pool a keeper makes an empty one.
    {
        Keeper keeper;
        ASSERT_EQ(keeper.rc, NO_ERROR);
        Segment seg(kScalarBase, 0);
        ASSERT_TRUE(seg);
        EXPECT_EQ(RootOf(seg.get())->magic, pool::kRootMagic);
        EXPECT_TRUE(ScalarRecords(seg.get()).empty());
    }
    DropPoolReferences();
    NamedMemoryReclaim();
    EXPECT_TRUE(SessionObjectsLeft().empty());
}
