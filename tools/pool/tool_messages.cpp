/*
 * Turns the pool library's answers into a line on stderr plus an exit code. The checks return 0
 * for "go on", so a caller can pass any other value straight out as the tool's exit code.
 * SaveFailure relies on ServerTrouble to tell a server's failure from a missing pool.
 */
#include "tool_messages.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_rexx.h"
#include "pool_snapshot.h"
#include "rexx_name.h"

#include <cstdio>

int Say(int code, const std::string &message) {
    std::fprintf(stderr, "korvane-pool: %s\n", message.c_str());
    return code;
}

std::string NoPoolMessage() {
    return PoolOnServer() ? "there is no pool on the server (nothing saved yet, or it was cleared)"
                          : "there is no pool (nothing saved yet, or it was cleared, or every process that held it ended)";
}

int ServerTrouble() {
    std::string line;
    switch (LastPoolTrouble(&line)) {
    case PoolTrouble::None: return kExitOk;
    case PoolTrouble::Unreachable: return Say(kExitUnreachable, line);
    case PoolTrouble::Failed: return Say(kExitFailed, line);
    }
    return kExitOk;
}

int CheckedName(const std::string &given, PoolName *name, bool elements) {
    std::string problem;
    switch (CheckPoolName(given, name, &problem, elements)) {
    case NameProblem::None: return kExitOk;
    case NameProblem::NotASymbol: return Say(kExitBadName, problem);
    case NameProblem::TooLong: return Say(kExitOverLimit, problem);
    }
    // A value outside the three cases counts as a failure, so an unchecked name never passes as
    // good.
    return kExitFailed;
}

int SaveFailure(const PoolOutcome &o, const std::string &what) {
    if (o.answer == PoolAnswer::Done) return kExitOk;
    if (!o.problem.empty()) return Say(kExitFailed, o.problem);
    if (o.answer == PoolAnswer::NoPool) {
        // Asked before memory is blamed, because an unreachable server also arrives here as
        // NoPool.
        if (int rc = ServerTrouble()) return rc;
        return Say(kExitFailed, "KvSave answered 2: the pool could not get the memory for " + what);
    }
    return Say(kExitFailed, "KvSave answered " + o.result);
}
