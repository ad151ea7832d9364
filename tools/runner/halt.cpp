/*
 * Passes a halt signal from one detached waiting thread to the threads that run scripts. The
 * waiting thread records the signal in g_signal and wakes the threads listed in g_running, a list
 * that ScriptExit keeps as interpreters start and end; g_mutex puts the two in order.
 * StartHaltWatch has to run before other threads exist, and PrepareScriptThread on the script's
 * own thread just before RexxStart.
 */
#include "halt.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

constexpr char kExitName[] = "KorvaneRunHalt";
constexpr int kForward = SIGUSR2;

// Set once, by the first halt signal, and never reset. Atomic because the SIGUSR2 handler reads it
// without the mutex.
std::atomic<int> g_signal{0};
std::mutex g_mutex;                   // guards g_running and the halt's record
std::condition_variable g_halted;
std::vector<pthread_t> g_running;     // threads whose interpreter runs a script

sigset_t HaltSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// On a script's thread: Regina's handler of the signal halts this thread's
// interpreter.
void HandToRegina() {
    const int sig = g_signal.load();
    struct sigaction regina{};
    // With no new action given, sigaction only reads the handler installed at this moment.
    if (sig == 0 || sigaction(sig, nullptr, &regina) != 0) return;
    if (regina.sa_flags & SA_SIGINFO) {
        if (!regina.sa_sigaction) return;
        siginfo_t info{};
        info.si_signo = sig;
        regina.sa_sigaction(sig, &info, nullptr);
    } else if (regina.sa_handler != SIG_DFL && regina.sa_handler != SIG_IGN) {
        regina.sa_handler(sig);
    }
}

// Takes no lock: the signal may interrupt this thread while it is inside ScriptExit.
void OnForward(int) { HandToRegina(); }

LONG APIENTRY ScriptExit(LONG function, LONG, PEXIT) {
    const pthread_t self = pthread_self();
    bool haltNow = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The test of g_signal and the entry into the list share one lock, so a halt either is
        // seen here or finds the thread in the list; no script slips between.
        if (function == RXINI) {
            if (g_signal.load()) haltNow = true;
            else g_running.push_back(self);
        } else if (function == RXTER) {
            // After a halt the list is empty and nothing is found. Otherwise the entry must go
            // before the thread ends, since pthread_kill needs a live thread.
            for (size_t i = 0; i < g_running.size(); ++i)
                if (pthread_equal(g_running[i], self)) {
                    g_running.erase(g_running.begin() + static_cast<long>(i));
                    break;
                }
        }
    }
    // Called after the lock is released, so Regina's handler does not run under g_mutex.
    if (haltNow) HandToRegina();
    return RXEXIT_NOT_HANDLED;
}

void UnblockInChild() {
    // A forked child inherits the signal mask and keeps it through exec; without this a command
    // would start with Ctrl-C blocked.
    const sigset_t set = HaltSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void StartHaltWatch() {
    const sigset_t set = HaltSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // SIGUSR2 reaches only the threads of scripts (PrepareScriptThread).
    sigset_t forward;
    sigemptyset(&forward);
    sigaddset(&forward, kForward);
    pthread_sigmask(SIG_BLOCK, &forward, nullptr);
    struct sigaction sa{};
    sa.sa_handler = OnForward;
    sigemptyset(&sa.sa_mask);
    sigaction(kForward, &sa, nullptr);
    pthread_atfork(nullptr, nullptr, UnblockInChild);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                int none = 0;
                // Only the first signal counts: a second Ctrl-C finds g_signal set and is dropped.
                if (!g_signal.compare_exchange_strong(none, sig)) continue;   // halted already
                for (pthread_t t : g_running) pthread_kill(t, kForward);
                g_running.clear();   // each script is halted once
            }
            g_halted.notify_all();
        }
    }).detach();
}

int HaltSignal() { return g_signal.load(); }

void WaitForHalt() {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The condition is tested before waiting, so a halt that came earlier returns at once.
    g_halted.wait(lock, [] { return g_signal.load() != 0; });
}

RXSYSEXIT *PrepareScriptThread() {
    sigset_t forward;
    sigemptyset(&forward);
    sigaddset(&forward, kForward);
    pthread_sigmask(SIG_UNBLOCK, &forward, nullptr);
    // The caller gets a pointer to this list, so it must outlive the call; being per thread, it
    // serves only the thread that asked.
    thread_local RXSYSEXIT list[3];
    RexxRegisterExitExe(kExitName, reinterpret_cast<RexxExitHandler *>(ScriptExit), nullptr);
    list[0].sysexit_name = const_cast<char *>(kExitName);
    list[0].sysexit_code = RXINI;
    list[1].sysexit_name = const_cast<char *>(kExitName);
    list[1].sysexit_code = RXTER;
    list[2].sysexit_name = nullptr;
    list[2].sysexit_code = RXENDLST;
    return list;
}
