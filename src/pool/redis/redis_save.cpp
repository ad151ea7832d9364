// KvSave on Redis. The values are fetched from the caller as KvSave on
// shared memory fetches them, and the call is one MULTI that EXEC applies
// at the end: each stem's new elements are pushed to a staging list of
// their own, and one script (redis_scripts::kCommit) then makes the whole
// change or none of it, after looking at the kind of every key it writes. A
// server runs the rest of a transaction after one of its commands failed,
// so no write of the pool's own keys stands outside that script. Each name
// of the list is a unit, as on shared memory: a unit that fails adds no
// step and the call ends there, with the units before it applied. The order
// of first saves and the connection's token are set by the same script: the
// whole call is one round trip, and the token is there only when the save
// was made, so that a save whose answer was lost can be asked about
// (redis_check.h).
#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/chain_dump.h"
#include "pool/redis/redis_check.h"
#include "pool/redis/redis_connect.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_scripts.h"
#include "pool/redis/redis_trouble.h"
#include "pool/value_fetch.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

enum class RedisFetched { Saved, NoValue, Ended };

// One KvSave: the link, and what the current sending has queued.
struct RedisSaveCall final : StoreSaveCall {
    StoreOutcome SaveName(const char *name, StoreValue *v) override;
    StoreOutcome SaveCount(const char *prefix, size_t prefixLength, StoreValue *v) override;
    StoreOutcome SaveElements(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) override;
    StoreOutcome SaveDefault(const char *prefix, size_t prefixLength, StoreValue *v) override;
    void EndUnit() override;
    StoreEnd End(const StoreOutcome &walk) override;

    RedisLink link;
    RedisLink *linkp = &link;
    const RedisKeys *keys = nullptr;
    RedisArgs steps;             // the commit's steps (redis_scripts::kCommit), in the order of the save
    RedisArgs staging;           // each staging key and where the commit puts it
    size_t staged = 0;           // staging keys so far
    size_t inlineBytes = 0;      // values carried in the commit itself
    size_t queued = 0;           // commands queued in the MULTI so far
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

bool Queue(SaveRun &s, const RedisArgs &a) {
    ++s.queued;
    return Append(s.linkp, a) && FlushIfLarge(s.linkp);
}

void Forget(SaveRun &s, const std::string &name, bool count) { s.steps.Ref(count ? "F" : "f", 1).Add(name); }

// A new staging key of the call's connection, which the commit moves to
// `to`; the commit's steps name it by its number, s.staged.
const std::string &Stage(SaveRun &s, const std::string &to) {
    s.staging.Add(s.link.conn->stagingBase + std::to_string(++s.staged)).Add(to);
    return s.staging.owned.end()[-2];
}

// The value goes with the commit, moved into its step (the fetched text is
// not needed again); or, once the commit would carry more than kPushBytes
// of values, ahead of it in a staging string of its own, so that no
// command comes near what a server takes in one.
void Keep(SaveRun &s, const std::string &name, std::string &&value) {
    if (s.link.failed || s.inlineBytes + value.size() <= kPushBytes) {
        s.inlineBytes += value.size();
        s.steps.Ref("k", 1).Add(name).Add(std::move(value));
        return;
    }
    const std::string &key = Stage(s, s.keys->vars);
    s.steps.Ref("K", 1).Add(name).Add(std::to_string(s.staged));
    Queue(s, RedisArgs().Ref("SET", 3).Ref(key).Ref(value));
}

// One variable fetched from the caller, as every store fetches one
// (pool/value_fetch.h); nothing is queued yet, so a unit that ends here
// leaves the pool as it was. Ended answers the failure.
thread_local std::vector<char> t_fetch;
constexpr size_t kKeptFetchBytes = 1u << 20;

Fetched FetchOne(const std::string &name, std::string *value, StoreOutcome *out, StoreValue *v) {
    SHVBLOCK b{};
    const ULONG rc = FetchVariable(name.c_str(), name.size(), &t_fetch, &b);
    const size_t length = b.shvvalue.strlength;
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
        value->assign(t_fetch.data(), length);
        *out = {};
        *v = {name.c_str(), value->data(), strnlen(value->data(), length), length, length};
    }
    if (t_fetch.size() > kKeptFetchBytes) std::vector<char>().swap(t_fetch);
    return how;
}

// The step of what a fetch found: the value kept, or the name forgotten.
void StepFetched(SaveRun &s, const std::string &name, bool count, Fetched how, std::string &value) {
    if (how == Fetched::Saved)
        Keep(s, name, std::move(value));
    else if (how == Fetched::NoValue)
        Forget(s, name, count);
}

void SetCount(SaveRun &s, const std::string &countName, int32_t n) {
    s.steps.Ref("c", 1).Add(countName).Add(std::to_string(n));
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
    std::vector<char> names;
    std::vector<uint32_t> starts;
    ElementNames(prefix.data(), prefix.size(), 0, out->Count(), &names, &starts);
    ChainDump dump;
    for (size_t i = 0; i < out->Count(); ++i) {
        const std::string_view value = out->Value(i);
        dump.Name(names.data() + starts[i], value.data(), value.size(), i + 1);
    }
    dump.End();
    return {};
}

// The new elements go to a staging list, which the commit makes the stem's
// list: pushed in batches of at most kPushBatch values and kPushBytes bytes
// (one value longer than that goes alone), so that no command comes near
// what the server takes in one.
void QueueElements(SaveRun &s, const std::string &prefix, const FetchedStem &e) {
    if (s.link.failed) return;   // EXEC will not be sent; the link says why
    const std::string &key = Stage(s, s.keys->Stem(prefix));
    s.steps.Ref("s", 1).Add(prefix).Add(std::to_string(s.staged)).Add(std::to_string(e.Count()));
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
}

thread_local FetchedStem t_elements;   // the queued commands copy what they need

// A sending: MULTI; the steps come with the units.
void StartSending(RedisSaveCall &s) {
    s.steps = RedisArgs();
    s.staging = RedisArgs();
    s.staged = 0;
    s.inlineBytes = 0;
    s.queued = 0;
    Append(s.linkp, RedisArgs().Ref("MULTI", 5));
}

// The commit's answer: true when it made the save; otherwise it said why
// not (a key of another kind, a write its user may not run), traced so.
bool Committed(RedisLink *link, const redisReply *r) {
    if (r && r->type == REDIS_REPLY_INTEGER && r->integer == 1) return true;
    std::string why = "it did not make the save";
    if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 1 && r->element[0]->type == REDIS_REPLY_STRING)
        why.assign(r->element[0]->str, r->element[0]->len);
    link->fault = LinkFault::Refused;
    link->failed = true;
    TraceTrouble(RedisTrouble::Refused, "Redis server %s refused the save: %s\n", link->conn->label.c_str(),
                 Scrubbed(*link->config, why).c_str());
    return false;
}

// The rest of a sending: the commit, the staging lists' removal (a no-op
// once the commit has renamed them), EXEC, and the WATCH for the next call.
// True when EXEC ran it and the commit made the save.
bool FinishSending(RedisSaveCall &s) {
    if (s.link.failed) return false;
    const RedisKeys &k = *s.keys;
    RedisArgs commit;
    commit.Ref("EVAL", 4).Ref(redis_scripts::kCommit, sizeof redis_scripts::kCommit - 1);
    commit.Add(std::to_string(7 + 2 * s.staged));
    commit.Ref(k.pool).Ref(k.seq).Ref(k.vars).Ref(k.order).Ref(k.counts).Ref(k.stems).Ref(s.link.conn->tokenKey);
    for (size_t i = 0; i < s.staging.words.size(); ++i) commit.Ref(s.staging.words[i], s.staging.lengths[i]);
    commit.Add(NextWriteNumber(&s.link)).Add(std::to_string(TokenLifeMs(*s.link.config)));
    for (size_t i = 0; i < s.steps.words.size(); ++i) commit.Ref(s.steps.words[i], s.steps.lengths[i]);
    const size_t at = s.queued;
    Queue(s, commit);
    if (s.staged > 0) {
        RedisArgs drop;
        drop.Ref("DEL", 3);
        for (size_t i = 0; i < s.staging.words.size(); i += 2) drop.Ref(s.staging.words[i], s.staging.lengths[i]);
        Queue(s, drop);
    }
    if (s.link.failed) return false;
    Append(&s.link, RedisArgs().Ref("EXEC", 4));
    AppendFenceWatch(&s.link);
    RedisReplies replies;
    if (!ReadReplies(&s.link, &replies, "the save")) return false;
    const redisReply *exec = replies.items[replies.items.size() - 2];
    return ExecRan(&s.link, exec, "the save") && Committed(&s.link, exec->element[at]);
}

}  // namespace

// A stem reference is one unit: the count S.0 and, when it holds a positive
// number, the elements; then the stem's own value S. Everything is fetched
// first and queued only when all of it was had (RedisEndUnit), so a unit
// that fails keeps the old stem whole.

StoreSaveCall *RedisBeginSave(StoreCallRoom &room, StoreOutcome *out) {
    ClearRedisTrouble();
    RedisSaveCall &s = *room.Make<RedisSaveCall>();
    s.keys = &RedisPoolKeys();
    if (!TakeLink(RedisSettings(), &s.link)) {
        GiveLink(&s.link);
        *out = {StoreAnswer::NoMemory, 0};
        room.Close();
        return nullptr;
    }
    StartSending(s);
    return &s;
}

StoreOutcome RedisSaveCall::SaveName(const char *word, StoreValue *v) {
    RedisSaveCall &s = *this;
    if (s.link.failed) return {StoreAnswer::Stop, 0};   // the reading of the replies reports it
    s.stem = false;
    s.name = word;
    StoreOutcome out;
    s.how = FetchOne(s.name, &s.value, &out, v);
    return out;
}

StoreOutcome RedisSaveCall::SaveCount(const char *prefix, size_t, StoreValue *v) {
    RedisSaveCall &s = *this;
    if (s.link.failed) return {StoreAnswer::Stop, 0};
    s.stem = true;
    s.name = prefix;
    s.countName = s.name + "0";
    s.elements = 0;
    StoreOutcome out;
    s.count = FetchOne(s.countName, &s.countValue, &out, v);
    return out;
}

StoreOutcome RedisSaveCall::SaveElements(const char *, size_t, int32_t n, StoreValue *v) {
    // A count of 0 or less saves no elements and leaves the old ones where
    // they are, as shared memory leaves the stem's old segment.
    elements = n;
    if (n <= 0) return {};
    return FetchElements(name, n, &t_elements, v);
}

StoreOutcome RedisSaveCall::SaveDefault(const char *, size_t, StoreValue *v) {
    StoreOutcome out;
    how = FetchOne(name, &value, &out, v);
    return out;
}

void RedisSaveCall::EndUnit() {
    RedisSaveCall &s = *this;
    if (s.stem) {
        const bool counted = s.count == Fetched::Saved;
        StepFetched(s, s.countName, true, s.count, s.countValue);
        if (counted) {
            SetCount(s, s.countName, s.elements > 0 ? s.elements : 0);
            if (s.elements > 0) QueueElements(s, s.name, t_elements);
        }
        t_elements.ReleaseIfLarge();
    }
    StepFetched(s, s.name, false, s.how, s.value);
}

StoreEnd RedisSaveCall::End(const StoreOutcome &) {
    RedisSaveCall &s = *this;
    t_elements.ReleaseIfLarge();
    StoreEnd end = StoreEnd::Kept;
    if (!FinishSending(s)) {
        const AfterFailure next = Recover(&s.link, s.attempt, true, "the save");
        if (next == AfterFailure::Applied) {
            ClearRedisTrouble();
        } else if (next == AfterFailure::Answer2) {
            end = StoreEnd::Lost;   // nothing of this call was saved
        } else if (next == AfterFailure::Untold) {
            end = StoreEnd::Untold;
        } else {
            ++s.attempt;
            StartSending(s);
            return StoreEnd::Again;
        }
    }
    GiveLink(&s.link);
    return end;
}
