#include "keeper.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_rexx.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int kStopWaitMs = 10000;

void SleepMs(long ms) {
    struct timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// `keep --daemon`: the child goes on as the keeper; the parent waits for its
// answer on a pipe and returns it (0 once the pool is held). Returns -1 in
// the child, which gets the pipe's writing end in *ready.
int Daemonize(int *ready) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("korvane-pool: keep --daemon");
        return kExitFailed;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("korvane-pool: keep --daemon");
        return kExitFailed;
    }
    if (child > 0) {
        close(fds[1]);
        unsigned char answer = 0;
        ssize_t n;
        while ((n = read(fds[0], &answer, 1)) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        if (n != 1) {
            std::fprintf(stderr, "korvane-pool: the keeper ended before it held the pool\n");
            return kExitFailed;
        }
        return answer;
    }
    close(fds[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    *ready = fds[1];
    return -1;
}

// Tells the waiting parent of `keep --daemon` the outcome; after a success
// the keeper's messages go nowhere, as a daemon's do.
void TellParent(int ready, int answer) {
    if (ready < 0) return;
    const unsigned char a = static_cast<unsigned char>(answer);
    ssize_t n;
    while ((n = write(ready, &a, 1)) < 0 && errno == EINTR) {
    }
    close(ready);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

// Under systemd with Type=notify: READY=1 once the pool is held, so that
// `systemctl --user start` returns only then.
void NotifyReady() {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';   // an abstract socket
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const std::string msg = "READY=1\nMAINPID=" + std::to_string(getpid()) + "\n";
    sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
}

// The keeper's pid in the runtime folder while it runs: a keeper that was
// killed leaves it, and the next korvane-pool says so.
std::string KeeperRecordPath() {
    const char *folder = KeeperFolder();
    return folder ? std::string(folder) + "/keeper.pid" : std::string();
}

void RecordKeeper() {
    const std::string path = KeeperRecordPath();
    if (path.empty()) return;
    const std::string tmp = path + "." + std::to_string(getpid());
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
    else std::remove(tmp.c_str());
}

void ForgetKeeper() {
    const std::string path = KeeperRecordPath();
    if (!path.empty()) std::remove(path.c_str());
}

}  // namespace

void NoteKeeperThatDied() {
    const std::string path = KeeperRecordPath();
    if (path.empty()) return;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return;
    int pid = 0;
    const bool read = std::fscanf(f, "%d", &pid) == 1;
    std::fclose(f);
    if (!read || pid <= 0 || pid == getpid()) return;
    if (PoolKeeper() == pid) return;   // it lives
    std::remove(path.c_str());
    std::fprintf(stderr,
                 "korvane-pool: the keeper (pid %d) ended without `korvane-pool stop` (killed?); "
                 "the pool stayed with the processes that held it\n",
                 pid);
}

int RunKeeper(bool daemon) {
    // A pool on a server lives there, whatever processes end: keep has
    // nothing to hold, and says so instead of waiting for nothing.
    if (PoolOnServer()) {
        std::fprintf(stderr,
                     "korvane-pool: the pool is on the server that KORVANE_POOL names and outlives every "
                     "script without a keeper; nothing to keep\n");
        return kExitOk;
    }
    // The stop signals stay blocked and are taken with sigwait, so none is
    // lost, whatever REXX does with handlers.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    int ready = -1;
    if (daemon) {
        const int rc = Daemonize(&ready);
        if (rc >= 0) return rc;   // the parent: the keeper's answer
    }
    pid_t keeper = 0;
    std::string problem;
    int answer = kExitOk;
    switch (BecomeKeeper(&keeper, &problem)) {
    case KeepResult::Holding: break;
    case KeepResult::OtherKeeper:
        std::fprintf(stderr,
                     "korvane-pool: a keeper already holds the pool (pid %d); "
                     "`korvane-pool stop` ends it\n",
                     static_cast<int>(keeper));
        answer = kExitKeeperRuns;
        break;
    case KeepResult::Failed:
        std::fprintf(stderr, "korvane-pool: cannot keep the pool: %s\n", problem.c_str());
        answer = kExitFailed;
        break;
    }
    if (answer != kExitOk) {
        TellParent(ready, answer);
        return answer;
    }
    RecordKeeper();
    std::fprintf(stderr,
                 "korvane-pool: keeping the pool (pid %d) until `korvane-pool stop`, SIGTERM or Ctrl-C\n",
                 static_cast<int>(getpid()));
    NotifyReady();
    TellParent(ready, kExitOk);

    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    ForgetKeeper();
    const bool last = LeavePool();
    std::fprintf(stderr, "korvane-pool: keeper ended (%s); %s\n", strsignal(signal),
                 last ? "no other process held the pool, so it is gone" : "the pool stays with the processes that hold it");
    return kExitOk;
}

int StopKeeper() {
    if (PoolOnServer()) {
        std::fprintf(stderr, "korvane-pool: the pool is on the server that KORVANE_POOL names; it has no keeper\n");
        return kExitNoKeeper;
    }
    const pid_t pid = PoolKeeper();
    if (pid == 0) {
        std::fprintf(stderr, "korvane-pool: no keeper runs\n");
        return kExitNoKeeper;
    }
    if (kill(pid, SIGTERM) != 0) {
        std::perror("korvane-pool: stop");
        return kExitFailed;
    }
    for (int waited = 0; waited < kStopWaitMs; waited += 10) {
        if (PoolKeeper() != pid) {
            const size_t holders = PoolHolderPids().size();
            if (holders == 0)
                std::fprintf(stderr, "korvane-pool: keeper (pid %d) ended; no other process held the pool, so it is gone\n",
                             static_cast<int>(pid));
            else
                std::fprintf(stderr, "korvane-pool: keeper (pid %d) ended; the pool stays with the %zu process(es) that hold it\n",
                             static_cast<int>(pid), holders);
            return kExitOk;
        }
        SleepMs(10);
    }
    std::fprintf(stderr, "korvane-pool: the keeper (pid %d) has not ended after %d s\n", static_cast<int>(pid),
                 kStopWaitMs / 1000);
    return kExitFailed;
}
