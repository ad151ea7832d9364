// KvSave: copies the named variables and stems of the caller into the pool.
//
// Each name becomes one unit of change: a request for a simple name, the
// count, elements and default value together for a stem reference. A value
// is fetched whole into private memory first; then its record is found by
// name through the index and written in place when the value fits it and its
// old bytes fit the journal, else the value goes into a record of its own
// size and the old record is freed once the index names the new one. Every
// byte the pool reaches is journaled before it is written (pool_journal.h),
// so a unit that fails, or a process killed inside one, leaves the old value.
#include "bridge/variable_pool.h"
#include "frame/number.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_save.h"
#include "pool/value_fetch.h"

#include <cstring>
#include <vector>

namespace {

using namespace pool;

enum class Request { Scalar, Count, Default };

constexpr StoreOutcome kNoMemory{StoreAnswer::NoMemory, 0};

// The fetched value, kept for the thread's next save unless it grew large.
thread_local std::vector<char> t_value;
constexpr size_t kKeptValueBytes = 1u << 20;

// The name a request saves: the word, or for a stem's count its prefix and 0.
size_t RequestName(Request kind, const char *word, size_t prefixLength, char *name) {
    size_t length = std::strlen(word);
    std::memcpy(name, word, length + 1);
    if (kind == Request::Count) {
        name[prefixLength] = '0';
        name[prefixLength + 1] = '\0';
        length = prefixLength + 1;
    }
    return length;
}

void Describe(PoolRecord *r, Request kind, size_t prefixLength, uint64_t length) {
    r->valueLength = static_cast<uint32_t>(length);
    r->stem = 0;
    r->flags = static_cast<uint8_t>((r->flags & kRecordPrevFree) |
                                    (kind == Request::Count ? (kRecordName | kRecordCount) : kRecordName));
    r->prefixLength = kind == Request::Count ? static_cast<uint16_t>(prefixLength) : 0;
}

// The value into its own record, when it fits and its old bytes fit the
// journal: the header and the bytes it overwrites are journaled.
bool WriteInPlace(SaveCall &c, PoolRecord *r, Request kind, size_t prefixLength, const char *value, uint64_t length) {
    if (!c.heap.Journal(r, kRecordHeader) || !c.heap.Journal(RecordValue(r), length)) return false;
    std::memcpy(RecordValue(r), value, length);
    Describe(r, kind, prefixLength, length);
    return true;
}

// The value into a new record of its size; the index names it instead of
// the old one, which is freed.
PoolRecord *WriteNew(SaveCall &c, PoolRecord *old, const char *name, size_t nameLength, Request kind,
                     size_t prefixLength, const char *value, uint64_t length) {
    PoolRecord *r = c.heap.Take(RecordSize(nameLength, length));
    if (!r) return nullptr;
    Describe(r, kind, prefixLength, length);
    r->nameLength = static_cast<uint8_t>(nameLength);
    std::memcpy(RecordName(r), name, nameLength);
    RecordName(r)[nameLength] = '\0';
    std::memcpy(RecordValue(r), value, length);
    if (old ? !c.heap.Replace(old, r) || !c.heap.Free(old) : !c.heap.Insert(r)) return nullptr;
    return r;
}

// A value is written into its own record when it fits, its old bytes fit
// the journal, and the record is not much larger than the value needs (a
// short value in a large record would keep the large one's bytes).
bool FitsInPlace(const PoolRecord *r, size_t nameLength, uint64_t length) {
    return RecordCapacity(r) >= length && length <= kJournalInPlaceMax &&
           r->size <= 2 * RecordSize(nameLength, length) + 64;
}

// A variable without a value leaves the pool.
StoreOutcome Forget(SaveCall &c, PoolRecord *r) {
    if (r && (!c.heap.Remove(r) || !c.heap.Free(r))) return kNoMemory;
    return {StoreAnswer::NoValue, 0};
}

// A stem of one batch is fetched with its count, before the pool is taken,
// so that the interpreter's fetch of its elements holds no one up. Only the
// count the front will read from the same value uses it.
void Prefetch(SaveCall &c, const char *prefix, size_t prefixLength, const char *count, uint64_t length) {
    c.prefetched.valid = false;
    int32_t elements = 0;
    if (!ParseNumberOf(count, strnlen(count, static_cast<size_t>(length)), &elements) || elements <= 0 ||
        static_cast<size_t>(elements) > kElementBatch)
        return;
    c.prefetched.value = StoreValue{};
    c.prefetched.outcome = FetchElementBatch(prefix, prefixLength, 0, static_cast<size_t>(elements),
                                             &c.prefetched.batch, &c.prefetched.value);
    c.prefetched.prefix.assign(prefix, prefixLength);
    c.prefetched.count = static_cast<size_t>(elements);
    c.prefetched.valid = true;
}

// Runs one request to its end: Ok with the value reported, NoValue, or why
// the call ends (the unit is then rolled back).
StoreOutcome SaveRequest(SaveCall &c, Request kind, const char *word, size_t prefixLength, StoreValue *v) {
    char name[kNameBuffer + 1];
    const size_t nameLength = RequestName(kind, word, prefixLength, name);

    SHVBLOCK b{};
    const ULONG rc = FetchVariable(name, nameLength, &t_value, &b);
    if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) return {StoreAnswer::Rejected, rc};   // the old value stays
    c.prefetched.valid = false;   // any other fetch may have used its blocks
    if (kind == Request::Count && !c.held.IsOpen() && !(rc & RXSHV_NEWV))
        Prefetch(c, word, prefixLength, t_value.data(), b.shvvalue.strlength);
    if (StoreOutcome held = EnsureHeld(c); held.answer != StoreAnswer::Ok) return held;
    PoolRecord *own = FindRecord(c.pool.scalar, name, nameLength);
    if (rc & RXSHV_NEWV) return Forget(c, own);

    const uint64_t length = b.shvvalue.strlength;
    if (length > kMaxValue) {
        TraceValueTooLong(name, length, kMaxValue);
        return {StoreAnswer::WrongCall, 0};
    }
    if (!own && NameCount(c.pool.scalar) >= kMaxNames) {
        TracePrintf("The pool holds at most %llu names: %s not saved\n", static_cast<unsigned long long>(kMaxNames),
                    name);
        return kNoMemory;
    }
    PoolRecord *r = own;
    if (own && FitsInPlace(own, nameLength, length)) {
        if (!WriteInPlace(c, own, kind, prefixLength, t_value.data(), length)) return kNoMemory;
    } else if (!(r = WriteNew(c, own, name, nameLength, kind, prefixLength, t_value.data(), length))) {
        return kNoMemory;
    }
    const char *value = RecordValue(r);
    *v = {RecordName(r), value, strnlen(value, length), length, RecordCapacity(r)};
    if (kind == Request::Count) c.countRecord = r;
    if (t_value.size() > kKeptValueBytes) std::vector<char>().swap(t_value);
    return {};
}

}  // namespace

StoreOutcome EnsureHeld(SaveCall &c) {
    if (c.held.IsOpen()) return c.held.Opened();
    const StoreOutcome &opened = c.held.Open();
    if (opened.answer != StoreAnswer::Ok) return opened;
    if (!BeginSave(c)) return kNoMemory;
    return {};
}

bool BeginSave(SaveCall &c) {
    if (!PoolLayoutKnown(c.pool.scalar.first)) return false;
    if (!c.journal.Attach(true)) {
        TraceAllocError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    c.unitStart = c.pool;
    c.unitOpen = true;
    // An index left invalid by a mended chain is built again, as a unit of its own.
    if (!c.heap.CheckIndex()) return false;
    CommitUnit(c);
    return true;
}

void SaveCall::EndUnit() { CommitUnit(*this); }

void CommitUnit(SaveCall &c) {
    c.journal.Commit();
    c.unitStart = c.pool;
    c.countRecord = nullptr;
    c.heap.Reset();
}

void AbandonUnit(SaveCall &c) {
    c.journal.RollbackTo(0);
    c.pool.scalar = c.unitStart.scalar;
    c.pool.stem = c.unitStart.stem;
    c.countRecord = nullptr;
    c.heap.Reset(true);
}

StoreOutcome SaveCall::SaveName(const char *name, StoreValue *v) {
    return SaveRequest(*this, Request::Scalar, name, 0, v);
}

StoreOutcome SaveCall::SaveCount(const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveRequest(*this, Request::Count, prefix, prefixLength, v);
}

StoreOutcome SaveCall::SaveDefault(const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveRequest(*this, Request::Default, prefix, prefixLength, v);
}

StoreEnd SaveCall::End(const StoreOutcome &walk) {
    const bool well = walk.answer == StoreAnswer::Ok;
    // A save that took no name (none given, or the first refused) still
    // makes the pool, as it did when the pool was taken first.
    const bool taken = EnsureHeld(*this).answer == StoreAnswer::Ok;
    const bool kept = well && taken;
    if (kept) Keep();   // else the call's guard rolls its open unit back when it goes
    return well && !kept ? StoreEnd::Lost : StoreEnd::Kept;
}
