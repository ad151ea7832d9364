#include "pool/value_fetch.h"

#include "bridge/variable_pool.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace_texts.h"
#include "platform/memory_limit.h"

#include <rexxsaa.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace {

// Blocks of one chained request, and the room each value gets in it: most
// values of a script fit, the rest are fetched again at their length. The
// room starts small and doubles, up to a limit, whenever more than one
// value in 64 of a batch did not fit, so a stem of long values is not
// fetched twice over.
constexpr size_t kBatch = kElementBatch;
constexpr size_t kFirstSlot = 128;
constexpr size_t kLargestSlot = 2048;
// The first room of a single variable's fetch: a value that does not fit
// costs two more requests (the bridge learns its length, then it is
// fetched whole), so one fetch at a time offers a page.
constexpr size_t kVariableRoom = 4096;
constexpr long kNoMemory = 8;   // the system's code, as a failed allocation traces it
// Below this the allocations themselves tell a lack of memory: asking the
// system (reading /proc/meminfo) costs more than a fetch.
constexpr uint64_t kAskedFrom = 1u << 20;

bool CanHold(uint64_t bytes) { return bytes < kAskedFrom || PrivateMemoryCanHold(bytes); }

// The buffers of one request stay with the thread (a save of a large stem
// reuses them batch after batch); the chain of a refused request stays
// valid for the caller's trace.
struct Scratch {
    SHVBLOCK blocks[kBatch];
    size_t slot = kFirstSlot;
    size_t nextSlot = kFirstSlot;   // the room the next batch gets
    std::unique_ptr<char[]> values{new char[kBatch * kFirstSlot]};
    std::vector<char> names;
    std::vector<uint32_t> starts;
};

thread_local std::unique_ptr<Scratch> t_scratch;

Scratch *GetScratch() {
    // Not zeroed: a page is touched only when a request uses it. It goes
    // with the thread.
    if (!t_scratch) t_scratch.reset(new Scratch);
    return t_scratch.get();
}

void Request(PSHVBLOCK b, char *name, size_t nameLength, char *value, size_t room) {
    VariableRequest(b, RXSHV_FETCH, name, nameLength, value, room);
}

}  // namespace

ULONG FetchVariable(const char *name, size_t nameLength, std::vector<char> *value, SHVBLOCK *block) {
    if (value->size() < kVariableRoom) value->resize(kVariableRoom);
    Request(block, const_cast<char *>(name), nameLength, value->data(), value->size());
    ULONG rc = CallVariablePool(block);
    if (block->shvret & RXSHV_TRUNC) {
        if (!CanHold(block->shvvaluelen)) return RXSHV_MEMFL;
        value->resize(block->shvvaluelen + 1);   // one byte more: never a false cut
        Request(block, const_cast<char *>(name), nameLength, value->data(), value->size());
        rc = CallVariablePool(block);
    }
    return rc;
}

void ElementNames(const char *prefix, size_t prefixLength, size_t first, size_t count, std::vector<char> *names,
                  std::vector<uint32_t> *starts) {
    const size_t room = prefixLength + DecimalDigits(first + count) + 1;
    names->resize(count * room);
    starts->resize(count);
    char *p = names->data();
    for (size_t i = 0; i < count; ++i) {
        (*starts)[i] = static_cast<uint32_t>(p - names->data());
        std::memcpy(p, prefix, prefixLength);
        // Straight into the name: each has room for the widest number.
        char *end = std::to_chars(p + prefixLength, p + room, first + i + 1).ptr;
        *end = '\0';
        p = end + 1;
    }
}

StoreOutcome FetchElementBatch(const char *prefix, size_t prefixLength, size_t first, size_t count,
                               ElementBatch *b, StoreValue *v) {
    Scratch *s = GetScratch();
    if (s->nextSlot != s->slot) {
        s->values.reset(new (std::nothrow) char[kBatch * s->nextSlot]);
        if (!s->values) s->nextSlot = kFirstSlot, s->values.reset(new char[kBatch * kFirstSlot]);
        s->slot = s->nextSlot;
    }
    ElementNames(prefix, prefixLength, first, count, &s->names, &s->starts);
    const size_t slot = s->slot;
    for (size_t i = 0; i < count; ++i) {
        char *name = s->names.data() + s->starts[i];
        Request(&s->blocks[i], name, std::strlen(name), s->values.get() + i * slot, slot);
        s->blocks[i].shvnext = i + 1 < count ? &s->blocks[i + 1] : nullptr;
    }
    *b = ElementBatch{s->blocks, count};
    const ULONG rc = CallVariablePool(s->blocks);
    if (PoolRequestFailed(rc & ~static_cast<ULONG>(RXSHV_TRUNC))) {
        v->refused = s->blocks;
        return {StoreAnswer::Rejected, rc};
    }
    for (size_t i = 0; i < count; ++i) {
        const SHVBLOCK &k = s->blocks[i];
        if (k.shvret & RXSHV_TRUNC) {
            b->cutBytes += k.shvvaluelen;
        } else {
            ++b->wholeCount;
            b->wholeBytes += k.shvvalue.strlength;
        }
    }
    // The next batch gets more room when this one's values outgrew it (this
    // one's blocks point into the old room until then).
    if ((count - b->wholeCount) * 64 > count && s->slot < kLargestSlot) s->nextSlot = s->slot * 2;
    return {};
}

StoreOutcome CopyElement(ElementBatch *b, size_t i, char *dest, StoreValue *v) {
    SHVBLOCK *k = &b->blocks[i];
    if (!(k->shvret & RXSHV_TRUNC)) {
        std::memcpy(dest, k->shvvalue.strptr, k->shvvalue.strlength);
        return {};
    }
    // Cut at its slot: fetched again at the full length the bridge reported,
    // with one byte more, so that a whole value is never taken for a cut one.
    SHVBLOCK again{};
    Request(&again, k->shvname.strptr, k->shvname.strlength, dest, k->shvvaluelen + 1);
    const ULONG rc = CallVariablePool(&again);
    *k = again;
    if (PoolRequestFailed(rc)) {
        v->refused = k;
        return {StoreAnswer::Rejected, rc};
    }
    return {};
}

StoreOutcome FetchStem(const char *prefix, size_t prefixLength, int32_t n, FetchedStem *out, StoreValue *v) {
    out->bytes.clear();
    out->ends.clear();
    return FetchStemFrom(prefix, prefixLength, 0, static_cast<size_t>(n), out, v);
}

StoreOutcome FetchStemFrom(const char *prefix, size_t prefixLength, size_t from, size_t count, FetchedStem *out,
                           StoreValue *v) {
    // A failure keeps nothing of what was fetched before it.
    auto fail = [out](StoreOutcome o) {
        out->bytes.clear();
        out->ends.clear();
        return o;
    };
    if (!CanHold(count * (sizeof(uint64_t) + 8))) {
        TraceAllocError(kNoMemory);
        return fail({StoreAnswer::NoMemory, 0});
    }
    out->ends.reserve(count);
    for (size_t first = from; first < count; first += kBatch) {
        ElementBatch b;
        StoreOutcome o = FetchElementBatch(prefix, prefixLength, first, std::min(kBatch, count - first), &b, v);
        if (o.answer != StoreAnswer::Ok) return fail(o);
        // One look at the system's memory for the batch's long values, not
        // one for each: reading /proc/meminfo costs more than a fetch.
        if (b.cutBytes && !CanHold(b.cutBytes)) {
            TraceAllocError(kNoMemory);
            return fail({StoreAnswer::NoMemory, 0});
        }
        // The first batch tells the values' usual length: room for all of
        // them at once, instead of growing (and copying) the bytes again and again.
        const uint64_t at = out->bytes.size();
        if (first == from && first + b.count < count) {
            const uint64_t guess = (at + b.wholeBytes) * count / (first + b.count);
            out->bytes.reserve(guess + guess / 16 + b.cutBytes + 4096);
        }
        out->bytes.resize(at + b.Bytes() + 1);
        char *p = out->bytes.data() + at;
        for (size_t i = 0; i < b.count; ++i) {
            o = CopyElement(&b, i, p, v);
            if (o.answer != StoreAnswer::Ok) return fail(o);
            p += b.Length(i);
            out->ends.push_back(static_cast<uint64_t>(p - out->bytes.data()));
        }
        out->bytes.resize(static_cast<size_t>(p - out->bytes.data()));
    }
    return {};
}
