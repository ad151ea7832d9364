// The pool as a whole on Redis: the consistent reading behind KvDispVars and
// korvane-pool's listing, and KvClearVars. Each is one transaction and one
// round trip: the stems' lists, which only the server knows by then, are
// read (or removed) by a script inside the transaction.
#include "frame/trace.h"
#include "pool/redis/redis_check.h"
#include "pool/chain_dump.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_scripts.h"
#include "pool/redis/redis_trouble.h"

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Gives an empty string for a null reply or one of any other type, so a caller can't tell those
// from an empty value; the length comes from the reply, which keeps zero bytes inside a value.
std::string Text(const redisReply *r) { return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : ""; }

// The words are kept as pointers, so the script and the key count must outlive the Append. The
// count is sent as a single character, which limits a script to 9 keys.
RedisArgs Script(const char *text, size_t length, const char *keyCount) {
    RedisArgs eval;
    eval.Ref("EVAL", 4).Ref(text, length).Ref(keyCount, 1);
    return eval;
}

// The reading's transaction on the link; NoPool or Read with *out filled.
ViewResult SendReading(RedisLink *link, RedisPoolView *out) {
    const RedisKeys &k = RedisPoolKeys();
    // EXEC answers with one element for each command queued after MULTI, in this order: 0 the pool
    // key, 1 the order, 2 the values, 3 the stems' lists, 4 the counts. The indexes below depend
    // on it.
    Append(link, RedisArgs().Ref("MULTI", 5));
    Append(link, RedisArgs().Ref("EXISTS", 6).Ref(k.pool));
    Append(link, RedisArgs().Ref("ZRANGE", 6).Ref(k.order).Ref("0", 1).Ref("-1", 2));
    Append(link, RedisArgs().Ref("HGETALL", 7).Ref(k.vars));
    Append(link, Script(redis_scripts::kStemLists, sizeof redis_scripts::kStemLists - 1, "1")
                     .Ref(k.stems)
                     .Ref(k.stemBase));
    Append(link, RedisArgs().Ref("HGETALL", 7).Ref(k.counts));
    Append(link, RedisArgs().Ref("EXEC", 4));
    AppendFenceWatch(link);
    RedisReplies replies;
    if (!ReadReplies(link, &replies, "the reading of the pool")) return ViewResult::Failed;
    // The fence watch is queued behind EXEC, so EXEC's reply is the last but one.
    const redisReply *exec = replies.items[replies.items.size() - 2];
    if (!ExecRan(link, exec, "the reading of the pool")) return ViewResult::Failed;
    // Every committed save sets the pool key, so a pool whose variables were all forgotten still
    // counts as a pool.
    if (exec->element[0]->integer == 0) return ViewResult::NoPool;
    // HGETALL promises no order, so the values are looked up by name while the sorted set gives
    // the order of first saves. A name without a value is passed over.
    std::map<std::string, std::string> values;
    const redisReply *all = exec->element[2];
    for (size_t i = 0; i + 1 < all->elements; i += 2) values[Text(all->element[i])] = Text(all->element[i + 1]);
    const redisReply *order = exec->element[1];
    for (size_t i = 0; i < order->elements; ++i) {
        const std::string name = Text(order->element[i]);
        auto it = values.find(name);
        if (it != values.end()) out->vars.emplace_back(name, it->second);
    }
    const redisReply *stems = exec->element[3];
    // The script's answer is flat: a prefix, then the array of its elements, then the next prefix.
    for (size_t i = 0; i + 1 < stems->elements; i += 2) {
        const redisReply *list = stems->element[i + 1];
        if (list->elements == 0) continue;   // its elements were given up
        std::vector<std::string> elements;
        elements.reserve(list->elements);
        for (size_t e = 0; e < list->elements; ++e) elements.push_back(Text(list->element[e]));
        out->stems.emplace_back(Text(stems->element[i]), std::move(elements));
    }
    const redisReply *counts = exec->element[4];
    // Only counts above zero are kept, under the full field name such as A.0; text that is no
    // number reads as 0 and drops out.
    for (size_t i = 0; i + 1 < counts->elements; i += 2)
        if (std::atoll(Text(counts->element[i + 1]).c_str()) > 0) out->counted.insert(Text(counts->element[i]));
    return ViewResult::Read;
}

}  // namespace

ViewResult ReadRedisPool(RedisLink *link, RedisPoolView *out) {
    // Each attempt starts from an empty view, and the loop goes on only while Recover answers
    // SendAgain.
    for (int attempt = 0;; ++attempt) {
        *out = RedisPoolView{};
        const ViewResult r = SendReading(link, out);
        if (r != ViewResult::Failed) return r;
        if (Recover(link, attempt, false, "the reading of the pool") != AfterFailure::SendAgain) return r;
    }
}

ListResult RedisList(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem) {
    ClearRedisTrouble();
    RedisLink link;
    RedisPoolView view;
    ViewResult r = ViewResult::Failed;
    if (TakeLink(RedisSettings(), &link)) r = ReadRedisPool(&link, &view);
    GiveLink(&link);
    if (r == ViewResult::NoPool) return ListResult::NoPool;
    // This is also where the caller's problem text gets filled, from the trouble the failed call
    // left behind.
    if (r == ViewResult::Failed)
        return LastRedisTrouble(problem) == RedisTrouble::Unreachable ? ListResult::Unreachable : ListResult::Failed;
    out->server = RedisSettings().server + " (keys " + RedisSettings().prefix + "...)";
    for (const auto &[name, value] : view.vars) {
        // Sizes are of the whole value, only the head is cut: 10 bytes with headBytes 4 list as
        // size 10 with a 4-byte head, and add 10 to the total.
        out->scalars.push_back({name, value.size(), value.substr(0, headBytes)});
        out->bytes += value.size();
    }
    for (const auto &[prefix, elements] : view.stems) {
        // A save with no elements, or without the count, leaves the old
        // list until the stem is saved again; a load gives none of it.
        if (!view.counted.count(prefix + "0")) continue;
        ListedStem stem;
        stem.prefix = prefix;
        stem.elements = elements.size();
        for (const std::string &e : elements) {
            // Elements past headElements still count: three of 5 bytes with headElements 2 give
            // two heads, but 3 elements and 15 bytes.
            if (stem.heads.size() < headElements) stem.heads.push_back(e.substr(0, headBytes));
            out->bytes += e.size();
        }
        out->stems.push_back(std::move(stem));
    }
    return ListResult::Read;
}

StoreOutcome RedisDisplay() {
    ClearRedisTrouble();
    RedisLink link;
    RedisPoolView view;
    ViewResult r = ViewResult::Failed;
    if (TakeLink(RedisSettings(), &link)) r = ReadRedisPool(&link, &view);
    GiveLink(&link);
    if (r == ViewResult::NoPool) return RedisNoPool();
    if (r != ViewResult::Read) return {StoreAnswer::NoMemory, 0};
    // Checked only after the reading, so a missing pool or a failure is still returned when nobody
    // reads the trace.
    if (!TraceHasReader()) return {};   // no one would see the dump
    ChainDump vars;
    for (size_t i = 0; i < view.vars.size(); ++i) {
        const auto &[name, value] = view.vars[i];
        vars.Name(name.c_str(), value.data(), value.size(), i + 1);
    }
    vars.End();
    for (size_t s = 0; s < view.stems.size(); ++s) {
        const auto &[prefix, elements] = view.stems[s];
        // True only for the first stem.
        ChainDump::NextStem(s == 0);
        ChainDump stem;
        // Elements are numbered from 1: index 0 of the list for A. is shown as A.1.
        for (size_t i = 0; i < elements.size(); ++i)
            stem.Name((prefix + std::to_string(i + 1)).c_str(), elements[i].data(), elements[i].size(), i + 1);
        stem.End();
    }
    return {};
}

StoreOutcome RedisClear() {
    ClearRedisTrouble();
    const RedisKeys &k = RedisPoolKeys();
    RedisLink link;
    // had starts true so that a clear known to be applied, but whose reply was lost, ends as a
    // plain success and not as a missing pool.
    bool cleared = false, had = true, untold = false;
    if (TakeLink(RedisSettings(), &link)) {
        for (int attempt = 0;; ++attempt) {
            Append(&link, RedisArgs().Ref("MULTI", 5));
            // The count and the order of the keys must match KEYS[1] to KEYS[6] in the script; the
            // stem lists' prefix follows them and so becomes ARGV[1].
            Append(&link, Script(redis_scripts::kClear, sizeof redis_scripts::kClear - 1, "6")
                              .Ref(k.pool)
                              .Ref(k.seq)
                              .Ref(k.vars)
                              .Ref(k.order)
                              .Ref(k.counts)
                              .Ref(k.stems)
                              .Ref(k.stemBase));
            // The token is set in the same transaction as the removal, so it stands for this clear
            // only if the clear ran.
            AppendToken(&link);
            Append(&link, RedisArgs().Ref("EXEC", 4));
            AppendFenceWatch(&link);
            RedisReplies replies;
            if (ReadReplies(&link, &replies, "the clear") &&
                ExecRan(&link, replies.items[replies.items.size() - 2], "the clear")) {
                cleared = true;
                // Element 0 is the script's count of removed keys; 0 means there was no pool.
                had = replies.items[replies.items.size() - 2]->element[0]->integer != 0;
                break;
            }
            const AfterFailure next = Recover(&link, attempt, true, "the clear");
            if (next == AfterFailure::Applied) {
                cleared = true;   // what was there is gone; whether there was a pool is not known
                ClearRedisTrouble();
                break;
            }
            untold = next == AfterFailure::Untold;
            if (next != AfterFailure::SendAgain) break;
        }
    }
    GiveLink(&link);
    // Tested before cleared, which is false here too: an unknown outcome must not be reported as a
    // clear that failed.
    if (untold) return {StoreAnswer::Code, kResultUntold};
    if (!cleared) return {StoreAnswer::NoMemory, 0};
    if (!had) return RedisNoPool();
    return {};
}
