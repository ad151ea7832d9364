// KvLoad: sets the caller's variables from the pool. Each set request points
// at the name and the value where they lie in the shared segments, so no
// value is copied on the way to the interpreter; a stem's elements go in
// chained requests of a thousand over its segment.
//
// A stem reference is read twice: the first pass loads the stem's own value
// (the record named S.), the second the count S.0 (found by its exact name;
// without one, the first record that begins with S.) and then, when that
// record counts elements, the stem's segment.
#include "pool/shm/pool_load.h"

#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_dump.h"
#include "pool/shm/pool_maps.h"
#include "pool/shm/pool_records.h"
#include "pool/value_fetch.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

using namespace pool;

// As many elements as a save fetches in one request: a fresh process's
// first load faults in the blocks of one batch, not of four.
constexpr size_t kBatch = kElementBatch;

// A name exactly; for a stem's second pass its count S.0 exactly, else the
// first record that begins with the prefix.
PoolRecord *LookupIn(const PoolChain &scalar, const char *word, bool stem) {
    const size_t length = std::strlen(word);
    if (!stem) return FindRecord(scalar, word, length);
    char count[kNameBuffer + 1];
    std::memcpy(count, word, length);
    count[length] = '0';
    if (PoolRecord *r = FindRecord(scalar, count, length + 1)) return r;
    return FirstWithPrefix(scalar, word, length);
}

// The same in the call's pool. A reference that leads to a segment that is
// gone has the chain mended (the lock then held alone) and is looked up
// again; *failed says when that could not be done.
PoolRecord *Lookup(LoadCall &c, const char *word, bool stem, bool *failed) {
    PoolRecord *r = LookupIn(c.held.call.scalar, word, stem);
    if (!c.held.call.scalar.lost) return r;
    if (!c.held.Mend()) {
        *failed = true;
        return nullptr;
    }
    return LookupIn(c.held.call.scalar, word, stem);
}

void SetRequest(SHVBLOCK *b, char *name, size_t nameLength, char *value, uint64_t length) {
    VariableRequest(b, RXSHV_SET, name, nameLength, value, length);
}

// The blocks and names of one chained set, kept for the thread's next load.
struct SetBatch {
    std::vector<SHVBLOCK> blocks;
    std::vector<char> names;
    std::vector<uint32_t> starts;
};
thread_local SetBatch t_batch;

// The stem's segment: the one its count record names, else (a mended chain
// numbered it again) the one of its prefix in the stem chain. *failed when
// the stem chain could not be had (traced).
POOLSEG *StemSegment(LoadCall &c, const char *prefix, size_t prefixLength, const PoolRecord *count, bool *failed) {
    POOLSEG *seg = nullptr;
    if (count && count->stem && FindSegment(kStemChain, count->stem - 1, &seg) == NO_ERROR &&
        seg->ready == kSegmentReady && IsStemOf(seg, prefix, prefixLength))
        return seg;
    if (!c.held.AttachStems()) {
        *failed = true;
        return nullptr;
    }
    seg = c.held.call.stem.first;
    while (seg && !IsStemOf(seg, prefix, prefixLength)) seg = NextOf(seg);
    return seg;
}

void Copy(const PoolRecord *r, LoadSnapshot::Record *out) {
    out->found = r != nullptr;
    if (!r) return;
    out->name.assign(RecordName(r), r->nameLength);
    out->value.assign(RecordValue(r), r->valueLength);
    out->capacity = RecordCapacity(r);
    out->counts = r->stem != 0;
}

// The word's records, and a stem's elements, copied; then the lock goes.
// False (nothing changed) when the word reads more than a snapshot holds.
bool TakeSnapshot(LoadCall &c, const char *word) {
    LoadSnapshot &s = c.snap;
    const size_t length = std::strlen(word);
    const bool stem = length && word[length - 1] == '.';
    bool failed = false;
    const PoolRecord *name = Lookup(c, word, false, &failed);
    const PoolRecord *count = stem && !failed ? Lookup(c, word, true, &failed) : nullptr;
    if (failed) return false;
    uint64_t bytes = (name ? name->valueLength : 0) + (count ? count->valueLength : 0);
    POOLSEG *seg = nullptr;
    if (count && count->stem) {
        seg = StemSegment(c, word, length, count, &failed);
        if (failed) return false;
        if (seg) bytes += static_cast<uint64_t>(FreeAt(seg) - ElementsOf(seg));
    }
    if (bytes > kSnapshotBytes) return false;
    s.word = word;
    Copy(name, &s.records[0]);
    Copy(count, &s.records[1]);
    s.hasElements = seg != nullptr;
    s.elements.bytes.clear();
    s.elements.ends.clear();
    if (seg) {
        const uint64_t n = StemOf(seg)->elements;
        s.elements.ends.reserve(n);
        char *p = ElementsOf(seg);
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t elementLength = 0;
            char *value = nullptr;
            p = ReadElement(p, &elementLength, &value);
            s.elements.bytes.insert(s.elements.bytes.end(), value, value + elementLength);
            s.elements.ends.push_back(s.elements.bytes.size());
        }
    }
    s.taken = true;
    c.held.LetGoEarly();
    return true;
}

// Sets one variable; v reports it, its room being what it has in the pool.
StoreOutcome SetVariable(char *name, size_t nameLength, char *value, uint64_t length, uint64_t room, bool counts,
                         StoreValue *v) {
    SHVBLOCK request;
    SetRequest(&request, name, nameLength, value, length);
    const ULONG rc = CallVariablePool(&request);
    if (PoolRequestFailed(rc)) {
        v->name = name;
        v->length = request.shvvaluelen;
        v->capacity = request.shvvalue.strlength;
        return {StoreAnswer::Rejected, rc};
    }
    *v = {name, value, strnlen(value, length), length, room};
    v->counts = counts;
    return {};
}

// Sets a stem's elements 1 to count in chained requests of a batch, each
// value given by next() in turn as its bytes and length.
template <typename Next>
StoreOutcome SetElements(const char *prefix, size_t prefixLength, uint64_t count, Next next) {
    SetBatch &b = t_batch;
    b.blocks.resize(std::min<uint64_t>(count, kBatch));
    for (uint64_t first = 0; first < count; first += kBatch) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, count - first));
        ElementNames(prefix, prefixLength, first, n, &b.names, &b.starts);
        for (size_t i = 0; i < n; ++i) {
            char *name = b.names.data() + b.starts[i];
            const auto [value, length] = next();
            SetRequest(&b.blocks[i], name, std::strlen(name), value, length);
            b.blocks[i].shvnext = i + 1 < n ? &b.blocks[i + 1] : nullptr;
        }
        const ULONG rc = CallVariablePool(b.blocks.data());
        if (PoolRequestFailed(rc)) return {StoreAnswer::Rejected, rc};
    }
    return {};
}

}  // namespace

StoreOutcome LoadCall::LoadName(const char *word, bool stem, StoreValue *v) {
    LoadCall &c = *this;
    LoadSnapshot &s = c.snap;
    if (c.oneWord && !c.tried && !TraceHasReader()) {
        c.tried = true;
        if (PoolLayoutKnown(c.held.call.scalar.first)) TakeSnapshot(c, word);
        if (c.held.Opened().answer != StoreAnswer::Ok) return {StoreAnswer::NoMemory, 0};   // a mend failed
    }
    if (s.taken) {
        if (s.word != word) return {StoreAnswer::NoMemory, 0};   // a list of one word asks for no other
        LoadSnapshot::Record &r = s.records[stem ? 1 : 0];
        if (!r.found) return {StoreAnswer::Missing, 0};
        return SetVariable(r.name.data(), r.name.size(), r.value.data(), r.value.size(), r.capacity, r.counts, v);
    }
    if (!PoolLayoutKnown(c.held.call.scalar.first)) return {StoreAnswer::NoMemory, 0};
    bool failed = false;
    PoolRecord *r = Lookup(c, word, stem, &failed);
    if (failed) return {StoreAnswer::NoMemory, 0};
    if (stem) {
        c.count = r;
        c.countPrefix = word;
    }
    if (!r) return {StoreAnswer::Missing, 0};
    return SetVariable(RecordName(r), r->nameLength, RecordValue(r), r->valueLength, RecordCapacity(r),
                       r->stem != 0, v);
}

StoreOutcome LoadCall::LoadElements(const char *prefix, size_t prefixLength, StoreValue *) {
    LoadCall &c = *this;
    LoadSnapshot &s = c.snap;
    if (s.taken) {
        if (s.word.size() != prefixLength || std::memcmp(s.word.data(), prefix, prefixLength) != 0)
            return {StoreAnswer::NoMemory, 0};
        if (!s.hasElements) return {StoreAnswer::Missing, 0};
        size_t i = 0;
        return SetElements(prefix, prefixLength, s.elements.Count(), [&] {
            const std::string_view value = s.elements.Value(i++);
            return std::pair{const_cast<char *>(value.data()), static_cast<uint64_t>(value.size())};
        });
    }
    const bool sameCount = c.countPrefix.size() == prefixLength && std::memcmp(c.countPrefix.data(), prefix, prefixLength) == 0;
    bool failed = false;
    POOLSEG *seg = StemSegment(c, prefix, prefixLength, sameCount ? c.count : nullptr, &failed);
    if (failed) return {StoreAnswer::NoMemory, 0};
    if (!seg) return {StoreAnswer::Missing, 0};
    char *p = ElementsOf(seg);
    const StoreOutcome o = SetElements(prefix, prefixLength, StemOf(seg)->elements, [&] {
        uint32_t length = 0;
        char *value = nullptr;
        p = ReadElement(p, &length, &value);
        return std::pair{value, static_cast<uint64_t>(length)};
    });
    if (o.answer == StoreAnswer::Ok) DumpStem(seg);
    return o;
}

StoreEnd LoadCall::End(const StoreOutcome &walk) {
    if (walk.answer == StoreAnswer::Ok) held.Keep();
    return StoreEnd::Kept;
}
