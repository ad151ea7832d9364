// A save, a clear and a drop on Redis are whole whatever sits under the
// pool's names: a key of another kind than the pool keeps there stops a
// save before it writes anything (the trace names the key and its kind), a
// clear removes it with the rest of the pool, and a drop leaves the server
// as it was.
#include "redis_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::string kPrefix = "korvane:{whole}:";

// Every key of the pool and its contents (DUMP), without the connections'
// tokens and fences, which come and go with every call.
std::map<std::string, std::string> PoolKeys(const RedisServer &server) {
    std::map<std::string, std::string> out;
    for (const std::string &key : server.Command({"KEYS", kPrefix + "*"})) {
        if (key.find(":done:") != std::string::npos || key.find(":fence:") != std::string::npos) continue;
        const std::vector<std::string> dump = server.Command({"DUMP", key});
        out[key] = dump.empty() ? "" : dump[0];
    }
    return out;
}

// Puts a key of the given kind where the pool keeps one of its own.
void Plant(const RedisServer &server, const std::string &key, const std::string &kind) {
    server.Command({"DEL", key});
    if (kind == "string") server.Command({"SET", key, "foreign"});
    else if (kind == "number") server.Command({"SET", key, "abc"});
    else if (kind == "hash") server.Command({"HSET", key, "field", "foreign"});
    else if (kind == "list") server.Command({"RPUSH", key, "foreign"});
    else if (kind == "zset") server.Command({"ZADD", key, "1", "foreign"});
}

TEST(RedisWhole, AForeignKeyStopsASaveWholeAndAClearRemovesIt) {
    NEED_REDIS();
    RedisServer server;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "whole"}});
    struct Row {
        const char *key;     // under the pool's prefix
        const char *kind;    // what is planted there
        const char *found;   // how the refusal names what it found
    };
    // Each of the pool's keys as each kind it is not.
    const Row rows[] = {
        {"pool", "hash", "is a hash, where the pool keeps a string"},
        {"pool", "list", "is a list, where the pool keeps a string"},
        {"seq", "number", "holds no number, where the pool keeps its counter"},
        {"seq", "hash", "is a hash, where the pool keeps a string"},
        {"seq", "list", "is a list, where the pool keeps a string"},
        {"vars", "string", "is a string, where the pool keeps a hash"},
        {"vars", "list", "is a list, where the pool keeps a hash"},
        {"order", "string", "is a string, where the pool keeps a zset"},
        {"order", "hash", "is a hash, where the pool keeps a zset"},
        {"order", "list", "is a list, where the pool keeps a zset"},
        {"counts", "string", "is a string, where the pool keeps a hash"},
        {"counts", "list", "is a list, where the pool keeps a hash"},
        {"stems", "string", "is a string, where the pool keeps a zset"},
        {"stems", "hash", "is a hash, where the pool keeps a zset"},
        {"stems", "list", "is a list, where the pool keeps a zset"},
        {"stem:S.", "string", "is a string, where the pool keeps a list"},
        {"stem:S.", "hash", "is a hash, where the pool keeps a list"},
        // A stem's list that the pool's records do not name: saved only by hand.
        {"stem:T.", "hash", "is a hash, where the pool keeps a list"},
    };
    const char *const saved = "a = 'old'; s.0 = 2; s.1 = 'x'; s.2 = 'y'; say KvSave('A S.')\n";
    // A value long enough to go ahead of the commit in a staging key of its own.
    const char *const again = "a = 'new'; b = 'b'; s.0 = 3; s.1 = 'n1'; s.2 = 'n2'; s.3 = 'n3'; t.0 = 1; t.1 = 't'\n"
                              "big = copies('z', 5000000)\n"
                              "say KvSave('B A BIG S. T.')\n";
    for (const Row &row : rows) {
        const std::string key = kPrefix + row.key;
        SCOPED_TRACE(key + " as a " + row.kind);
        {
            SCOPED_TRACE("save");
            server.Command({"FLUSHALL"});
            ASSERT_EQ(SaidBy(RunPoolScript(saved)), "0");
            Plant(server, key, row.kind);
            const std::map<std::string, std::string> before = PoolKeys(server);
            TraceCapture trace;
            const ProcessOutcome r = RunPoolScript(again);
            EXPECT_EQ(SaidBy(r), "2") << r.err;
            EXPECT_TRUE(AnyLineHolds(TraceLines(trace), "refused the save: key " + key + " " + row.found));
            EXPECT_EQ(PoolKeys(server), before) << "the save changed the pool";
        }
        {
            SCOPED_TRACE("clear");
            server.Command({"FLUSHALL"});
            ASSERT_EQ(SaidBy(RunPoolScript(saved)), "0");
            Plant(server, key, row.kind);
            if (std::string(row.key) == "stem:T.") {
                // A clear finds a stem's list through the pool's records of
                // it; here only a count names the list.
                server.Command({"HSET", kPrefix + "counts", "T.0", "1"});
            }
            const ProcessOutcome r = RunPoolScript("say KvClearVars() KvClearVars()\n" + std::string(again) +
                                                   "drop a s.; say KvLoad('A S.') a s.3\n");
            EXPECT_EQ(SaidBy(r), "0 2\n0\n0 new n3") << r.err;
        }
        {
            SCOPED_TRACE("drop");
            server.Command({"FLUSHALL"});
            ASSERT_EQ(SaidBy(RunPoolScript(saved)), "0");
            Plant(server, key, row.kind);
            const std::map<std::string, std::string> before = PoolKeys(server);
            EXPECT_EQ(SaidBy(RunPoolScript("say '['KvDropFuncs()']'\n")), "[]");
            EXPECT_EQ(PoolKeys(server), before) << "the drop changed the pool";
        }
    }
}

// With no key of another kind, the same save is whole the other way: all of
// it is there, and no staging key is left behind (a stem's list, or a value
// that would have made the commit itself too long).
TEST(RedisWhole, ASaveLeavesOnlyThePoolsOwnKeys) {
    NEED_REDIS();
    RedisServer server;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "whole"}});
    const ProcessOutcome r = RunPoolScript(
        "a = 'old'; s.0 = 2; s.1 = 'x'; s.2 = 'y'; call KvSave 'A S.'\n"
        "a = 'new'; b = 'b'; s.0 = 3; s.1 = 'n1'; s.2 = 'n2'; s.3 = 'n3'; t.0 = 1; t.1 = 't'\n"
        "big = copies('z', 5000000); near = copies('n', 3000000)\n"
        "r = KvSave('B NEAR A BIG S. T. S.')\n"
        "drop a b s. t. big near\n"
        "say r KvLoad('A B S. T. BIG NEAR') a b s.0 s.1 s.3 t.1 (big == copies('z', 5000000)) length(near)\n");
    EXPECT_EQ(SaidBy(r), "0 0 new b 3 n1 n3 t 1 3000000") << r.err;
    std::vector<std::string> names;
    for (const auto &[key, dump] : PoolKeys(server)) names.push_back(key.substr(kPrefix.size()));
    EXPECT_EQ(names, (std::vector<std::string>{"counts", "order", "pool", "seq", "stem:S.", "stem:T.", "stems", "vars"}));
    EXPECT_EQ(server.Command({"ZRANGE", kPrefix + "order", "0", "-1"}),
              (std::vector<std::string>{"A", "S.0", "B", "NEAR", "BIG", "T.0"}));   // S. and T. have no value of their own
}

}  // namespace
