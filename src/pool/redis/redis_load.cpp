// KvLoad on Redis. Every name the list can need is read in one MULTI (one
// consistent view of the pool), then the list is worked through as KvLoad
// on shared memory works through it: the same passes over a stem
// reference, the same stops at a missing name, the same trace lines. Values
// go to the interpreter straight from the server's replies.
#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/chain_dump.h"
#include "pool/pool_names.h"
#include "pool/redis/redis_check.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_trouble.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// One KvLoad: every name it can need, read at one instant, and the name
// being set.
struct RedisLoadCall final : StoreLoadCall {
    StoreOutcome LoadName(const char *word, bool stem, StoreValue *v) override;
    StoreOutcome LoadElements(const char *prefix, size_t prefixLength, StoreValue *v) override;
    StoreEnd End(const StoreOutcome &) override { return StoreEnd::Kept; }

    RedisReplies replies;
    std::map<std::string, const redisReply *> vars;      // name -> value, or nil reply
    std::map<std::string, long long> counts;             // S.0 -> elements saved
    std::map<std::string, const redisReply *> stems;     // S. -> list reply
    std::string name;
};

namespace {

using LoadRun = RedisLoadCall;

bool IsString(const redisReply *r) { return r && r->type == REDIS_REPLY_STRING; }

// The names the list asks for, each once: a simple name, or a stem
// reference's S., S.0 and its elements.
void Needed(ListNames names, std::vector<std::string> *vars, std::vector<std::string> *stems) {
    std::set<std::string> seenVars, seenStems;
    auto add = [](std::set<std::string> &seen, std::vector<std::string> *to, const std::string &n) {
        if (seen.insert(n).second) to->push_back(n);
    };
    ListedName n;
    while (names.Next(&n) && !n.tooLong) {
        add(seenVars, vars, n.word);
        if (!n.stem) continue;
        add(seenVars, vars, std::string(n.word) + "0");
        add(seenStems, stems, n.word);
    }
}

// Sets one variable.
StoreOutcome SetOne(const std::string &name, const redisReply *value, StoreValue *v) {
    SHVBLOCK b;
    VariableRequest(&b, RXSHV_SET, const_cast<char *>(name.c_str()), name.size(), value->str, value->len);
    const ULONG rc = CallVariablePool(&b);
    if (PoolRequestFailed(rc)) {
        v->name = name.c_str();
        v->length = b.shvvaluelen;
        v->capacity = b.shvvalue.strlength;
        return {StoreAnswer::Rejected, rc};
    }
    *v = {name.c_str(), value->str, strnlen(value->str, value->len), value->len, value->len};
    return {};
}

// A stem's elements in one chained set request.
StoreOutcome SetElements(LoadRun &c, const std::string &prefix) {
    auto it = c.stems.find(prefix);
    const redisReply *list = it == c.stems.end() ? nullptr : it->second;
    if (!list || list->type != REDIS_REPLY_ARRAY || list->elements == 0) {
        return {StoreAnswer::Missing, 0};
    }
    const size_t n = list->elements;
    std::vector<std::string> names(n);
    std::vector<SHVBLOCK> blocks(n);
    for (size_t i = 0; i < n; ++i) {
        names[i] = prefix + std::to_string(i + 1);
        SHVBLOCK &b = blocks[i];
        const redisReply *v = list->element[i];
        VariableRequest(&b, RXSHV_SET, names[i].data(), names[i].size(), v->str, v->len);
        b.shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
    }
    const ULONG rc = CallVariablePool(blocks.data());
    if (PoolRequestFailed(rc)) return {StoreAnswer::Rejected, rc};
    if (!TraceHasReader()) return {};   // no one would see the dump
    ChainDump dump;
    for (size_t i = 0; i < n; ++i) dump.Name(names[i].c_str(), list->element[i]->str, list->element[i]->len, i + 1);
    dump.End();
    return {};
}

// The entry a lookup finds: exact, or (second pass) the count S.0 before
// the stem's own value S., the order in which a first save writes them.
const redisReply *Lookup(const LoadRun &c, const std::string &word, bool prefix, std::string *name) {
    auto get = [&](const std::string &n) -> const redisReply * {
        auto it = c.vars.find(n);
        return it != c.vars.end() && IsString(it->second) ? it->second : nullptr;
    };
    if (!prefix) {
        *name = word;
        return get(word);
    }
    if (const redisReply *r = get(word + "0")) {
        *name = word + "0";
        return r;
    }
    *name = word;
    return get(word);
}

}  // namespace

namespace {

// Reads every name the list can need, in one transaction.
bool ReadNames(RedisLoadCall &c, const ListNames &names, StoreOutcome *out) {
    const RedisKeys &k = RedisPoolKeys();
    std::vector<std::string> vars, stems;
    Needed(names, &vars, &stems);
    RedisLink link;
    RedisReplies &replies = c.replies;
    bool read = TakeLink(RedisSettings(), &link);
    for (int attempt = 0; read; ++attempt) {
        Append(&link, RedisArgs().Ref("MULTI", 5));
        Append(&link, RedisArgs().Ref("EXISTS", 6).Ref(k.pool));
        if (!vars.empty()) {
            RedisArgs get;
            get.Ref("HMGET", 5).Ref(k.vars);
            for (const std::string &v : vars) get.Ref(v);
            Append(&link, get);
            RedisArgs counts;
            counts.Ref("HMGET", 5).Ref(k.counts);
            for (const std::string &v : vars) counts.Ref(v);
            Append(&link, counts);
        }
        for (const std::string &s : stems)
            Append(&link, RedisArgs().Ref("LRANGE", 6).Add(k.Stem(s)).Ref("0", 1).Ref("-1", 2));
        Append(&link, RedisArgs().Ref("EXEC", 4));
        AppendFenceWatch(&link);
        if (ReadReplies(&link, &replies, "the load") &&
            ExecRan(&link, replies.items[replies.items.size() - 2], "the load"))
            break;
        read = Recover(&link, attempt, false, "the load") == AfterFailure::SendAgain;
        for (redisReply *r : replies.items) freeReplyObject(r);
        replies.items.clear();
    }
    GiveLink(&link);
    if (!read) {
        *out = {StoreAnswer::NoMemory, 0};
        return false;
    }
    const redisReply *exec = replies.items[replies.items.size() - 2];
    if (exec->element[0]->integer == 0) {
        *out = RedisNoPool();
        return false;
    }
    size_t at = 1;
    if (!vars.empty()) {
        const redisReply *values = exec->element[at++];
        const redisReply *counts = exec->element[at++];
        for (size_t i = 0; i < vars.size(); ++i) {
            c.vars[vars[i]] = values->element[i];
            if (IsString(counts->element[i])) c.counts[vars[i]] = std::atoll(counts->element[i]->str);
        }
    }
    for (const std::string &s : stems) c.stems[s] = exec->element[at++];
    return true;
}

}  // namespace

StoreLoadCall *RedisBeginLoad(StoreCallRoom &room, const ListNames &names, StoreOutcome *out) {
    ClearRedisTrouble();
    RedisLoadCall *c = room.Make<RedisLoadCall>();
    if (ReadNames(*c, names, out)) return c;
    room.Close();
    return nullptr;
}

StoreOutcome RedisLoadCall::LoadName(const char *word, bool stem, StoreValue *v) {
    RedisLoadCall &c = *this;
    const redisReply *value = Lookup(c, word, stem, &c.name);
    if (!value) return {StoreAnswer::Missing, 0};
    const StoreOutcome o = SetOne(c.name, value, v);
    if (stem && o.answer == StoreAnswer::Ok) {
        auto count = c.counts.find(c.name);
        v->counts = count != c.counts.end() && count->second > 0;
    }
    return o;
}

StoreOutcome RedisLoadCall::LoadElements(const char *prefix, size_t, StoreValue *) {
    return SetElements(*this, prefix);
}
