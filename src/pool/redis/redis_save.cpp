// KvSave on Redis. The values are fetched from the caller as KvSave on
// shared memory fetches them, and every change is queued in one MULTI that
// EXEC applies at the end of the call: the pool changes all at once or not
// at all. Each name of the list is a unit, as on shared memory: a unit that
// fails queues nothing and the call ends there, with the units before it
// applied. The order of first saves is given inside the transaction (a
// script takes the counter), and the connection's token is set in it too:
// the whole call is one round trip, and a save whose answer was lost can
// be asked about (redis_check.h).
#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/redis/redis_check.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_scripts.h"
#include "pool/redis/redis_trouble.h"
#include "pool/value_fetch.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class RedisFetched { Saved, NoValue, Ended };

// One KvSave: the link, and what the current sending has queued.
struct RedisSaveCall {
    RedisLink link;
    RedisLink *linkp = &link;
    const RedisKeys *keys = nullptr;
    RedisArgs order;             // the steps of the order script, in the order of the save
    int attempt = 0;
    // The unit in progress: fetched, queued only when the whole unit was had.
    std::string name, countName, value, countValue;
    RedisFetched how = RedisFetched::NoValue, count = RedisFetched::NoValue;
    bool stem = false;
    int32_t elements = 0;
};

namespace {

using SaveRun = RedisSaveCall;
using Fetched = RedisFetched;

bool Queue(SaveRun &s, const RedisArgs &a) { return Append(s.linkp, a) && FlushIfLarge(s.linkp); }

void Forget(SaveRun &s, const std::string &name, bool count) {
    Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->vars).Ref(name));
    s.order.Add("f" + name);
    if (count) Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->counts).Ref(name));
}

void Keep(SaveRun &s, const std::string &name, const char *value, size_t length) {
    Queue(s, RedisArgs().Ref("HSET", 4).Ref(s.keys->vars).Ref(name).Ref(value, length));
    s.order.Add("k" + name);
}

// One variable fetched from the caller; nothing is queued yet, so a unit
// that ends here leaves the pool as it was. Ended answers the failure.
Fetched FetchOne(const std::string &name, std::string *value, StoreOutcome *out, StoreValue *v) {
    SHVBLOCK b;
    VariableRequest(&b, RXSHV_FETCH, const_cast<char *>(name.c_str()), name.size(), nullptr, 0);
    const ULONG rc = CallVariablePool(&b);
    const char *text = b.shvvalue.strptr ? b.shvvalue.strptr : "";
    const size_t length = b.shvvalue.strptr ? b.shvvalue.strlength : 0;
    Fetched how = Fetched::Saved;
    if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) {
        *out = {StoreAnswer::Rejected, rc};
        how = Fetched::Ended;
    } else if (rc & RXSHV_NEWV) {   // no value: the variable leaves the pool
        *out = {StoreAnswer::NoValue, 0};
        how = Fetched::NoValue;
    } else if (length > kRedisLargestValue) {
        // The server would cut the connection in the middle of the transaction.
        TraceValueTooLong(name.c_str(), static_cast<unsigned long>(length), kRedisLargestValue);
        *out = {StoreAnswer::Code, 4};
        how = Fetched::Ended;
    } else {
        value->assign(text, length);
        *out = {};
        *v = {name.c_str(), value->data(), strnlen(value->data(), length), length, length};
    }
    FreeInterpreterValue(b.shvvalue.strptr);
    return how;
}

// Queues what a fetch found: the value kept, or the name forgotten.
void QueueFetched(SaveRun &s, const std::string &name, bool count, Fetched how, const std::string &value) {
    if (how == Fetched::Saved)
        Keep(s, name, value.data(), value.size());
    else if (how == Fetched::NoValue)
        Forget(s, name, count);
}

void SetCount(SaveRun &s, const std::string &countName, int32_t n) {
    Queue(s, RedisArgs().Ref("HSET", 4).Ref(s.keys->counts).Ref(countName).Add(std::to_string(n)));
}

// The stem's elements, fetched whole (pool/value_fetch.h); they are queued
// only once the whole stem reference has been fetched. Answers "2" at once, before anything is fetched, for more elements than a
// stem may have on the server.
StoreOutcome FetchElements(const std::string &prefix, int32_t n, FetchedStem *out, StoreValue *v) {
    out->bytes.clear();
    out->ends.clear();
    if (n > kRedisMaxElements) {
        TraceStemTooLarge(prefix.c_str(), static_cast<long>(n), static_cast<long>(kRedisMaxElements));
        return {StoreAnswer::NoMemory, 0};
    }
    const StoreOutcome o = FetchStem(prefix.data(), prefix.size(), n, out, v);
    if (o.answer != StoreAnswer::Ok) return o;
    // One value the server cannot take would cut the connection in the middle
    // of the transaction: refused here, as a value too long for its room.
    for (size_t i = 0; i < out->Count(); ++i) {
        if (out->Length(i) <= kRedisLargestValue) continue;
        const std::string name = prefix + std::to_string(i + 1);
        TraceValueTooLong(name.c_str(), static_cast<unsigned long>(out->Length(i)), kRedisLargestValue);
        out->bytes.clear();
        out->ends.clear();
        return {StoreAnswer::Code, 4};
    }
    if (!TraceHasReader()) return {};   // no one would see the dump
    std::vector<DumpItem> dump;
    dump.reserve(out->Count());
    std::vector<char> names;
    std::vector<uint32_t> starts;
    ElementNames(prefix.data(), prefix.size(), 0, out->Count(), &names, &starts);
    for (size_t i = 0; i < out->Count(); ++i) {
        const std::string_view value = out->Value(i);
        dump.push_back({names.data() + starts[i], value.data(), value.size()});
    }
    DumpChain(dump);
    return {};
}

// The new elements replace the stem's old ones, pushed in batches of at
// most kPushBatch values and kPushBytes bytes (one value longer than that
// goes alone), so that no command comes near what the server takes in one.
void QueueElements(SaveRun &s, const std::string &prefix, const FetchedStem &e) {
    const std::string key = s.keys->Stem(prefix);
    Queue(s, RedisArgs().Ref("DEL", 3).Ref(key));
    const size_t count = e.Count();
    for (size_t first = 0; first < count;) {
        RedisArgs push;
        push.Ref("RPUSH", 5).Ref(key);
        size_t bytes = 0, i = first;
        for (; i < count && i - first < kPushBatch; ++i) {
            const std::string_view value = e.Value(i);
            if (i > first && bytes + value.size() > kPushBytes) break;
            bytes += value.size();
            push.Ref(value.data(), value.size());
        }
        first = i;
        if (!Queue(s, push)) return;   // the link has failed: EXEC will say so
    }
    s.order.Add("s" + prefix);
}

thread_local FetchedStem t_elements;   // the queued commands copy what they need

// A sending: MULTI, and the key that marks the pool as there.
void StartSending(RedisSaveCall &s) {
    s.order = RedisArgs();
    Queue(s, RedisArgs().Ref("MULTI", 5));
    Queue(s, RedisArgs().Ref("SET", 3).Ref(s.keys->pool).Ref("1", 1));
}

// The rest of a sending: the order and the token, EXEC, and the WATCH for
// the next call. True when EXEC ran it.
bool FinishSending(RedisSaveCall &s) {
    if (!s.order.words.empty()) {
        RedisArgs order;
        order.Ref("EVAL", 4).Ref(redis_scripts::kOrder, sizeof redis_scripts::kOrder - 1).Ref("3", 1);
        order.Ref(s.keys->order).Ref(s.keys->stems).Ref(s.keys->seq);
        for (size_t i = 0; i < s.order.words.size(); ++i) order.Ref(s.order.words[i], s.order.lengths[i]);
        Queue(s, order);
    }
    if (s.link.failed) return false;
    AppendToken(&s.link);
    Append(&s.link, RedisArgs().Ref("EXEC", 4));
    AppendFenceWatch(&s.link);
    RedisReplies replies;
    return ReadReplies(&s.link, &replies, "the save") &&
           ExecRan(&s.link, replies.items[replies.items.size() - 2], "the save");
}

}  // namespace

// A stem reference is one unit: the count S.0 and, when it holds a positive
// number, the elements; then the stem's own value S. Everything is fetched
// first and queued only when all of it was had (RedisEndUnit), so a unit
// that fails keeps the old stem whole.

bool RedisBeginSave(RedisSaveCall &s, StoreOutcome *out) {
    ClearRedisTrouble();
    s.keys = &RedisPoolKeys();
    if (!TakeLink(RedisSettings(), &s.link)) {
        GiveLink(&s.link);
        *out = {StoreAnswer::NoMemory, 0};
        return false;
    }
    StartSending(s);
    return true;
}

StoreOutcome RedisSaveName(RedisSaveCall &s, const char *name, StoreValue *v) {
    if (s.link.failed) return {StoreAnswer::Stop, 0};   // the reading of the replies reports it
    s.stem = false;
    s.name = name;
    StoreOutcome out;
    s.how = FetchOne(s.name, &s.value, &out, v);
    return out;
}

StoreOutcome RedisSaveCount(RedisSaveCall &s, const char *prefix, StoreValue *v) {
    if (s.link.failed) return {StoreAnswer::Stop, 0};
    s.stem = true;
    s.name = prefix;
    s.countName = s.name + "0";
    s.elements = 0;
    StoreOutcome out;
    s.count = FetchOne(s.countName, &s.countValue, &out, v);
    return out;
}

StoreOutcome RedisSaveElements(RedisSaveCall &s, int32_t elements, StoreValue *v) {
    // A count of 0 or less saves no elements and leaves the old ones where
    // they are, as shared memory leaves the stem's old segment.
    s.elements = elements;
    if (elements <= 0) return {};
    return FetchElements(s.name, elements, &t_elements, v);
}

StoreOutcome RedisSaveDefault(RedisSaveCall &s, StoreValue *v) {
    StoreOutcome out;
    s.how = FetchOne(s.name, &s.value, &out, v);
    return out;
}

void RedisEndUnit(RedisSaveCall &s) {
    if (s.stem) {
        QueueFetched(s, s.countName, true, s.count, s.countValue);
        if (s.count == Fetched::Saved) {
            SetCount(s, s.countName, s.elements > 0 ? s.elements : 0);
            if (s.elements > 0) QueueElements(s, s.name, t_elements);
        }
        t_elements.ReleaseIfLarge();
    }
    QueueFetched(s, s.name, false, s.how, s.value);
}

StoreEnd RedisEndSave(RedisSaveCall &s) {
    t_elements.ReleaseIfLarge();
    StoreEnd end = StoreEnd::Kept;
    if (!FinishSending(s)) {
        const AfterFailure next = Recover(&s.link, s.attempt, true, "the save");
        if (next == AfterFailure::Applied) {
            ClearRedisTrouble();
        } else if (next == AfterFailure::Answer2) {
            end = StoreEnd::Lost;   // nothing of this call was saved
        } else {
            ++s.attempt;
            StartSending(s);
            return StoreEnd::Again;
        }
    }
    GiveLink(&s.link);
    return end;
}

namespace {
thread_local std::optional<RedisSaveCall> t_save;
}  // namespace

RedisSaveCall *RedisOpenSave(StoreOutcome *out) {
    if (RedisBeginSave(t_save.emplace(), out)) return &*t_save;
    t_save.reset();
    return nullptr;
}

void RedisCloseSave() { t_save.reset(); }
