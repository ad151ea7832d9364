#include "pool_rexx.h"

#include "frame/entry.h"

#include <rexxsaa.h>

#include <cstring>
#include <vector>

namespace {

// How many elements one fetch request asks for: a stem whose count says
// more than was loaded costs no more than one such batch beyond its end.
constexpr size_t kFetchBatch = 4096;

struct Transfer {
    // Before KvSave: the variables to set, in this order; a null value drops
    // the variable (a stem's count that must have none beside its own value).
    std::vector<std::pair<std::string, const std::string *>> sets;
    // After KvLoad: what to fetch.
    const std::string *loadName = nullptr;
    bool stem = false;
    const std::string *element = nullptr;   // with stem: only this element, into scalar
    std::string answer;         // KvLoad's result
    bool found = false;
    std::string *scalar = nullptr;
    StemValue *stemValue = nullptr;
    std::string problem;
};

// The interpreter calls the helpers without a context argument, so this is how they find their
// work. It is set only around RunProgram.
Transfer *g_transfer = nullptr;

// An RXSTRING carries its length, so no terminator is copied. The text must fit the result buffer
// the interpreter supplies.
void SetResult(PRXSTRING ret, const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(ret->strptr, text, n);
    ret->strlength = n;
}

// The block points into name, which must neither change nor move until the request is done. The
// null shvvalue asks the interpreter to allocate the value, which TakeValue frees.
SHVBLOCK FetchBlock(const std::string &name) {
    SHVBLOCK b{};
    b.shvname.strptr = const_cast<char *>(name.data());
    b.shvname.strlength = name.size();
    b.shvnamelen = name.size();
    b.shvcode = RXSHV_FETCH;   // into storage the interpreter allocates
    return b;
}

// Takes a fetched value; false when the variable has none.
bool TakeValue(SHVBLOCK *b, std::string *out) {
    // RXSHV_NEWV on a fetch means the variable was never set; the text returned is then its
    // default, not a saved value. That text is freed all the same.
    const bool has = !(b->shvret & RXSHV_NEWV) && !(b->shvret & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF));
    if (has && b->shvvalue.strptr) out->assign(b->shvvalue.strptr, b->shvvalue.strlength);
    if (b->shvvalue.strptr) RexxFreeMemory(b->shvvalue.strptr);
    b->shvvalue.strptr = nullptr;
    return has;
}

bool FetchOne(const std::string &name, std::string *out) {
    SHVBLOCK b = FetchBlock(name);
    RexxVariablePool(&b);
    return TakeValue(&b, out);
}

// A count the stem's elements can be read by: a whole number of 1 to 9 digits.
bool ElementCount(const std::string &text, size_t *n) {
    size_t b = text.find_first_not_of(' ');
    size_t e = text.find_last_not_of(' ');
    // Nine digits keep the number at 999,999,999 or less, so it cannot overflow size_t. Outer
    // blanks do not count: "  12 " has b = 2, e = 3 and passes as 12, while "1 2" fails in the
    // loop.
    if (b == std::string::npos || e - b + 1 > 9) return false;
    *n = 0;
    for (size_t i = b; i <= e; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *n = *n * 10 + static_cast<size_t>(text[i] - '0');
    }
    return true;
}

void FetchStem(Transfer *t) {
    const std::string &stem = *t->loadName;
    StemValue *v = t->stemValue;
    v->hasDefault = FetchOne(stem, &v->defaultValue);
    const bool hasCount = FetchOne(stem + "0", &v->count);
    v->hasCount = hasCount;
    t->found = v->hasDefault || hasCount;
    size_t n = 0;
    if (!hasCount || !ElementCount(v->count, &n)) return;
    // KvLoad sets every element the pool holds, so the first one without a
    // value is the end of what was loaded.
    std::vector<std::string> names;
    std::vector<SHVBLOCK> blocks;
    for (size_t first = 1; first <= n; first += kFetchBatch) {
        const size_t count = std::min(kFetchBatch, n - first + 1);
        names.resize(count);
        blocks.assign(count, SHVBLOCK{});
        for (size_t i = 0; i < count; ++i) {
            names[i] = stem + std::to_string(first + i);
            blocks[i] = FetchBlock(names[i]);
            if (i) blocks[i - 1].shvnext = &blocks[i];
        }
        RexxVariablePool(blocks.data());
        bool ended = false;
        for (SHVBLOCK &b : blocks) {
            std::string value;
            if (!ended && TakeValue(&b, &value)) v->elements.push_back(std::move(value));
            else {
                ended = true;
                if (b.shvvalue.strptr) RexxFreeMemory(b.shvvalue.strptr);
            }
        }
        if (ended) return;
    }
}

// KvPoolToolPut(): sets the variables of the transfer in the caller.
APIRET APIENTRY PoolToolPut(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    Transfer *t = g_transfer;
    std::vector<SHVBLOCK> blocks(t->sets.size());
    for (size_t i = 0; i < t->sets.size(); ++i) {
        SHVBLOCK &b = blocks[i];
        b.shvname.strptr = const_cast<char *>(t->sets[i].first.data());
        b.shvname.strlength = t->sets[i].first.size();
        b.shvnamelen = b.shvname.strlength;
        b.shvcode = RXSHV_DROPV;
        if (const std::string *value = t->sets[i].second) {
            b.shvvalue.strptr = const_cast<char *>(value->data());
            b.shvvalue.strlength = value->size();
            b.shvvaluelen = b.shvvalue.strlength;
            b.shvcode = RXSHV_SET;
        }
        if (i) blocks[i - 1].shvnext = &b;
    }
    if (!blocks.empty()) {
        const ULONG rc = RexxVariablePool(blocks.data());
        if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF))
            t->problem = "the interpreter refused to set the variables (code " + std::to_string(rc) + ")";
    }
    SetResult(ret, "");
    return 0;
}

// KvPoolToolTake(answer): keeps KvLoad's answer and fetches what it loaded.
APIRET APIENTRY PoolToolTake(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    Transfer *t = g_transfer;
    if (argc >= 1 && argv[0].strptr) t->answer.assign(argv[0].strptr, argv[0].strlength);
    if (t->answer == "0") {
        if (t->element) {
            std::string ignored;
            const bool stemThere = FetchOne(*t->loadName, &ignored) || FetchOne(*t->loadName + "0", &ignored);
            t->found = stemThere && FetchOne(*t->element, t->scalar);
        } else if (t->stem) FetchStem(t);
        else t->found = FetchOne(*t->loadName, t->scalar);
    }
    SetResult(ret, "");
    return 0;
}

void RegisterHelpers() {
    static bool done = false;
    if (done) return;
    done = true;
    RexxRegisterFunctionExe("KvSave", KVSAVE);
    RexxRegisterFunctionExe("KvLoad", KVLOAD);
    RexxRegisterFunctionExe("KvClearVars", KVCLEARVARS);
    RexxRegisterFunctionExe("KvPoolToolPut", PoolToolPut);
    RexxRegisterFunctionExe("KvPoolToolTake", PoolToolTake);
}

// Runs the program with one argument; its result string goes to *result.
bool RunProgram(const char *source, const std::string *arg, std::string *result, std::string *problem) {
    RegisterHelpers();
    RXSTRING argv{};
    if (arg) {
        argv.strptr = const_cast<char *>(arg->data());
        argv.strlength = arg->size();
    }
    // The second entry receives the tokenized program if the interpreter makes one, and that
    // storage is ours to free.
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source);
    instore[0].strlength = std::strlen(source);
    RXSTRING ret{};
    SHORT rc = 0;
    const LONG r = RexxStart(arg ? 1 : 0, arg ? &argv : nullptr, "korvane-pool", instore, "SYSTEM",
                             RXSUBROUTINE, nullptr, &rc, &ret);
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    // The result is copied and freed before the error test, so a failed run does not leak it.
    if (ret.strptr) {
        result->assign(ret.strptr, ret.strlength);
        RexxFreeMemory(ret.strptr);
    }
    // Interpreter errors come back negative: -40 is reported as error 40.
    if (r != 0) {
        *problem = "REXX could not run the call (error " + std::to_string(-r) + ")";
        return false;
    }
    return true;
}

// An unknown answer counts as Failed, with its text kept in result for the caller to show.
PoolOutcome Answered(const std::string &result) {
    PoolOutcome o;
    o.result = result;
    o.answer = result == "0" ? PoolAnswer::Done : result == "2" ? PoolAnswer::NoPool : PoolAnswer::Failed;
    return o;
}

PoolOutcome Save(const std::string &names, Transfer *t) {
    PoolOutcome o;
    g_transfer = t;
    std::string result;
    const bool ran = RunProgram("call KvPoolToolPut\nreturn KvSave(arg(1))\n", &names, &result, &o.problem);
    g_transfer = nullptr;
    if (!ran) return o;
    // A refusal by the helper outranks KvSave's answer, because not every variable was set. The
    // outcome keeps its initial Failed.
    if (!t->problem.empty()) {
        o.problem = t->problem;
        return o;
    }
    return Answered(result);
}

PoolOutcome Load(const std::string &name, Transfer *t) {
    PoolOutcome o;
    g_transfer = t;
    t->loadName = &name;
    std::string result;
    const bool ran = RunProgram("return KvPoolToolTake(KvLoad(arg(1)))\n", &name, &result, &o.problem);
    g_transfer = nullptr;
    if (!ran) return o;
    // The answer is read from the transfer because the helper itself returns an empty string to
    // the program.
    o = Answered(t->answer);
    if (o.answer == PoolAnswer::Done && !t->found) o.answer = PoolAnswer::NotInPool;
    return o;
}

}  // namespace

PoolOutcome SaveScalar(const std::string &name, const std::string &value) {
    Transfer t;
    t.sets.emplace_back(name, &value);
    return Save(name, &t);
}

PoolOutcome SaveStem(const std::string &stem, const StemValue &value) {
    Transfer t;
    // The stem's own value first: setting it later would reset every element.
    if (value.hasDefault) t.sets.emplace_back(stem, &value.defaultValue);
    // The count comes from the elements, not from value.count. It must outlive Save, as the
    // transfer holds its address. Two elements of CFG. set CFG.0 to 2, then CFG.1 and CFG.2.
    const std::string count = std::to_string(value.elements.size());
    t.sets.emplace_back(stem + "0", &count);
    for (size_t i = 0; i < value.elements.size(); ++i)
        t.sets.emplace_back(stem + std::to_string(i + 1), &value.elements[i]);
    return Save(stem, &t);
}

// value is written only when the variable was found, so check the answer before using it.
PoolOutcome LoadScalar(const std::string &name, std::string *value) {
    Transfer t;
    t.scalar = value;
    return Load(name, &t);
}

PoolOutcome LoadStem(const std::string &stem, StemValue *value) {
    Transfer t;
    t.stem = true;
    *value = StemValue{};
    // The target was emptied first, so a failed load leaves no elements from an earlier one.
    t.stemValue = value;
    return Load(stem, &t);
}

PoolOutcome LoadElement(const std::string &stem, const std::string &tail, std::string *value) {
    Transfer t;
    t.stem = true;
    const std::string element = stem + tail;
    t.element = &element;
    t.scalar = value;
    return Load(stem, &t);
}

PoolOutcome RemoveNames(const std::string &names) {
    Transfer t;
    return Save(names, &t);
}

PoolOutcome SaveEntries(const std::vector<PoolEntry> &entries) {
    Transfer t;
    std::string names;
    for (const PoolEntry &e : entries) {
        names += (names.empty() ? "" : " ") + e.name;
        if (!e.stem) {
            t.sets.emplace_back(e.name, &e.value);
            continue;
        }
        const StemValue &v = e.stemValue;
        // The stem's own value first: setting it later would reset every
        // element; a count it must not have is dropped after it.
        if (v.hasDefault) t.sets.emplace_back(e.name, &v.defaultValue);
        t.sets.emplace_back(e.name + "0", v.hasCount ? &v.count : nullptr);
        for (size_t i = 0; i < v.elements.size(); ++i) t.sets.emplace_back(e.name + std::to_string(i + 1), &v.elements[i]);
    }
    return Save(names, &t);
}

PoolOutcome ClearPool() {
    PoolOutcome o;
    std::string result;
    // Clearing moves no variables, so it needs neither a Transfer nor an argument.
    if (!RunProgram("return KvClearVars()\n", nullptr, &result, &o.problem)) return o;
    return Answered(result);
}
