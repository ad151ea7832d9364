// The pool's release when the package is dropped: all of it in the process
// that created the pool, only its own references elsewhere.
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_drop.h"
#include "platform/syscalls.h"
#include "pool_test_util.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace pooltest;
using namespace pool;

TEST(PoolDrop, CreatorDestroysThePool) {
    DestroyPool();
    DropPoolReferences();   // no pool: nothing to do
    ASSERT_EQ(Rexx("a = 1; s.0 = 1; s.1 = 2; return KvSave('a s.')"), "0");
    DropPoolReferences();
    EXPECT_FALSE(Exists(kScalarBase, 0));
    EXPECT_FALSE(Exists(kStemBase, 0));
    EXPECT_EQ(Rexx("return KvLoad('a')"), "2");
    EXPECT_TRUE(SessionObjectsLeft().empty());
}

TEST(PoolDrop, AnotherProcessLeavesThePoolToItsCreator) {
    DestroyPool();
    ASSERT_EQ(Rexx("a = 1; s.0 = 1; s.1 = 2; return KvSave('a s.')"), "0");
    pid_t child = fork();
    if (child == 0) {
        DropPoolReferences();   // holds no reference of its parent
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Rexx("drop a s.; r = KvLoad('a s.'); return r a s.1"), "0 1 2");
    DestroyPool();
}

TEST(PoolDrop, LockThatCannotBeHadSkipsTheRelease) {
    DestroyPool();
    ASSERT_EQ(Rexx("a = 1; return KvSave('a')"), "0");
    TraceCapture trace;
    ClosePoolLock();   // as in a process that has not opened the lock yet
    SysFailNth(Sys::open, 1, EACCES);   // the lock's object cannot be opened
    DropPoolReferences();
    SysRestoreTable();
    auto lines = Lines(trace);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("Pool not released", 0) == 0; }));
    EXPECT_TRUE(Exists(kScalarBase, 0));
    DestroyPool();
}
