// korvane-pool: the variable pool from the shell. `keep` holds the pool so
// that it outlives separate `regina` runs; list, get, set, del, clear, dump
// and restore look at it and change it the way scripts do (see --help).
#include "command_line.h"
#include "exit_codes.h"
#include "keeper.h"
#include "keeper_host.h"
#include "pool_listing.h"
#include "pool_rexx.h"
#include "pool_snapshot.h"
#include "pool_transfer.h"
#include "rexx_name.h"
#include "text_codec.h"
#include "tool_messages.h"

#include "korvane_version.h"
#include "pool/pool_engine.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Appends to *out until the input ends, so a caller that wants only the input empties it first.
// Bytes are added by count, which keeps NUL bytes. False means a read error; what came before it
// is still in *out.
bool ReadAll(FILE *in, std::string *out) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out->append(buf, n);
    return !std::ferror(in);
}

void WriteAll(const std::string &bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// Turns an answer other than Done into a message and an exit code. For NoPool the server is
// considered first: a nonzero ServerTrouble is returned as the code, and only 0 leads to the
// no-pool message.
int LoadFailure(const PoolOutcome &o, const PoolName &name) {
    switch (o.answer) {
    case PoolAnswer::NotInPool: return Say(kExitNotInPool, name.upper + " is not in the pool");
    case PoolAnswer::NoPool:
        if (int rc = ServerTrouble()) return rc;
        return Say(kExitNoPool, NoPoolMessage());
    default:
        return Say(kExitFailed, o.problem.empty() ? "KvLoad answered " + o.result : o.problem);
    }
}

int Get(const CommandLine &cl) {
    PoolName name;
    if (int rc = CheckedName(cl.args[0], &name, true)) return rc;
    if (name.kind != NameKind::Stem) {
        std::string value;
        const PoolOutcome o = name.kind == NameKind::Scalar ? LoadScalar(name.upper, &value)
                                                            : LoadElement(name.stem, name.tail, &value);
        if (o.answer != PoolAnswer::Done) return LoadFailure(o, name);
        if (cl.json) WriteAll(JsonString(value) + "\n");
        else {
            // Into a pipe or a file the raw bytes go with nothing added, so a script gets the
            // value exactly.
            WriteAll(value);
            if (isatty(STDOUT_FILENO)) WriteAll("\n");   // the prompt on a line of its own
        }
        return kExitOk;
    }
    StemValue stem;
    const PoolOutcome o = LoadStem(name.upper, &stem);
    if (o.answer != PoolAnswer::Done) return LoadFailure(o, name);
    if (cl.json) {
        WriteAll(JsonStem(name.upper, stem) + "\n");
        return kExitOk;
    }
    size_t broken = 0;
    for (const std::string &e : stem.elements) {
        // Counts elements, not newlines: an element of three lines adds one. The note after the
        // loop leaves the exit code at kExitOk.
        if (e.find('\n') != std::string::npos) ++broken;
        WriteAll(e);
        WriteAll("\n");
    }
    if (broken)
        Say(kExitOk, std::to_string(broken) + " element(s) of " + name.upper +
                         " hold a newline, so the lines do not show the elements exactly; --json does");
    return kExitOk;
}

// The name, the holders, the form of the value and its size are checked in that order, and a
// refusal at any of them returns before the save.
int Set(const CommandLine &cl) {
    PoolName name;
    if (int rc = CheckedName(cl.args[0], &name)) return rc;
    std::string text = cl.args[1];
    // A lone hyphen stands for stdin, and the text is emptied because ReadAll appends. A value
    // that is itself one hyphen has to come through stdin or as a JSON string.
    if (text == "-") {
        text.clear();
        if (!ReadAll(stdin, &text)) return Say(kExitFailed, "cannot read the value from stdin");
    }
    if (!PoolHeldByOthers())
        return Say(kExitNoKeeper,
                   "no other process holds the pool: the value would end with this command; "
                   "start `korvane-pool keep --daemon` first");
    std::string problem;
    PoolOutcome o;
    if (name.kind == NameKind::Scalar) {
        std::string value;
        if (cl.json) {
            if (!ParseJsonString(text, &value, &problem)) return Say(kExitUsage, "not a JSON string: " + problem);
        } else {
            value = std::move(text);
        }
        if (!ScalarValueFits(value.size(), &problem)) return Say(kExitOverLimit, problem);
        o = SaveScalar(name.upper, value);
    } else {
        StemValue stem;
        if (cl.json) {
            if (!ParseJsonStem(text, &stem, &problem)) return Say(kExitUsage, "not a JSON stem: " + problem);
        } else {
            stem.elements = SplitLines(text);
        }
        if (!StemValuesFit(name.upper, stem.elements, &problem)) return Say(kExitOverLimit, problem);
        o = SaveStem(name.upper, stem);
    }
    // Every save that was tried ends here, a good one too, so SaveFailure also supplies the exit
    // code of success.
    return SaveFailure(o, name.upper);
}

int Clear() {
    const PoolOutcome o = ClearPool();
    if (o.answer == PoolAnswer::Done) return kExitOk;
    if (o.answer == PoolAnswer::NoPool) {
        if (int rc = ServerTrouble()) return rc;
        return Say(kExitNoPool, NoPoolMessage());
    }
    return Say(kExitFailed, o.problem.empty() ? "KvClearVars answered " + o.result : o.problem);
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine cl;
    std::string problem;
    if (!ParseCommandLine(argc, argv, &cl, &problem)) {
        std::fprintf(stderr, "korvane-pool: %s (korvane-pool --help tells more)\n", problem.c_str());
        return kExitUsage;
    }
    // Help and version are answered before the engine setting is looked at, so both work even when
    // that setting cannot be used.
    if (cl.help) {
        std::fputs(UsageText(), stdout);
        return kExitOk;
    }
    if (cl.version) {
        std::printf("korvane-pool %s\n", KORVANE_VERSION);
        return kExitOk;
    }
    // A setting that chose no engine (of this installation) is said as it
    // is, with a code of its own: the tool never falls back to another pool
    // than the scripts use, which answer "2" to every call.
    if (*PoolEngineProblem())
        return Say(kExitBadSetting, std::string("the pool setting cannot be used: ") + PoolEngineProblem());
    // Session names and the keeper's record matter only to a pool that processes hold. The look
    // for a dead keeper comes before the command, because `keep` would write its own pid over the
    // record that tells of it.
    if (!PoolOnServer()) {
        if (const char *why = PoolNamesProblem(); *why)
            return Say(kExitFailed, std::string("no pool can be had: ") + why);
        NoteKeeperThatDied();
    }
    if (cl.command == "keep") return RunKeeper(cl.daemon);
    if (cl.command == "stop") return StopKeeper();
    if (cl.command == "list") return PrintPoolList(cl.json, cl.args.empty() ? nullptr : cl.args[0].c_str(), stdout);
    if (cl.command == "del") return DeleteNames(cl.args);
    if (cl.command == "dump") return DumpPool(cl.args[0]);
    if (cl.command == "restore") return RestorePool(cl.args[0]);
    if (cl.command == "get") return Get(cl);
    if (cl.command == "set") return Set(cl);
    // Whatever command is left counts as clear, so a new command needs its own line above, or it
    // would empty the pool.
    return Clear();
}
