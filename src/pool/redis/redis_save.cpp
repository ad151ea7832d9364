// KvSave on Redis. The values are fetched from the caller as KvSave on
// shared memory fetches them, and every change is queued in one MULTI that
// EXEC applies at the end of the call: the pool changes all at once or not
// at all. Where shared memory ends a call early (a name the interpreter
// rejects, a name too long), what came before is applied, as it stays saved
// there.
#include "bridge/variable_pool.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/memory_limit.h"
#include "pool/pool_layout.h"
#include "pool/pool_names.h"
#include "pool/redis/redis_pool.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using pool::kDefaultValue;
using pool::kMaxNameLength;

struct SaveRun {
    RedisLink link;
    const RedisKeys *keys = nullptr;
    uint64_t score = 0;          // the next entry's place in the order of first saves
    PRXSTRING retstr = nullptr;
    bool answered = false;       // retstr holds a failure
};

bool Queue(SaveRun &s, const RedisArgs &a) { return Append(&s.link, a) && FlushIfLarge(&s.link); }

void Forget(SaveRun &s, const std::string &name, bool count) {
    Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->vars).Ref(name));
    Queue(s, RedisArgs().Ref("ZREM", 4).Ref(s.keys->order).Ref(name));
    if (count) Queue(s, RedisArgs().Ref("HDEL", 4).Ref(s.keys->counts).Ref(name));
}

void Keep(SaveRun &s, const std::string &name, const char *value, size_t length) {
    Queue(s, RedisArgs().Ref("HSET", 4).Ref(s.keys->vars).Ref(name).Ref(value, length));
    Queue(s, RedisArgs().Ref("ZADD", 4).Ref(s.keys->order).Ref("NX", 2).Add(std::to_string(s.score++)).Ref(name));
}

void Fail(SaveRun &s) { s.answered = true; }

enum class Fetched { Saved, NoValue, Ended };

// One variable, fetched into storage of the interpreter. *value receives a
// saved count's value, from which its elements are counted.
Fetched SaveOne(SaveRun &s, const std::string &name, bool count, std::string *value) {
    SHVBLOCK b{};
    b.shvname.strptr = const_cast<char *>(name.c_str());
    b.shvname.strlength = name.size();
    b.shvnamelen = name.size();
    b.shvcode = RXSHV_FETCH;
    const ULONG rc = CallVariablePool(&b);
    const char *text = b.shvvalue.strptr ? b.shvvalue.strptr : "";
    const size_t length = b.shvvalue.strptr ? b.shvvalue.strlength : 0;
    if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) {
        FreeInterpreterValue(b.shvvalue.strptr);
        Forget(s, name, count);
        AnswerPoolFailure(s.retstr, rc);
        Fail(s);
        return Fetched::Ended;
    }
    if (rc & RXSHV_NEWV) {   // no value: the variable leaves the pool
        FreeInterpreterValue(b.shvvalue.strptr);
        Forget(s, name, count);
        return Fetched::NoValue;
    }
    TracePrintf("%s = |%.*s|, Length = %zu,%zu\n", name.c_str(), static_cast<int>(strnlen(text, length)), text,
                length, length);
    Keep(s, name, text, length);
    if (value) value->assign(text, length);
    FreeInterpreterValue(b.shvvalue.strptr);
    return Fetched::Saved;
}

int32_t ElementCount(const std::string &value, const std::string &countName) {
    const size_t n = strnlen(value.data(), value.size());
    int32_t count = 0;
    if (n < 15 && ParseNumber(std::string(value.data(), n).c_str(), &count)) return count;
    TracePrintf("Invalid stem.0 value of %.*s from %s\n", static_cast<int>(n), value.data(), countName.c_str());
    return 0;
}

void SetCount(SaveRun &s, const std::string &countName, int32_t n) {
    Queue(s, RedisArgs().Ref("HSET", 4).Ref(s.keys->counts).Ref(countName).Add(std::to_string(n)));
}

// Elements 1 to n in one chained fetch into 256-byte buffers, as shared
// memory's stem segment takes them, then pushed in batches. Returns false
// when the call ends here.
bool SaveElements(SaveRun &s, const std::string &prefix, const std::string &countName, int32_t n) {
    const std::string key = s.keys->Stem(prefix);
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
        // The stem's old elements are gone, as shared memory has destroyed
        // the stem's old segment when the new one cannot be had.
        Queue(s, RedisArgs().Ref("DEL", 3).Ref(key));
        SetCount(s, countName, 0);
        TracePrintf("Alloc error for memory: %d\n", 8);
        ResultNoMemory(s.retstr);
        Fail(s);
        return false;
    }
    std::vector<char> values(count * kDefaultValue, '\0');
    std::vector<char> names(count * nameRoom);
    std::vector<SHVBLOCK> blocks(count);
    for (size_t i = 0; i < count; ++i) {
        char *name = &names[i * nameRoom];
        std::memcpy(name, prefix.data(), prefix.size());
        const size_t nameLength = prefix.size() + WriteDecimal(name + prefix.size(), i + 1);
        name[nameLength] = '\0';
        SHVBLOCK &b = blocks[i];
        b.shvnext = i + 1 < count ? &blocks[i + 1] : nullptr;
        b.shvname.strptr = name;
        b.shvname.strlength = nameLength;
        b.shvnamelen = nameLength;
        b.shvvalue.strptr = &values[i * kDefaultValue];
        b.shvvalue.strlength = kDefaultValue;
        b.shvvaluelen = kDefaultValue;
        b.shvcode = RXSHV_FETCH;
    }
    Queue(s, RedisArgs().Ref("DEL", 3).Ref(key));
    const ULONG rc = CallVariablePool(blocks.data());
    if (PoolRequestFailed(rc)) {
        TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
        for (const SHVBLOCK &b : blocks)
            if (b.shvret & RXSHV_TRUNC)
                TracePrintf("Variable for %s is %lu long, max is %lu\n", b.shvname.strptr, b.shvvaluelen,
                            b.shvvalue.strlength);
        // Nothing of the stem's elements stays, and the count leads no load to them.
        SetCount(s, countName, 0);
        ResultCode(s.retstr, static_cast<long>(PoolFailureCode(rc)));
        Fail(s);
        return false;
    }
    std::vector<DumpItem> dump;
    dump.reserve(count);
    for (size_t first = 0; first < count; first += kPushBatch) {
        const size_t end = std::min(count, first + kPushBatch);
        RedisArgs push;
        push.Ref("RPUSH", 5).Ref(key);
        for (size_t i = first; i < end; ++i) {
            const SHVBLOCK &b = blocks[i];
            const size_t length = std::min<size_t>(b.shvvalue.strlength, kDefaultValue);
            push.Ref(b.shvvalue.strptr, length);
            dump.push_back({b.shvname.strptr, b.shvvalue.strptr, length});
        }
        if (!Queue(s, push)) return true;   // the link has failed: EXEC will say so
    }
    SetCount(s, countName, n);
    Queue(s, RedisArgs().Ref("ZADD", 4).Ref(s.keys->stems).Ref("NX", 2).Add(std::to_string(s.score++)).Ref(prefix));
    DumpChain(dump);
    return true;
}

void RefuseLongName(SaveRun &s, const char *word, size_t length) {
    TracePrintf("Variable name %.32s... is %zu long, max is %zu\n", word, length, kMaxNameLength);
    ResultWrongCall(s.retstr);
    Fail(s);
}

// A stem reference: the count S.0 and, when it holds a positive number, the
// elements; then the stem's own value S. Returns false when the call ends.
bool SaveStem(SaveRun &s, const std::string &prefix) {
    const std::string countName = prefix + "0";
    std::string value;
    switch (SaveOne(s, countName, true, &value)) {
    case Fetched::Ended: return false;
    case Fetched::NoValue: break;
    case Fetched::Saved: {
        // A count of 0 or less saves no elements and leaves the old ones
        // where they are, as shared memory leaves the stem's old segment.
        const int32_t n = ElementCount(value, countName);
        SetCount(s, countName, n > 0 ? n : 0);
        if (n > 0 && !SaveElements(s, prefix, countName, n)) return false;
        break;
    }
    }
    return SaveOne(s, prefix, false, nullptr) != Fetched::Ended;
}

size_t CountWords(const char *text) {
    size_t n = 0;
    for (size_t i = 0; text[i]; ++i)
        if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) ++n;
    return n;
}

// Works through the list; false when it ended early (the answer is written).
bool SaveWords(SaveRun &s, const char *text) {
    char word[pool::kNameBuffer];
    size_t pos = 0, length = 0;
    while (NextWord(text, &pos, word, &length)) {
        if (s.link.failed) return true;   // EXEC reports it
        if (length > kMaxNameLength) {
            RefuseLongName(s, word, length);
            return false;
        }
        const char *period = std::strchr(word, '.');
        if (!period) {
            if (SaveOne(s, word, false, nullptr) == Fetched::Ended) return false;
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

// The first place in the order of first saves that this call may give out:
// a range as long as the list can need is taken from the counter.
bool ReserveScores(SaveRun &s, const char *text) {
    // A stem reference places three names (S.0, S. and the stem itself).
    const uint64_t needed = 3 * static_cast<uint64_t>(CountWords(text)) + 1;
    RedisArgs incr;
    incr.Ref("INCRBY", 6).Ref(s.keys->seq).Add(std::to_string(needed));
    RedisReplies replies;
    if (!Append(&s.link, incr) || !ReadReplies(&s.link, &replies, "INCRBY")) return false;
    const redisReply *r = replies.items[0];
    if (r->type != REDIS_REPLY_INTEGER) return false;
    s.score = static_cast<uint64_t>(r->integer) - needed;
    return true;
}

}  // namespace

void RedisSave(ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    if (argc > 1) return ResultWrongCall(retstr);
    TracePrintf("====> VySave entered\n");
    NameList list;
    if (!GetNameList(argc, argv, &list, retstr)) return;
    TracePrintf("Saving variable(s): %s\n", list.text);

    SaveRun s;
    s.keys = &RedisPoolKeys();
    s.retstr = retstr;
    if (!TakeLink(RedisSettings(), &s.link) || !ReserveScores(s, list.text)) {
        GiveLink(&s.link);
        ReleaseNameList(&list);
        return ResultNoMemory(retstr);
    }
    Queue(s, RedisArgs().Ref("MULTI", 5));
    Queue(s, RedisArgs().Ref("SET", 3).Ref(s.keys->pool).Ref("1", 1));
    SaveWords(s, list.text);
    ReleaseNameList(&list);
    Append(&s.link, RedisArgs().Ref("EXEC", 4));
    RedisReplies replies;
    const bool sent = ReadReplies(&s.link, &replies, "the save");
    const bool ran = sent && ExecRan(&s.link, replies.items.back(), "the save");
    GiveLink(&s.link);
    if (!ran) return ResultNoMemory(retstr);   // nothing of this call was saved
    if (!s.answered) ResultZero(retstr);
}
