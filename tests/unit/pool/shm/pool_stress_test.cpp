// Many processes, each with several interpreter threads, saving and loading
// their own and shared variables at once. Regina scripts have no threads, so
// the workers are this test program started again in the same session, each
// running its threads through RexxStart.
#include "platform/named_memory.h"
#include "pool_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace pooltest;

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kSeconds = 8;

// One thread's loop: every value it loads must be one some save stored
// whole. A variable may be gone (its segment belonged to a worker that has
// ended), never torn.
std::string WorkerScript(int process, int thread) {
    const std::string own = "O" + std::to_string(process) + "T" + std::to_string(thread);
    return "own = '" + own + "'; stop = time('E') + " + std::to_string(kSeconds) + "; n = 0; lost = 0;"
           "do while time('E') < stop;"
           "  n = n + 1; tag = " + std::to_string(process * 100 + thread) + " * 100000 + n;"
           "  call value own, copies(tag || ':', 1 + n // 60);"
           "  shared = copies(tag || ';', 1 + n // 90);"
           "  drop sh.; do i = 1 to 1 + n // 40; sh.i = tag; end; sh.0 = 1 + n // 40;"
           "  r = KvSave(own 'shared sh.'); if r \\== 0 then return 'save' r;"
           "  call value own, 'unset'; drop shared sh.;"
           "  r = KvLoad(own 'shared sh.'); if r \\== 0 then return 'load' r;"
           "  v = value(own);"
           "  if v == 'unset' then do; lost = lost + 1; iterate; end;"
           "  if v \\== copies(tag || ':', 1 + n // 60) then return 'own torn' n v;"
           "  if symbol('SHARED') == 'VAR' then do;"
           "    p = pos(';', shared); if p = 0 then return 'shared torn' shared;"
           "    w = left(shared, p - 1);"
           "    if shared \\== copies(w || ';', length(shared) % (length(w) + 1)) then return 'shared torn';"
           "  end;"
           "  if symbol('SH.1') == 'VAR' then do i = 1 to sh.0;"
           "    if sh.i \\== sh.1 then return 'stem torn' i sh.i sh.1;"
           "  end;"
           "end; return 'ok' n lost";
}

}  // namespace

// Runs only when started by the test below.
TEST(PoolStress, Worker) {
    const char *session = std::getenv("KV_STRESS_SESSION");
    const char *id = std::getenv("KV_STRESS_ID");
    if (!session || !id) GTEST_SKIP() << "started by PoolStress.ProcessesAndThreads";
    setenv("XDG_RUNTIME_DIR", session, 1);
    ResetRuntimeFolder();
    const int process = std::atoi(id);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { results[t] = Rexx(WorkerScript(process, t)); });
    for (auto &t : threads) t.join();
    for (const auto &r : results) {
        EXPECT_EQ(r.substr(0, 2), "ok") << r;
        std::printf("thread: %s\n", r.c_str());
    }
}

TEST(PoolStress, ProcessesAndThreads) {
    DestroyPool();
    ASSERT_EQ(Rexx("shared = 'init;'; sh.0 = 1; sh.1 = 'init'; return KvSave('shared sh.')"), "0");
    const std::string session = std::getenv("XDG_RUNTIME_DIR");
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("KV_STRESS_SESSION", session.c_str(), 1);
            setenv("KV_STRESS_ID", std::to_string(p).c_str(), 1);
            const std::string log = session + "/worker" + std::to_string(p) + ".txt";
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            execl("/proc/self/exe", "pool_stress_test", "--gtest_filter=PoolStress.Worker", nullptr);
            _exit(127);
        }
        pids.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 40);
    for (size_t w = 0; w < pids.size(); ++w) {
        const pid_t pid = pids[w];
        int status = -1;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "worker " << pid << " hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::ifstream log(session + "/worker" + std::to_string(w) + ".txt");
            std::stringstream text;
            text << log.rdbuf();
            ADD_FAILURE() << "worker " << w << " status " << status << "\n" << text.str();
        }
    }
    // The pool is whole and usable after every worker ended. What the workers
    // saved into segments of their own has gone with them.
    const std::string loaded = Rexx("drop shared; r = KvLoad('shared'); if symbol('SHARED') \\== 'VAR' then return r 'gone';"
                   "w = left(shared, pos(';', shared) - 1);"
                    "return r (shared == copies(w || ';', length(shared) % (length(w) + 1)))");
    EXPECT_TRUE(loaded == "0 1" || loaded == "0 gone") << loaded;
    EXPECT_EQ(Rexx("late = 'x'; call KvSave 'late'; drop late; r = KvLoad('late'); return r late"), "0 x");
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    NamedMemoryReclaim();
    EXPECT_TRUE(SessionObjectsLeft().empty());
}
