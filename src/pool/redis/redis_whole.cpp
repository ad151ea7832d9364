// The pool as a whole on Redis: the consistent reading behind KvDispVars and
// korvane-pool's listing, and KvClearVars.
//
// A reading WATCHes the pool key, which every save and clear writes, reads
// the names and values, then the stems' lists in a MULTI; when anything
// changed meanwhile EXEC does nothing and the reading starts again.
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_trouble.h"

#include <map>
#include <string>

namespace {

constexpr int kAttempts = 20;

std::string Text(const redisReply *r) { return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : ""; }

}  // namespace

ViewResult ReadRedisPool(RedisLink *link, RedisPoolView *out) {
    const RedisKeys &k = RedisPoolKeys();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *out = RedisPoolView{};
        Append(link, RedisArgs().Ref("WATCH", 5).Ref(k.pool));
        Append(link, RedisArgs().Ref("EXISTS", 6).Ref(k.pool));
        Append(link, RedisArgs().Ref("ZRANGE", 6).Ref(k.order).Ref("0", 1).Ref("-1", 2));
        Append(link, RedisArgs().Ref("HGETALL", 7).Ref(k.vars));
        Append(link, RedisArgs().Ref("ZRANGE", 6).Ref(k.stems).Ref("0", 1).Ref("-1", 2));
        RedisReplies first;
        if (!ReadReplies(link, &first, "the reading of the pool")) return ViewResult::Failed;
        if (first.items[1]->integer == 0) {
            Append(link, RedisArgs().Ref("UNWATCH", 7));
            RedisReplies ignored;
            if (!ReadReplies(link, &ignored, "UNWATCH")) return ViewResult::Failed;
            return ViewResult::NoPool;
        }
        std::map<std::string, std::string> values;
        const redisReply *all = first.items[3];
        for (size_t i = 0; i + 1 < all->elements; i += 2) values[Text(all->element[i])] = Text(all->element[i + 1]);
        const redisReply *order = first.items[2];
        for (size_t i = 0; i < order->elements; ++i) {
            const std::string name = Text(order->element[i]);
            auto it = values.find(name);
            if (it != values.end()) out->vars.emplace_back(name, it->second);
        }
        const redisReply *stems = first.items[4];
        Append(link, RedisArgs().Ref("MULTI", 5));
        for (size_t i = 0; i < stems->elements; ++i)
            Append(link, RedisArgs().Ref("LRANGE", 6).Add(k.Stem(Text(stems->element[i]))).Ref("0", 1).Ref("-1", 2));
        Append(link, RedisArgs().Ref("EXEC", 4));
        RedisReplies second;
        if (!ReadReplies(link, &second, "the reading of the pool")) return ViewResult::Failed;
        const redisReply *exec = second.items.back();
        if (exec->type == REDIS_REPLY_NIL) continue;   // changed meanwhile
        if (!ExecRan(link, exec, "the reading of the pool")) return ViewResult::Failed;
        for (size_t i = 0; i < stems->elements; ++i) {
            const redisReply *list = exec->element[i];
            if (list->elements == 0) continue;   // its elements were given up
            std::vector<std::string> elements;
            elements.reserve(list->elements);
            for (size_t e = 0; e < list->elements; ++e) elements.push_back(Text(list->element[e]));
            out->stems.emplace_back(Text(stems->element[i]), std::move(elements));
        }
        return ViewResult::Read;
    }
    TracePrintf("Redis server %s: the pool kept changing while it was read\n", link->conn->label.c_str());
    return ViewResult::Failed;
}

ViewResult ReadWholeRedisPool(RedisPoolView *out, std::string *problem) {
    RedisLink link;
    ViewResult r = ViewResult::Failed;
    if (TakeLink(RedisSettings(), &link)) r = ReadRedisPool(&link, out);
    GiveLink(&link);
    if (r == ViewResult::Failed) LastRedisTrouble(problem);
    return r;
}

void RedisDisplay(PRXSTRING retstr) {
    RedisLink link;
    RedisPoolView view;
    ViewResult r = ViewResult::Failed;
    if (TakeLink(RedisSettings(), &link)) r = ReadRedisPool(&link, &view);
    GiveLink(&link);
    if (r == ViewResult::NoPool) TraceNoPool();
    if (r != ViewResult::Read) return ResultNoMemory(retstr);
    std::vector<DumpItem> items;
    for (const auto &[name, value] : view.vars) items.push_back({name.c_str(), value.data(), value.size()});
    DumpChain(items);
    for (size_t s = 0; s < view.stems.size(); ++s) {
        const auto &[prefix, elements] = view.stems[s];
        std::vector<std::string> names(elements.size());
        items.clear();
        for (size_t i = 0; i < elements.size(); ++i) {
            names[i] = prefix + std::to_string(i + 1);
            items.push_back({names[i].c_str(), elements[i].data(), elements[i].size()});
        }
        DumpChain(items);
        if (s + 1 < view.stems.size()) TracePrintf("\n");
    }
    ResultZero(retstr);
}

void RedisClear(PRXSTRING retstr) {
    const RedisKeys &k = RedisPoolKeys();
    RedisLink link;
    if (!TakeLink(RedisSettings(), &link)) return ResultNoMemory(retstr);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Append(&link, RedisArgs().Ref("WATCH", 5).Ref(k.pool));
        Append(&link, RedisArgs().Ref("EXISTS", 6).Ref(k.pool));
        Append(&link, RedisArgs().Ref("ZRANGE", 6).Ref(k.stems).Ref("0", 1).Ref("-1", 2));
        RedisReplies first;
        if (!ReadReplies(&link, &first, "the clear")) return GiveLink(&link), ResultNoMemory(retstr);
        if (first.items[1]->integer == 0) {
            Append(&link, RedisArgs().Ref("UNWATCH", 7));
            RedisReplies ignored;
            const bool ok = ReadReplies(&link, &ignored, "UNWATCH");
            GiveLink(&link);
            if (ok) TraceNoPool();
            return ResultNoMemory(retstr);
        }
        const redisReply *stems = first.items[2];
        RedisArgs del;
        del.Ref("DEL", 3).Ref(k.pool).Ref(k.seq).Ref(k.vars).Ref(k.order).Ref(k.counts).Ref(k.stems);
        for (size_t i = 0; i < stems->elements; ++i) del.Add(k.Stem(Text(stems->element[i])));
        Append(&link, RedisArgs().Ref("MULTI", 5));
        Append(&link, del);
        Append(&link, RedisArgs().Ref("EXEC", 4));
        RedisReplies second;
        if (!ReadReplies(&link, &second, "the clear")) return GiveLink(&link), ResultNoMemory(retstr);
        const redisReply *exec = second.items.back();
        if (exec->type == REDIS_REPLY_NIL) continue;   // a save came between: read again
        const bool ok = ExecRan(&link, exec, "the clear");
        GiveLink(&link);
        return ok ? ResultZero(retstr) : ResultNoMemory(retstr);
    }
    TracePrintf("Redis server %s: the pool kept changing while it was cleared\n", link.conn->label.c_str());
    GiveLink(&link);
    ResultNoMemory(retstr);
}
