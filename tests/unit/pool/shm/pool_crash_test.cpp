// Every pool call is atomic with respect to a kill. A visiting process runs
// one pool function and is killed at its Nth interpreter request (before
// or after the interpreter wrote the blocks) or at its Nth system call, for
// N = 1, 2, ... until the call ends unkilled. After each kill a fresh
// `regina` process reads the whole pool: every variable and stem holds its
// old or its new whole value, nothing else changed, and a later save, load
// and clear work. Once all processes have ended nothing is left in /dev/shm.
#include "platform/syscalls.h"
#include "pool/shm/pool_drop.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace pooltest;
using namespace pool;

namespace {

// The host's data: S. in STEMMEM.000 with T. behind it, L beyond what an
// entry is saved in place with.
const char *kInitial =
    "s. = 'sdef'; s.0 = 3; s.1 = 's1'; s.2 = 's2'; s.3 = 's3'; t.0 = 2; t.1 = 't1'; t.2 = 't2';"
    "a = 'old-a'; b = 'old-b'; l = copies('o', 20000); return KvSave('s. t. a b l')";

// One line with every variable and stem the tests touch, '|' between them.
const char *kDescribe =
    "out = '';"
    "names = 'A B L B2'; do w = 1 to words(names); n = word(names, w); drop (n); r = KvLoad(n);"
    "  if symbol(n) == 'VAR' then out = out || n'='left(value(n), 8) || length(value(n)) || '|';"
    "  else out = out || n'=-|'; end;"
    "stems = 'S T N'; do w = 1 to words(stems); n = word(stems, w); interpret 'drop' n'.'; r = KvLoad(n'.'); c = n'.0';"
    "  if symbol(c) \\== 'VAR' then do; out = out || n'.=-|'; iterate; end;"
    "  d = n'.'value(c)':'; do i = 1 to value(c); d = d || value(n'.'i)','; end;"
    "  out = out || d || value(n'.ZZZ') || '|'; end;"
    "say out";


std::vector<std::string> Items(const std::string &line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string item; std::getline(in, item, '|');) out.push_back(item);
    return out;
}

// What kills the visitor: its Nth interpreter request (before it goes to the
// interpreter, or once the interpreter has written the blocks), or its Nth
// system call; 0 = nothing.
void ArmKill(Sys at, long n) {
    if (n > 0) SysKillAt(at, n);
}

struct PoolCallCase {
    const char *what;
    std::function<void()> run;   // in the visitor
};

void Script(const char *source) { Rexx(source); }

class PoolCrash : public FreshPoolTest {
protected:

    void Reset() {
        DestroyPool();
        ASSERT_EQ(Rexx(kInitial), "0");
    }

    // Runs the call in a forked visitor, killed at point n; true when killed.
    bool RunKilled(const PoolCallCase &c, Sys where, long n) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            ArmKill(where, n);
            c.run();
            _exit(0);
        }
        return WaitChild(pid) == 128 + SIGKILL;
    }
};

}  // namespace

TEST_F(PoolCrash, AKilledCallLeavesEveryValueOldOrNew) {
    const PoolCallCase cases[] = {
        {"save of scalars", [] { Script("a = 'new-a'; l = copies('n', 30000); b2 = 'fresh'; return KvSave('a l b2')"); }},
        {"save of a stem again, the first of two",
         [] { Script("s. = 'ndef'; s.0 = 4; s.1 = 'n1'; s.2 = 'n2'; s.3 = 'n3'; s.4 = 'n4'; return KvSave('s.')"); }},
        {"save of a new stem and of the last one again",
         [] { Script("n.0 = 2; n.1 = 'p'; n.2 = 'q'; t.0 = 1; t.1 = 't-new'; return KvSave('n. t.')"); }},
        // Its first 1,024 elements are short, so its segment is made again
        // at its size once the longer ones come.
        {"save of a new stem that outgrows its first segment",
         [] { Script("do i = 1 to 1100; n.i = copies('m', 1 + (i > 1024) * 999); end; n.0 = 1100; return KvSave('n.')"); }},
        {"load", [] { Script("return KvLoad('a l s. t.')"); }},
        // One word: copied out, the lock let go, then the variables set.
        {"load of one stem", [] { Script("return KvLoad('s.')"); }},
        {"display", [] { Script("return KvDispVars()"); }},
        {"clear", [] { Script("return KvClearVars()"); }},
        {"drop", [] { DropPoolReferences(); }},
    };
    struct Where {
        Sys at;
        const char *name;
    } wheres[] = {{Sys::rexx_request, "interpreter request"},
                  {Sys::rexx_answer, "interpreter answer"},
                  {Sys::count, "system call"}};

    // The pool lock stays open here, so the visitors find it made: a kill
    // inside the lock's own creation is the lock's test, not the pool's.
    HMTX lock = 0;
    if (DosOpenMutexSem(kLockName, &lock) != NO_ERROR) {
        ASSERT_EQ(DosCreateMutexSem(kLockName, &lock, 0, 0), NO_ERROR);
    }
    for (const PoolCallCase &c : cases) {
        Reset();
        const std::vector<std::string> before = Items(ReginaSays(kDescribe));
        ASSERT_EQ(before.size(), 7u) << c.what;
        // The state the call leaves when nothing kills it.
        ASSERT_FALSE(RunKilled(c, Sys::count, 0)) << c.what;
        const std::vector<std::string> after = Items(ReginaSays(kDescribe));
        ASSERT_EQ(after.size(), 7u) << c.what;

        for (const Where &w : wheres) {
            long kills = 0;
            for (long n = 1;; ++n) {
                SCOPED_TRACE(std::string(c.what) + ", killed at " + w.name + " " + std::to_string(n));
                Reset();
                const bool killed = RunKilled(c, w.at, n);
                const std::vector<std::string> now = Items(ReginaSays(kDescribe));
                ASSERT_EQ(now.size(), 7u);
                for (size_t i = 0; i < now.size(); ++i)
                    EXPECT_TRUE(now[i] == before[i] || now[i] == after[i])
                        << "now " << now[i] << ", before " << before[i] << ", after " << after[i];
                EXPECT_EQ(ReginaSays("q = 'later'; r1 = KvSave('q'); drop q; r2 = KvLoad('q'); say r1 r2 q"),
                          "0 0 later");
                if (HasFailure()) {
                    DosCloseMutexSem(lock);
                    return;
                }
                if (!killed) break;
                ++kills;
            }
            // Every call makes system calls; not every one asks the interpreter.
            if (w.at == Sys::count) {
                EXPECT_GT(kills, 0) << c.what;
            }
            std::printf("%-45s killed at %3ld %s points\n", c.what, kills, w.name);
        }
    }
    DosCloseMutexSem(lock);
    DestroyPool();
    const std::vector<std::string> left = SessionObjectsLeft();
    for (const std::string &name : left) ADD_FAILURE() << "left in /dev/shm: " << name;
}

// A save of many new names grows the index and the scalar chain as it goes:
// killed at each system call, the names saved before the kill are whole,
// the rest absent, and the pool's older names still found.
TEST_F(PoolCrash, AKilledSaveThatGrowsTheIndexLosesNothing) {
    const PoolCallCase grow{"save of 400 new names", [] {
                                Script("do i = 1 to 400; call value 'G' || i, copies('g', i); end;"
                                       "names = ''; do i = 1 to 400; names = names 'G' || i; end; return KvSave(names)");
                            }};
    const char *check =
        "seen = 0; gap = 0; do i = 1 to 400; n = 'G' || i; drop (n); r = KvLoad(n);"
        "  if symbol(n) == 'VAR' then do; if value(n) \\== copies('g', i) | gap then exit 1; seen = seen + 1; end;"
        "  else gap = 1; end; drop a l; r = KvLoad('a l'); say seen a length(l)";
    HMTX lock = 0;
    if (DosOpenMutexSem(kLockName, &lock) != NO_ERROR) {
        ASSERT_EQ(DosCreateMutexSem(kLockName, &lock, 0, 0), NO_ERROR);
    }
    long kills = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("killed at system call " + std::to_string(n));
        Reset();
        const bool killed = RunKilled(grow, Sys::count, n);
        const std::string seen = ReginaSays(check);
        const size_t blank = seen.find(' ');
        ASSERT_NE(blank, std::string::npos) << seen;
        EXPECT_EQ(seen.substr(blank), " old-a 20000");
        if (!killed) {
            EXPECT_EQ(seen.substr(0, blank), "400");
            break;
        }
        ++kills;
        if (HasFailure()) break;
    }
    EXPECT_GT(kills, 0);
    std::printf("save of 400 new names killed at %ld system call points\n", kills);
    DosCloseMutexSem(lock);
    DestroyPool();
    for (const std::string &name : SessionObjectsLeft()) ADD_FAILURE() << "left in /dev/shm: " << name;
}
