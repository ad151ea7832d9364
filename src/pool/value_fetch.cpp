#include "pool/value_fetch.h"

#include "bridge/variable_pool.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace_texts.h"
#include "platform/memory_limit.h"

#include <rexxsaa.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Blocks of one chained request, and the room each value gets in it: most
// values of a script fit, the rest are fetched again at their length.
constexpr size_t kBatch = 1024;
constexpr size_t kSlot = 128;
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
    char values[kBatch * kSlot];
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

// A value longer than its slot, fetched again into the packed bytes at its
// full length (which the bridge reports after the cut).
ULONG FetchWhole(SHVBLOCK *b, FetchedStem *out) {
    const size_t length = b->shvvaluelen;
    const size_t at = out->bytes.size();
    out->bytes.resize(at + length + 1);   // one byte more: never a false cut
    SHVBLOCK again{};
    Request(&again, b->shvname.strptr, b->shvname.strlength, out->bytes.data() + at, length + 1);
    const ULONG rc = CallVariablePool(&again);
    out->bytes.resize(at + again.shvvalue.strlength);
    *b = again;
    return rc;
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

void VariableRequest(PSHVBLOCK b, unsigned char code, char *name, size_t nameLength, char *value, uint64_t length) {
    *b = SHVBLOCK{};
    b->shvname.strptr = name;
    b->shvname.strlength = nameLength;
    b->shvnamelen = nameLength;
    b->shvvalue.strptr = value;
    b->shvvalue.strlength = length;
    b->shvvaluelen = length;
    b->shvcode = code;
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
        const size_t length = prefixLength + WriteDecimal(p + prefixLength, first + i + 1);
        p[length] = '\0';
        p += length + 1;
    }
}

StoreOutcome FetchStem(const char *prefix, size_t prefixLength, int32_t n, FetchedStem *out, StoreValue *v) {
    const size_t count = static_cast<size_t>(n);
    out->bytes.clear();
    out->ends.clear();
    // A failure keeps nothing of what was fetched before it.
    auto fail = [out](StoreOutcome o) {
        out->bytes.clear();
        out->ends.clear();
        return o;
    };
    if (!CanHold(count * (sizeof(uint64_t) + 8))) {
        TraceAllocError(kNoMemory);
        return {StoreAnswer::NoMemory, 0};
    }
    Scratch *s = GetScratch();
    out->ends.reserve(count);
    for (size_t first = 0; first < count; first += kBatch) {
        const size_t batch = std::min(kBatch, count - first);
        ElementNames(prefix, prefixLength, first, batch, &s->names, &s->starts);
        for (size_t i = 0; i < batch; ++i) {
            char *name = s->names.data() + s->starts[i];
            Request(&s->blocks[i], name, std::strlen(name), s->values + i * kSlot, kSlot);
            s->blocks[i].shvnext = i + 1 < batch ? &s->blocks[i + 1] : nullptr;
        }
        ULONG rc = CallVariablePool(s->blocks);
        if (PoolRequestFailed(rc & ~static_cast<ULONG>(RXSHV_TRUNC))) {
            v->refused = s->blocks;
            return fail({StoreAnswer::Rejected, rc});
        }
        // One look at the system's memory for the batch's long values, not
        // one for each: reading /proc/meminfo costs more than a fetch.
        uint64_t longBytes = 0;
        for (size_t i = 0; i < batch; ++i)
            if (s->blocks[i].shvret & RXSHV_TRUNC) longBytes += s->blocks[i].shvvaluelen;
        if (longBytes && !CanHold(longBytes)) {
            TraceAllocError(kNoMemory);
            return fail({StoreAnswer::NoMemory, 0});
        }
        for (size_t i = 0; i < batch; ++i) {
            SHVBLOCK *b = &s->blocks[i];
            if (b->shvret & RXSHV_TRUNC) {
                rc = FetchWhole(b, out);
                if (PoolRequestFailed(rc)) {
                    b->shvnext = nullptr;
                    v->refused = b;
                    return fail({StoreAnswer::Rejected, rc});
                }
            } else {
                out->bytes.insert(out->bytes.end(), b->shvvalue.strptr, b->shvvalue.strptr + b->shvvalue.strlength);
            }
            out->ends.push_back(out->bytes.size());
        }
        // The first batch tells the values' usual length: room for all of
        // them at once, instead of growing (and copying) the bytes again and again.
        if (first == 0 && batch < count)
            out->bytes.reserve(out->bytes.size() / batch * count + out->bytes.size() / 8 + 64);
    }
    return {};
}
