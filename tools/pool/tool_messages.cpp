#include "tool_messages.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_snapshot.h"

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
