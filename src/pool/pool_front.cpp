// The pool's front: KvSave, KvLoad, KvDispVars and KvClearVars as a script
// sees them, the same over every store (pool_store.h). The argument rules,
// the shared trace lines, the walk over the name list, the name limits and
// the results are written here once; the store keeps the values.
#include "pool/pool_front.h"

#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/pool_engine.h"
#include "pool/pool_limits.h"
#include "pool/pool_names.h"
#include "pool/pool_store.h"

#include <cstring>
#include <new>

namespace {

using pool::kMaxNameLength;

// The list of one call, given back on every way out.
class ScopedNameList {
public:
    ScopedNameList() = default;
    ScopedNameList(const ScopedNameList &) = delete;
    ScopedNameList &operator=(const ScopedNameList &) = delete;
    ~ScopedNameList() { ReleaseNameList(&list_); }
    bool Get(ULONG argc, PRXSTRING argv, PRXSTRING retstr) { return GetNameList(argc, argv, &list_, retstr); }
    const char *Text() const { return list_.text; }

private:
    NameList list_;
};

bool Failed(const StoreOutcome &o) { return o.answer != StoreAnswer::Ok && o.answer != StoreAnswer::NoValue; }

void Answer(const StoreOutcome &o, PRXSTRING retstr) {
    switch (o.answer) {
    case StoreAnswer::Ok:
    case StoreAnswer::NoValue:
    case StoreAnswer::Missing:
    case StoreAnswer::Stop: ResultZero(retstr); return;
    case StoreAnswer::NoPool:
        TraceGetError(static_cast<long>(o.code));
        ResultNoMemory(retstr);
        return;
    case StoreAnswer::NoMemory: ResultNoMemory(retstr); return;
    case StoreAnswer::Code: ResultCode(retstr, static_cast<long>(o.code)); return;
    case StoreAnswer::Rejected: ResultCode(retstr, static_cast<long>(PoolFailureCode(o.code))); return;
    case StoreAnswer::WrongCall: ResultWrongCall(retstr); return;
    }
}

// The calls when the setting chose no store: the argument rule first, then
// the reason.
bool Refused(const PoolStore *store, ULONG argc, ULONG most, PRXSTRING retstr) {
    if (store) return false;
    if (argc > most) {
        ResultWrongCall(retstr);
        return true;
    }
    TracePrintf("No pool: %s\n", PoolEngineProblem());
    ResultNoMemory(retstr);
    return true;
}

void TraceValue(const StoreValue &v) {
    const TracedValue shown(v.value, v.shown);
    TracePrintf("%s = |%.*s|, Length = %lu,%lu\n", v.name, shown.length, shown.text, v.length, v.capacity);
}

// A request the interpreter refused: its code, and what was too long.
void TraceRejected(const StoreOutcome &o, const StoreValue &v, bool oneVariable) {
    TraceVariablePoolReturn(o.code);
    if (oneVariable && (o.code & RXSHV_TRUNC))
        TraceValueTooLong(v.name, v.length, v.capacity);
    for (PSHVBLOCK b = v.refused; b; b = b->shvnext)
        if (b->shvret & RXSHV_TRUNC)
            TraceValueTooLong(b->shvname.strptr, b->shvvaluelen, b->shvvalue.strlength);
}

// A step of a save that fetched one variable: its value is traced once the
// store has it, even when the step failed after the fetch.
bool Fetched(const StoreOutcome &o, const StoreValue &v) {
    if (*v.name) TraceValue(v);
    else if (o.answer == StoreAnswer::Rejected) TraceRejected(o, v, false);
    return !Failed(o);
}

StoreOutcome WrongCall() { return {StoreAnswer::WrongCall, 0}; }

// A name that does not fit the name buffer ends the call.
StoreOutcome RefuseLongName(const char *word, size_t length) {
    TracePrintf("Variable name %.32s... is %zu long, max is %zu\n", word, length, kMaxNameLength);
    return WrongCall();
}

// The count from the value of S.0, or 0 (traced) when it is no number.
int32_t ElementCount(const StoreValue &count) {
    const size_t n = count.shown;
    int32_t value = 0;
    if (ParseNumberOf(count.value, n, &value)) return value;
    const TracedValue shown(count.value, n);
    TracePrintf("Invalid stem.0 value of %.*s from %s\n", shown.length, shown.text, count.name);
    return 0;
}

// A stem reference, one unit: the count S.0, the elements it counts, the
// stem's own value S.
StoreOutcome SaveStem(StoreSaveCall &c, const char *prefix, size_t prefixLength) {
    StoreValue v;
    StoreOutcome o = c.SaveCount(prefix, prefixLength, &v);
    if (!Fetched(o, v)) return o;
    if (o.answer == StoreAnswer::Ok) {
        const int32_t elements = ElementCount(v);
        const size_t nameLength = prefixLength + DecimalDigits(static_cast<uint64_t>(elements > 0 ? elements : 0));
        if (elements > 0 && nameLength > kMaxNameLength) {
            TracePrintf("Element names of stem %.32s... are %zu long, max is %zu\n", prefix, nameLength,
                        kMaxNameLength);
            return WrongCall();
        }
        v = StoreValue{};
        o = c.SaveElements(prefix, prefixLength, elements, &v);
        if (o.answer == StoreAnswer::Rejected) TraceRejected(o, v, false);
        if (Failed(o)) return o;
    }
    v = StoreValue{};
    o = c.SaveDefault(prefix, prefixLength, &v);
    Fetched(o, v);
    return o;
}

// One walk over the list of a save; the outcome of the step that ended it.
StoreOutcome SaveWords(StoreSaveCall &c, const char *text) {
    char word[pool::kNameBuffer];
    size_t pos = 0, length = 0;
    while (NextWord(text, &pos, word, &length)) {
        if (length > kMaxNameLength) return RefuseLongName(word, length);
        StoreOutcome o;
        if (const char *period = std::strchr(word, '.')) {
            const size_t prefixLength = static_cast<size_t>(period - word) + 1;
            word[prefixLength] = '\0';
            if (prefixLength + 1 > kMaxNameLength) return RefuseLongName(word, prefixLength + 1);
            o = SaveStem(c, word, prefixLength);
        } else {
            StoreValue v;
            o = c.SaveName(word, &v);
            Fetched(o, v);
        }
        if (Failed(o)) return o;
        c.EndUnit();
    }
    return {};
}

// A stem's elements after its count; Missing is traced and the walk goes on.
StoreOutcome LoadElements(StoreLoadCall &c, const char *prefix) {
    StoreValue v;
    const StoreOutcome o = c.LoadElements(prefix, std::strlen(prefix), &v);
    if (o.answer == StoreAnswer::Missing) {
        TracePrintf("Variables for stem. %s not found\n", prefix);
        return {};
    }
    if (o.answer == StoreAnswer::Rejected) TraceRejected(o, v, false);
    return o;
}

// The walk of a load (pool_names.h); the outcome of the step that ended it.
StoreOutcome LoadWords(StoreLoadCall &c, const char *text) {
    LoadWalk walk(text);
    LoadWord w;
    while (walk.Next(&w)) {
        StoreValue v;
        StoreOutcome o = c.LoadName(w.word, w.pass == LoadPass::Elements, &v);
        if (o.answer == StoreAnswer::Missing) {
            if (walk.Missing(w)) continue;
            return {};
        }
        if (o.answer == StoreAnswer::Rejected) TraceRejected(o, v, true);
        if (Failed(o)) return o;
        TraceValue(v);
        if (w.pass == LoadPass::Count) {
            walk.Again();
            continue;
        }
        if (w.pass == LoadPass::Elements && v.counts) {
            o = LoadElements(c, w.word);
            if (Failed(o)) return o;
        }
    }
    return {};
}

// A walk that ran out of memory ends like any failed step: the store's end
// then rolls its unit back and lets the pool go, and no exception reaches
// the interpreter.
template <typename Call>
StoreOutcome Walk(Call &c, StoreOutcome (*walker)(Call &, const char *), const char *text) {
    try {
        return walker(c, text);
    } catch (const std::bad_alloc &) {
        TraceAllocError(8);   // the system's code for no memory
        return {StoreAnswer::NoMemory, 0};
    }
}

// The call begin made, walked until the store keeps it; the call goes (with
// its hold on the pool) before the answer is written.
template <typename Call>
void WalkCall(StoreCallRoom &room, Call *c, const StoreOutcome &opened, StoreOutcome (*walker)(Call &, const char *),
              const char *text, PRXSTRING retstr) {
    if (!c) return Answer(opened, retstr);
    StoreOutcome walk;
    StoreEnd end = StoreEnd::Kept;
    do {
        walk = Walk(*c, walker, text);
        end = c->End(walk);
    } while (end == StoreEnd::Again);
    room.Close();
    if (end == StoreEnd::Lost) return ResultNoMemory(retstr);   // nothing of this call was kept
    if (end == StoreEnd::Untold) return ResultCode(retstr, static_cast<long>(kResultUntold));
    Answer(walk, retstr);
}

// KvSave and KvLoad up to their walk: the store, the argument count, the
// entry's trace line, the list and its line. Null once the call is answered.
const PoolStore *OpenList(bool save, ScopedNameList &list, ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    const PoolStore *store = CurrentStore();
    if (Refused(store, argc, 1, retstr)) return nullptr;
    if (argc > 1) {
        ResultWrongCall(retstr);
        return nullptr;
    }
    TracePrintf(save ? "====> VySave entered\n" : "====> KvLoad entered\n");
    if (!list.Get(argc, argv, retstr)) return nullptr;
    TracePrintf(save ? "Saving variable(s): %s\n" : "Requested to load variable(s) %s\n", list.Text());
    return store;
}

// KvDispVars and KvClearVars: the pool as a whole, in one step of the store.
void RunWhole(bool clear, ULONG argc, PRXSTRING retstr) {
    const PoolStore *store = CurrentStore();
    if (Refused(store, argc, 0, retstr)) return;
    if (argc > 0) return ResultWrongCall(retstr);
    TracePrintf(clear ? "====> VyClearVars entered\n" : "====> VyDispVars entered\n");
    Answer(clear ? store->clear() : store->dump(), retstr);
}

}  // namespace

void FrontSave(ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    ScopedNameList list;
    const PoolStore *store = OpenList(true, list, argc, argv, retstr);
    if (!store) return;
    StoreCallRoom room;
    StoreOutcome opened;
    StoreSaveCall *c = store->beginSave(room, &opened);
    WalkCall(room, c, opened, SaveWords, list.Text(), retstr);
}

void FrontLoad(ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    ScopedNameList list;
    const PoolStore *store = OpenList(false, list, argc, argv, retstr);
    if (!store) return;
    StoreCallRoom room;
    StoreOutcome opened;
    StoreLoadCall *c = store->beginLoad(room, ListNames(list.Text()), &opened);
    WalkCall(room, c, opened, LoadWords, list.Text(), retstr);
}

void FrontDisplay(ULONG argc, PRXSTRING retstr) { RunWhole(false, argc, retstr); }

void FrontClear(ULONG argc, PRXSTRING retstr) { RunWhole(true, argc, retstr); }

void FrontDrop() {
    if (const PoolStore *store = CurrentStore()) store->drop();
}
