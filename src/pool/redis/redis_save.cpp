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
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "platform/memory_limit.h"
#include "pool/pool_limits.h"
#include "pool/pool_names.h"
#include "pool/redis/redis_check.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_scripts.h"
#include "pool/redis/redis_trouble.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using pool::kDefaultValue;

}  // namespace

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
    SHVBLOCK b{};
    b.shvname.strptr = const_cast<char *>(name.c_str());
    b.shvname.strlength = name.size();
    b.shvnamelen = name.size();
    b.shvcode = RXSHV_FETCH;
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

// Elements 1 to n, fetched in one chained request into 256-byte buffers, as
// shared memory's stem segment takes them; they are queued only once the
// whole stem reference has been fetched.
struct StemElements {
    std::vector<char> values;
    std::vector<char> names;
    std::vector<SHVBLOCK> blocks;
};

// The fetch's buffers stay with the thread for its next save: fresh pages for
// a 10,000-element stem cost about as much as the fetch itself. Buffers that
// grew past this go after the save.
constexpr size_t kKeptFetchBytes = 16u << 20;

void ReleaseIfLarge(StemElements *e) {
    if (e->values.capacity() + e->names.capacity() + e->blocks.capacity() * sizeof(SHVBLOCK) > kKeptFetchBytes)
        *e = StemElements{};
}

// Returns false when the call ends here (the answer is written, nothing of
// the stem is queued: the old stem stays).
StoreOutcome FetchElements(const std::string &prefix, int32_t n, StemElements *out, StoreValue *v) {
    const size_t count = static_cast<size_t>(n);
    const size_t nameRoom = prefix.size() + DecimalDigits(count) + 1;
    if (n > kRedisMaxElements ||
        !PrivateMemoryCanHold(count * (kDefaultValue + sizeof(SHVBLOCK) + nameRoom))) {
        TraceAllocError(8);
        return {StoreAnswer::NoMemory, 0};
    }
    out->values.resize(count * kDefaultValue);   // the interpreter writes each value's bytes
    out->names.resize(count * nameRoom);
    out->blocks.resize(count);
    for (size_t i = 0; i < count; ++i) {
        char *name = &out->names[i * nameRoom];
        std::memcpy(name, prefix.data(), prefix.size());
        const size_t nameLength = prefix.size() + WriteDecimal(name + prefix.size(), i + 1);
        name[nameLength] = '\0';
        SHVBLOCK &b = out->blocks[i];
        b = SHVBLOCK{};
        b.shvnext = i + 1 < count ? &out->blocks[i + 1] : nullptr;
        b.shvname.strptr = name;
        b.shvname.strlength = nameLength;
        b.shvnamelen = nameLength;
        b.shvvalue.strptr = &out->values[i * kDefaultValue];
        b.shvvalue.strlength = kDefaultValue;
        b.shvvaluelen = kDefaultValue;
        b.shvcode = RXSHV_FETCH;
    }
    const ULONG rc = CallVariablePool(out->blocks.data());
    if (PoolRequestFailed(rc)) {
        v->refused = out->blocks.data();
        return {StoreAnswer::Rejected, rc};
    }
    if (!TraceHasReader()) return {};   // no one would see the dump
    std::vector<DumpItem> dump;
    dump.reserve(count);
    for (const SHVBLOCK &b : out->blocks)
        dump.push_back({b.shvname.strptr, b.shvvalue.strptr, std::min<size_t>(b.shvvalue.strlength, kDefaultValue)});
    DumpChain(dump);
    return {};
}

// The new elements replace the stem's old ones, pushed in batches.
void QueueElements(SaveRun &s, const std::string &prefix, const StemElements &e) {
    const std::string key = s.keys->Stem(prefix);
    Queue(s, RedisArgs().Ref("DEL", 3).Ref(key));
    const size_t count = e.blocks.size();
    for (size_t first = 0; first < count; first += kPushBatch) {
        const size_t end = std::min(count, first + kPushBatch);
        RedisArgs push;
        push.Ref("RPUSH", 5).Ref(key);
        for (size_t i = first; i < end; ++i) {
            const SHVBLOCK &b = e.blocks[i];
            push.Ref(b.shvvalue.strptr, std::min<size_t>(b.shvvalue.strlength, kDefaultValue));
        }
        if (!Queue(s, push)) return;   // the link has failed: EXEC will say so
    }
    s.order.Add("s" + prefix);
}

thread_local StemElements t_elements;   // the queued commands copy what they need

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
        ReleaseIfLarge(&t_elements);
    }
    QueueFetched(s, s.name, false, s.how, s.value);
}

StoreEnd RedisEndSave(RedisSaveCall &s) {
    ReleaseIfLarge(&t_elements);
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
