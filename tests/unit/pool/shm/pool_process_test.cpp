// The pool across processes and threads: this test process creates the pool
// and keeps it alive while separate `regina` processes load, save and clear.
#include "platform/mutex_sem.h"
#include "platform/named_memory.h"
#include "platform/process_info.h"
#include "platform/names.h"
#include "platform/queue_reader.h"
#include "platform/services.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace pooltest;
using namespace pool;

namespace {


class PoolProcess : public FreshPoolTest {};

}  // namespace

TEST_F(PoolProcess, RoundTripsIntoAnotherProcess) {
    ASSERT_EQ(Rexx("all = xrange('00'x, 'ff'x); empty = ''; big = copies('0123456789', 100000);"
                   "do i = 1 to 100000; s.i = 'v' || i; end; s.0 = 100000;"
                   "call KvSave 'all empty big s.'; drop s.; s.0 = 2; s.1 = 'n1'; s.2 = 'n2';"
                   "t.0 = 1; t.1 = 'kept'; return KvSave('t. s.')"),
              "0");
    EXPECT_EQ(ReginaSays("r = KvLoad('all empty big s. t.');"
                     "say r (all == xrange('00'x, 'ff'x)) (empty == '') length(empty) "
                     "(big == copies('0123456789', 100000)) s.0 s.1 s.2 symbol('S.3') t.1"),
              "0 1 1 0 1 2 n1 n2 LIT kept");
    // And the pool is as it was for this process.
    EXPECT_EQ(Rexx("drop t.; r = KvLoad('t.'); return r t.1"), "0 kept");

    // A 100,000-element stem into another process.
    ASSERT_EQ(Rexx("do i = 1 to 100000; u.i = copies('u', i // 50) || i; end; u.0 = 100000; return KvSave('u.')"),
              "0");
    EXPECT_EQ(ReginaSays("r = KvLoad('u.'); ok = 1; do i = 1 to u.0; ok = ok & (u.i == copies('u', i // 50) || i); end;"
                     "say r u.0 ok"),
              "0 100000 1");
}

// Whatever a visiting process saves belongs to the pool's host and stays
// after the visitor ends; the host's own data stays whole.
TEST_F(PoolProcess, AVisitorsSavesOutliveTheVisitor) {
    ASSERT_EQ(Rexx("k1 = 'one'; k2 = 'two'; big = copies('b', 100000); st.0 = 3; st.1 = 'a'; st.2 = 'b'; st.3 = 'c';"
                   "return KvSave('k1 k2 big st.')"),
              "0");
    std::string many, names;
    for (int i = 1; i <= 20; ++i) {
        many += "l" + std::to_string(i) + " = copies('" + std::to_string(i % 10) + "', 5000);";
        names += " l" + std::to_string(i);
    }
    EXPECT_EQ(ReginaSays("k1 = 'visitor'; big = copies('B', 200000); st.0 = 2; st.1 = 'x'; st.2 = 'y'; n1 = 'new';"
                     "ns.0 = 1; ns.1 = 'ns1';" + many + "say KvSave('k1 big st. n1 ns." + names + "')"),
              "0");
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop k1 k2 big st. n1 ns. l20; r = KvLoad('k1 k2 big st. n1 ns. l20');"
                   "return r k1 k2 (big == copies('B', 200000)) st.0 st.1 st.2 symbol('ST.3') n1 ns.0 ns.1 length(l20)"),
              "0 visitor two 1 2 x y LIT new 1 ns1 5000");
    EXPECT_FALSE(HasLine(Lines(trace), "Get error for shared memory: 2"));
    // The host's later saves and a clear still reach every segment.
    EXPECT_EQ(Rexx("k = 'later'; z.0 = 1; z.1 = 'z'; w.0 = 1; w.1 = 'w'; call KvSave 'k z. w.';"
                   "drop k z. w.; r = KvLoad('k z. w.'); return r k z.1 w.1"),
              "0 later z w");
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_TRUE(SessionObjectsLeft().empty());
}

// The loads that found a shared stem's count but no default value: a
// visitor's count went into the last segment and its default value into a
// segment the visitor made, which ended with the visitor. With a pad of
// some length before it, the stem's two records fall into two segments;
// whatever the pad, the stem loads whole after the visitor.
TEST_F(PoolProcess, AStemSplitAcrossSegmentsByAVisitorLoadsWhole) {
    bool split = false;
    // Segment 000 has 13,896 bytes for records; a pad of about that much
    // leaves room for the count's 24 bytes and not for the stem's own value.
    for (int k = 0; k <= 12; ++k) {
        const int pad = 13896 - 20 - 24 - 8 * k;
        SCOPED_TRACE("pad of " + std::to_string(pad));
        DestroyPool();
        ASSERT_EQ(Rexx("pad = copies('p', " + std::to_string(pad) + "); return KvSave('pad')"), "0");
        EXPECT_EQ(ReginaSays("sh. = 'dflt'; sh.0 = 1; sh.1 = 'e1'; say KvSave('sh.')"), "0");
        EXPECT_EQ(Rexx("drop sh.; r = KvLoad('sh.'); return r sh.0 sh.1 sh.zz"), "0 1 e1 dflt");
        Segment first(kScalarBase, 0);
        PoolRecord *count = FindEntry(first.get(), "SH.0");
        PoolRecord *dflt = FindEntry(first.get(), "SH.");
        split |= count && !dflt;
    }
    EXPECT_TRUE(split) << "no pad split the stem's records";
}

// A process that mapped the segments of a pool since cleared (the session's
// table went with it) maps the new pool's segments by their names, not by
// where the old ones of the same names were.
TEST_F(PoolProcess, APoolMadeAgainIsMappedByNameAfterTheTableWent) {
    const std::string shorts = "names = ''; do i = 1 to 14; call value 'v'i, 'old'i; names = names 'v'i; end;";
    ASSERT_EQ(Rexx(shorts + "call KvSave names; drop v1 v14; r = KvLoad('v1 v14'); return r v1 v14"), "0 old1 old14");
    ASSERT_EQ(Rexx("return KvClearVars()"), "0");
    ASSERT_TRUE(SessionObjectsLeft().empty());
    // The new pool: a stem first, then a visitor's variables fill segments behind 000.
    ASSERT_EQ(Rexx("sh.0 = 1; sh.1 = 'e1'; first = 'f'; return KvSave('first sh.')"), "0");
    EXPECT_EQ(ReginaSays("do i = 1 to 14; call value 'w'i, 'new'i; call KvSave 'w'i; end; say 0"), "0");
    EXPECT_EQ(Rexx("drop w1 w14 sh.; r = KvLoad('w1 w14 sh.'); return r w1 w14 sh.1"), "0 new1 new14 e1");
}

// A segment that vanished (only a crash or an outside hand can do that) is
// cut out, and every segment behind it is found again, whatever its number.
TEST_F(PoolProcess, ChainRepairFindsSegmentsWithNumbersFarApart) {
    // Each too large for the segments before it: a in 001, b in 002, c in 003.
    ASSERT_EQ(Rexx("a = copies('a', 20000); b = copies('b', 40000); c = copies('c', 80000); return KvSave('a b c')"),
              "0");
    {
        // Each value has a segment of its own, in the order saved.
        std::vector<uint32_t> numbers;
        for (uint32_t n = 1; n < 40; ++n)
            if (Exists(kScalarBase, n)) numbers.push_back(n);
        ASSERT_EQ(numbers.size(), 3u);
        Segment b(kScalarBase, numbers[1]), c(kScalarBase, numbers[2]);
        ASSERT_TRUE(b);
        ASSERT_TRUE(c);
        ASSERT_EQ(NamedMemoryRename(c.get(), "\\SHAREMEM\\VARSMEM.040"), NO_ERROR);
        ASSERT_EQ(NamedMemoryDestroy(b.get()), NO_ERROR);
    }
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop a b c; r = KvLoad('a c'); return r length(a) length(c) KvLoad('b') symbol('B')"),
              "0 20000 80000 0 LIT");
    EXPECT_TRUE(HasLine(Lines(trace), "Get error for shared memory: 2"));
    EXPECT_EQ(Rexx("d = copies('d', 5000); call KvSave 'd'; drop c d; r = KvLoad('c d'); return r length(c) length(d)"),
              "0 80000 5000");
    EXPECT_FALSE(HasLine(Lines(trace), "Get error for shared memory: 2"));
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_TRUE(SessionObjectsLeft().empty());
}

TEST_F(PoolProcess, ClearFromAnotherProcessClearsForEveryone) {
    ASSERT_EQ(Rexx("a = 1; s.0 = 1; s.1 = 2; return KvSave('a s.')"), "0");
    EXPECT_EQ(ReginaSays("say KvClearVars()"), "0");
    EXPECT_FALSE(Exists(kScalarBase, 0));
    EXPECT_FALSE(Exists(kStemBase, 0));
    EXPECT_EQ(Rexx("return KvLoad('a')"), "2");
    EXPECT_EQ(Rexx("a = 7; call KvSave 'a'; drop a; r = KvLoad('a'); return r a"), "0 7");
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_TRUE(SessionObjectsLeft().empty());
}

TEST_F(PoolProcess, AHolderThatDiesDoesNotBlockTheNext) {
    ASSERT_EQ(Rexx("a = 1; return KvSave('a')"), "0");
    pid_t child = fork();
    if (child == 0) {
        PoolLock lock;
        _exit(LockPool(&lock) == NO_ERROR ? 0 : 1);   // ends holding the lock
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    TraceCapture trace;
    EXPECT_EQ(Rexx("b = 2; return KvSave('b')"), "0");
    EXPECT_TRUE(HasLine(Lines(trace), "Semaphore Request return = 105"));
    EXPECT_EQ(Rexx("drop a b; r = KvLoad('a b'); return r a b"), "0 1 2");
}

TEST_F(PoolProcess, TwoThreadsSavingSerialiseOnTheLock) {
    ASSERT_EQ(Rexx("return KvSave('')"), "0");
    PoolLock held;
    ASSERT_EQ(LockPool(&held), NO_ERROR);
    std::atomic<bool> done{false};
    std::string result;
    std::thread saver([&] {
        result = Rexx("a = 'from thread'; return KvSave('a')");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());   // waits in the lock
    UnlockPool(&held, true);
    saver.join();
    EXPECT_EQ(result, "0");

    // Two threads saving and loading at once, each its own stem.
    auto work = [](int t, std::string *out) {
        const std::string s = "t" + std::to_string(t) + ".";
        *out = Rexx("do n = 1 to 20; do i = 1 to 500; " + s + "i = n i; end; " + s + "0 = 500;"
                    "call KvSave '" + s + "'; drop " + s + "; call KvLoad '" + s + "';"
                    "if " + s + "500 \\== n 500 then return 'torn'; end; return 'ok'");
    };
    std::string r1, r2;
    std::thread a(work, 1, &r1), b(work, 2, &r2);
    a.join();
    b.join();
    EXPECT_EQ(r1, "ok");
    EXPECT_EQ(r2, "ok");
}

// A call takes no reference of its own: the pool's holders keep its
// segments, so while a regina process is inside KvLoad, and after it, the
// segment this process created counts 1. The regina process is held inside
// its call by a trace reader that stops reading once the load has begun,
// so that its next line waits for room.
TEST_F(PoolProcess, ACallTakesNoReferenceOfItsOwn) {
    const std::string setup = "do i = 1 to 40; interpret 'A' || i '= i'; end;";
    std::string list;
    for (int i = 1; i <= 40; ++i) list += " A" + std::to_string(i);
    ASSERT_EQ(Rexx(setup + "return KvSave('" + list + "')"), "0");
    PVOID seg = nullptr;
    ASSERT_EQ(DosGetNamedSharedMem(&seg, "\\SHAREMEM\\VARSMEM.000", PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosFreeMem(seg), NO_ERROR);   // our own get given back; the mapping stays
    EXPECT_EQ(NamedMemoryTotalRefs(seg), 1);

    // A queue of 16 lines, so that the reader's pause soon makes a full queue.
    QueueReaderOptions small;
    small.capacity = 16;
    QueueReader *reader = QueueReaderOpen("\\QUEUES\\PRINTF32", small, nullptr);
    ASSERT_NE(reader, nullptr);

    StartedProcess child = StartReginaScript(std::string(kPoolPrologue) + "say KvLoad('" + list + "')\n");
    // Read until the first variable has been set: the chain is attached then.
    QueueRecord rec;
    bool loading = false;
    while (!loading) {
        ASSERT_EQ(QueueReaderNext(reader, &rec, 5000), 1) << "no trace line from the regina process";
        loading = std::string(rec.data, rec.size).find("A1 = |1|") != std::string::npos;
    }
    // Its later lines now fill the queue; it waits inside KvLoad, attached.
    EXPECT_EQ(NamedMemoryTotalRefs(seg), 1);
    ProcessOutcome out;
    for (;;) {
        while (QueueReaderNext(reader, &rec, 0) == 1) {
        }
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            break;
        }
        usleep(1000);
    }
    EXPECT_EQ(out.exitCode, 0);
    QueueReaderClose(reader);
    EXPECT_EQ(NamedMemoryTotalRefs(seg), 1);
}

namespace {

// A child of this process that takes the pool lock (shared or alone), says
// so through a pipe, and holds it until it is killed.
struct LockHolder {
    pid_t pid = -1;
    explicit LockHolder(bool shared) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            PoolLock lock;
            if (LockPool(&lock, shared) != NO_ERROR || lock.exclusive == shared) _exit(1);
            (void)!write(ready[1], "x", 1);
            for (;;) pause();
        }
        char c;
        if (read(ready[0], &c, 1) != 1) pid = -1;
        close(ready[0]);
        close(ready[1]);
    }
    void Kill() {
        kill(pid, SIGKILL);
        WaitChild(pid);
    }
};

// Waits (without a limit that a slow machine could reach) until this
// process's thread owns the pool lock: a save that waits for readers does.
bool WaitUntilOwnedHere() {
    HMTX lock = 0;
    if (DosOpenMutexSem(kLockName, &lock) != NO_ERROR) return false;
    PID owner = 0;
    for (int i = 0; i < 600000 && owner != CurrentProcessId(); ++i) {
        DosQueryMutexSem(lock, &owner, nullptr, nullptr);
        if (owner != CurrentProcessId()) usleep(100);
    }
    DosCloseMutexSem(lock);
    return owner == CurrentProcessId();
}

// True once a thread of process pid (or the one thread tid of this process)
// sleeps in a futex: a load that waits for the lock does. Waits without a
// limit that a slow machine could reach.
bool WaitUntilAsleepOnALock(pid_t pid, pid_t tid = 0) {
    for (int i = 0; i < 600000; ++i) {
        std::vector<std::string> files;
        if (tid) {
            files.push_back("/proc/self/task/" + std::to_string(tid) + "/wchan");
        } else if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.push_back("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/wchan");
            closedir(d);
        }
        for (const std::string &f : files) {
            char wchan[64] = "";
            if (FILE *in = std::fopen(f.c_str(), "r")) {
                if (!std::fgets(wchan, sizeof wchan, in)) wchan[0] = '\0';
                std::fclose(in);
            }
            if (std::strstr(wchan, "futex")) return true;
            // A kernel that hides wait channels says "0": a thread asleep then.
            if (std::strcmp(wchan, "0") == 0) {
                const std::string stat = f.substr(0, f.size() - 5) + "stat";
                char line[512] = "";
                if (FILE *in = std::fopen(stat.c_str(), "r")) {
                    if (!std::fgets(line, sizeof line, in)) line[0] = '\0';
                    std::fclose(in);
                }
                const char *close = std::strrchr(line, ')');
                if (close && close[1] == ' ' && close[2] == 'S') return true;
            }
        }
        usleep(100);
    }
    return false;
}

}  // namespace

// Loads of different processes run side by side: a reader holds the lock
// shared and another process's load still answers. A save waits only for
// the readers inside, and a reader killed while it waits is not waited for.
TEST_F(PoolProcess, LoadsSideBySideAndASaveOutlivesAKilledReader) {
    ASSERT_EQ(Rexx("a = 1; s.0 = 2; s.1 = 'x'; s.2 = 'y'; return KvSave('a s.')"), "0");
    LockHolder reader(true);
    ASSERT_GT(reader.pid, 0);
    EXPECT_EQ(ReginaSays("drop a s.; r = KvLoad('a s.'); say r a s.0 s.2"), "0 1 2 y");
    EXPECT_EQ(ReginaSays("say KvDispVars()"), "0");

    std::string saved;
    std::thread saver([&] { saved = Rexx("a = 2; s.0 = 1; s.1 = 'z'; return KvSave('a s.')"); });
    ASSERT_TRUE(WaitUntilOwnedHere());   // it has the lock and waits for the reader
    reader.Kill();
    saver.join();
    EXPECT_EQ(saved, "0");
    EXPECT_EQ(ReginaSays("drop a s.; r = KvLoad('a s.'); say r a s.0 s.1"), "0 2 1 z");
}

// A save killed while loads wait for it: one of them takes the lock over
// (the dead owner's journal put right first) and every load answers.
TEST_F(PoolProcess, LoadsOutliveASaverKilledWhileTheyWait) {
    ASSERT_EQ(Rexx("a = 1; return KvSave('a')"), "0");
    LockHolder writer(false);
    ASSERT_GT(writer.pid, 0);
    std::vector<StartedProcess> loads;
    for (int i = 0; i < 3; ++i)
        loads.push_back(StartReginaScript(std::string(kPoolPrologue) + "drop a; r = KvLoad('a'); say r a\n"));
    std::string loaded;
    std::atomic<pid_t> hereTid{0};
    std::thread here([&] {
        hereTid = gettid();
        loaded = Rexx("drop a; r = KvLoad('a'); return r a");
    });
    // Every load waits for the lock before its owner is killed.
    for (const StartedProcess &p : loads) EXPECT_TRUE(WaitUntilAsleepOnALock(p.pid)) << p.pid;
    while (!hereTid) usleep(100);
    EXPECT_TRUE(WaitUntilAsleepOnALock(0, hereTid));
    writer.Kill();
    here.join();
    EXPECT_EQ(loaded, "0 1");
    for (StartedProcess &p : loads) {
        const ProcessOutcome o = WaitProcess(p, 60);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "0 1\n");
    }
    EXPECT_EQ(Rexx("a = 3; r = KvSave('a'); drop a; call KvLoad 'a'; return r a"), "0 3");
}

// ---- Segments where each process's kernel puts them -------------------------

namespace {

struct Range {
    uintptr_t start;
    size_t length;
};

void CollectName(const char *rest, void *, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(rest); }

// Where this process maps every segment of both chains (mapping it when it
// has not yet).
std::vector<Range> PoolRanges() {
    std::vector<Range> out;
    for (const std::string base : {"\\SHAREMEM\\VARSMEM.", "\\SHAREMEM\\STEMMEM."}) {
        std::vector<std::string> rests;
        NamedMemoryList(base.c_str(), CollectName, &rests);
        for (const std::string &rest : rests) {
            PVOID p = nullptr;
            if (NamedMemoryMap(&p, (base + rest).c_str()) != NO_ERROR) continue;
            const size_t length = (static_cast<POOLSEG *>(p)->size + 4095) / 4096 * 4096;
            out.push_back({reinterpret_cast<uintptr_t>(p), length});
        }
    }
    return out;
}

}  // namespace

// Run by the test below in a process of its own: it first takes for itself
// every address at which the first process maps a segment of the pool, so
// that each of its own mappings lies elsewhere, then loads what the first
// one saved.
TEST(PoolAddressesHelper, Run) {
    const char *taken = getenv("KV_POOL_TAKEN");
    if (!taken) GTEST_SKIP() << "runs only as a helper process";
    setenv("XDG_RUNTIME_DIR", getenv("KV_HELPER_SESSION"), 1);
    std::vector<Range> ranges;
    for (const char *p = taken; *p;) {
        char *end = nullptr;
        const uintptr_t start = std::strtoull(p, &end, 16);
        const size_t length = std::strtoull(end + 1, &end, 16);
        ranges.push_back({start, length});
        p = *end ? end + 1 : end;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const Range &r : ranges) {
        void *got = mmap(reinterpret_cast<void *>(r.start), r.length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(got, reinterpret_cast<void *>(r.start));
    }
    std::printf("@%s\n", Rexx("r = KvLoad('a big s.'); if r \\= 0 then return r; ok = 1; do i = 1 to s.0; ok = ok & (s.i == 'e' || i); end;"
                              "return r a length(big) s.0 ok")
                             .c_str());
    const std::vector<Range> mine = PoolRanges();
    size_t clashes = 0;
    for (const Range &m : mine)
        for (const Range &r : ranges)
            if (m.start >= r.start && m.start < r.start + r.length) ++clashes;
    std::printf("@%zu segments, %zu at the first process's addresses\n", mine.size(), clashes);
    // And a save from here is found there.
    std::printf("@%s\n", Rexx("b = 'from the second'; return KvSave('b')").c_str());
}

TEST_F(PoolProcess, SegmentsMappedAtOtherAddressesHoldTheSameValues) {
    // Several scalar segments (one of its own for the large value) and a stem's.
    ASSERT_EQ(Rexx("a = 'first'; big = copies('x', 70000); do i = 1 to 3000; s.i = 'e' || i; end; s.0 = 3000;"
                   "do i = 1 to 2000; call value 'n' || i, i; call KvSave 'n' || i; end; return KvSave('a big s.')"),
              "0");
    const std::vector<Range> ranges = PoolRanges();
    ASSERT_GE(ranges.size(), 3u);
    std::string taken;
    for (const Range &r : ranges) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%lx:%zx", taken.empty() ? "" : ",", static_cast<unsigned long>(r.start),
                      r.length);
        taken += buf;
    }
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("KV_POOL_TAKEN", taken.c_str(), 1);
        setenv("KV_HELPER_SESSION", getenv("XDG_RUNTIME_DIR"), 1);
        execl(exe, exe, "--gtest_filter=PoolAddressesHelper.Run", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    std::vector<std::string> lines;
    char buf[512];
    while (fgets(buf, sizeof buf, out))
        if (buf[0] == '@') lines.emplace_back(buf + 1, std::strcspn(buf + 1, "\n"));
        else std::fputs(buf, stderr);   // the helper's own failures
    fclose(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0 first 70000 3000 1");
    EXPECT_EQ(lines[1], std::to_string(ranges.size()) + " segments, 0 at the first process's addresses");
    EXPECT_EQ(lines[2], "0");
    EXPECT_EQ(Rexx("r = KvLoad('b'); return r b"), "0 from the second");
}
