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
#include "platform/memory_limit.h"
#include "pool/pool_limits.h"
#include "pool/pool_names.h"
#include "pool/redis/redis_check.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_scripts.h"
#include "pool/redis/redis_trouble.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using pool::kDefaultValue;
using pool::kMaxNameLength;

struct SaveRun {
    RedisLink *link = nullptr;
    const RedisKeys *keys = nullptr;
    RedisArgs order;             // the steps of the order script, in the order of the save
    PRXSTRING retstr = nullptr;
    bool answered = false;       // retstr holds a failure
};

bool Queue(SaveRun &s, const RedisArgs &a) { return Append(s.link, a) && FlushIfLarge(s.link); }

void Forget(SaveRun &s, const std::string &name, bool count) {
    Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->vars).Ref(name));
    s.order.Add("f" + name);
    if (count) Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->counts).Ref(name));
}

void Keep(SaveRun &s, const std::string &name, const char *value, size_t length) {
    Queue(s, RedisArgs().Ref("HSET", 4).Ref(s.keys->vars).Ref(name).Ref(value, length));
    s.order.Add("k" + name);
}

void Fail(SaveRun &s) { s.answered = true; }

enum class Fetched { Saved, NoValue, Ended };

// One variable fetched from the caller; nothing is queued yet, so a unit
// that ends here leaves the pool as it was. Ended answers the failure.
Fetched FetchOne(SaveRun &s, const std::string &name, std::string *value) {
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
        AnswerPoolFailure(s.retstr, rc);
        Fail(s);
        how = Fetched::Ended;
    } else if (rc & RXSHV_NEWV) {   // no value: the variable leaves the pool
        how = Fetched::NoValue;
    } else {
        const TracedValue shown(text, strnlen(text, length));
        TracePrintf("%s = |%.*s|, Length = %zu,%zu\n", name.c_str(), shown.length, shown.text, length, length);
        value->assign(text, length);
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

int32_t ElementCount(const std::string &value, const std::string &countName) {
    const size_t n = strnlen(value.data(), value.size());
    int32_t count = 0;
    if (n < 15 && ParseNumber(std::string(value.data(), n).c_str(), &count)) return count;
    const TracedValue shown(value.data(), n);
    TracePrintf("Invalid stem.0 value of %.*s from %s\n", shown.length, shown.text, countName.c_str());
    return 0;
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
bool FetchElements(SaveRun &s, const std::string &prefix, int32_t n, StemElements *out) {
    const size_t count = static_cast<size_t>(n);
    if (prefix.size() + DecimalDigits(count) > kMaxNameLength) {
        TracePrintf("Element names of stem %.32s... are %zu long, max is %zu\n", prefix.c_str(),
                    prefix.size() + DecimalDigits(count), kMaxNameLength);
        ResultWrongCall(s.retstr);
        Fail(s);
        return false;
    }
    const size_t nameRoom = prefix.size() + DecimalDigits(count) + 1;
    if (n > kRedisMaxElements ||
        !PrivateMemoryCanHold(count * (kDefaultValue + sizeof(SHVBLOCK) + nameRoom))) {
        TracePrintf("Alloc error for memory: %d\n", 8);
        ResultNoMemory(s.retstr);
        Fail(s);
        return false;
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
        TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
        for (const SHVBLOCK &b : out->blocks)
            if (b.shvret & RXSHV_TRUNC)
                TracePrintf("Variable for %s is %lu long, max is %lu\n", b.shvname.strptr, b.shvvaluelen,
                            b.shvvalue.strlength);
        ResultCode(s.retstr, static_cast<long>(PoolFailureCode(rc)));
        Fail(s);
        return false;
    }
    if (!TraceHasReader()) return true;   // no one would see the dump
    std::vector<DumpItem> dump;
    dump.reserve(count);
    for (const SHVBLOCK &b : out->blocks)
        dump.push_back({b.shvname.strptr, b.shvvalue.strptr, std::min<size_t>(b.shvvalue.strlength, kDefaultValue)});
    DumpChain(dump);
    return true;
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

void RefuseLongName(SaveRun &s, const char *word, size_t length) {
    TracePrintf("Variable name %.32s... is %zu long, max is %zu\n", word, length, kMaxNameLength);
    ResultWrongCall(s.retstr);
    Fail(s);
}

// A stem reference is one unit: the count S.0 and, when it holds a positive
// number, the elements; then the stem's own value S. Everything is fetched
// first and queued only when all of it was had, so a unit that fails keeps
// the old stem whole. Returns false when the call ends.
bool SaveStem(SaveRun &s, const std::string &prefix) {
    const std::string countName = prefix + "0";
    std::string countValue, defaultValue;
    const Fetched count = FetchOne(s, countName, &countValue);
    if (count == Fetched::Ended) return false;
    int32_t n = 0;
    thread_local StemElements elements;   // the queued commands copy what they need
    if (count == Fetched::Saved) {
        // A count of 0 or less saves no elements and leaves the old ones
        // where they are, as shared memory leaves the stem's old segment.
        n = ElementCount(countValue, countName);
        if (n > 0 && !FetchElements(s, prefix, n, &elements)) {
            ReleaseIfLarge(&elements);
            return false;
        }
    }
    const Fetched stemValue = FetchOne(s, prefix, &defaultValue);
    if (stemValue == Fetched::Ended) {
        ReleaseIfLarge(&elements);
        return false;
    }

    QueueFetched(s, countName, true, count, countValue);
    if (count == Fetched::Saved) {
        SetCount(s, countName, n > 0 ? n : 0);
        if (n > 0) QueueElements(s, prefix, elements);
    }
    ReleaseIfLarge(&elements);
    QueueFetched(s, prefix, false, stemValue, defaultValue);
    return true;
}

// Works through the list; false when it ended early (the answer is written).
bool SaveWords(SaveRun &s, const char *text) {
    char word[pool::kNameBuffer];
    size_t pos = 0, length = 0;
    while (NextWord(text, &pos, word, &length)) {
        if (s.link->failed) return true;   // the reading of the replies reports it
        if (length > kMaxNameLength) {
            RefuseLongName(s, word, length);
            return false;
        }
        const char *period = std::strchr(word, '.');
        if (!period) {
            std::string value;
            const Fetched how = FetchOne(s, word, &value);
            if (how == Fetched::Ended) return false;
            QueueFetched(s, word, false, how, value);
            continue;
        }
        const size_t prefixLength = static_cast<size_t>(period - word) + 1;
        word[prefixLength] = '\0';
        if (prefixLength + 1 > kMaxNameLength) {
            RefuseLongName(s, word, prefixLength + 1);
            return false;
        }
        if (!SaveStem(s, word)) return false;
    }
    return true;
}

// One sending of the save: MULTI, the units, the order and the token, EXEC,
// and the WATCH for the next call. True when EXEC ran it.
bool SendSave(SaveRun &s, const char *text) {
    Queue(s, RedisArgs().Ref("MULTI", 5));
    Queue(s, RedisArgs().Ref("SET", 3).Ref(s.keys->pool).Ref("1", 1));
    SaveWords(s, text);
    if (!s.order.words.empty()) {
        RedisArgs order;
        order.Ref("EVAL", 4).Ref(redis_scripts::kOrder, sizeof redis_scripts::kOrder - 1).Ref("3", 1);
        order.Ref(s.keys->order).Ref(s.keys->stems).Ref(s.keys->seq);
        for (size_t i = 0; i < s.order.words.size(); ++i) order.Ref(s.order.words[i], s.order.lengths[i]);
        Queue(s, order);
    }
    if (s.link->failed) return false;
    AppendToken(s.link);
    Append(s.link, RedisArgs().Ref("EXEC", 4));
    AppendFenceWatch(s.link);
    RedisReplies replies;
    return ReadReplies(s.link, &replies, "the save") &&
           ExecRan(s.link, replies.items[replies.items.size() - 2], "the save");
}

}  // namespace

void RedisSave(ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    if (argc > 1) return ResultWrongCall(retstr);
    TracePrintf("====> VySave entered\n");
    ClearRedisTrouble();
    NameList list;
    if (!GetNameList(argc, argv, &list, retstr)) return;
    TracePrintf("Saving variable(s): %s\n", list.text);

    RedisLink link;
    bool saved = false;
    bool answered = false;
    if (TakeLink(RedisSettings(), &link)) {
        for (int attempt = 0;; ++attempt) {
            SaveRun s;
            s.link = &link;
            s.keys = &RedisPoolKeys();
            s.retstr = retstr;
            const bool ran = SendSave(s, list.text);
            answered = s.answered;
            if (ran) {
                saved = true;
                break;
            }
            const AfterFailure next = Recover(&link, attempt, true, "the save");
            if (next == AfterFailure::Applied) {
                saved = true;
                ClearRedisTrouble();
                break;
            }
            if (next == AfterFailure::Answer2) break;
        }
    }
    GiveLink(&link);
    ReleaseNameList(&list);
    if (!saved) return ResultNoMemory(retstr);   // nothing of this call was saved
    if (!answered) ResultZero(retstr);
}
