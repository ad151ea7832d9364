// The caller's variables fetched for a save, each value whole and
// byte-exact whatever its length: one variable, or a stem's elements S.1 to
// S.n packed end to end in private memory. Every store takes them from
// here, so a value is read from the interpreter the same way whichever
// store keeps it.
//
// The elements are fetched in chained requests of a few thousand blocks
// into buffers of a common size; the few values that do not fit are fetched
// again one by one straight into the packed bytes, at their full length.
#pragma once

#include "pool/pool_store.h"

#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct FetchedStem {
    std::vector<char> bytes;       // every value, end to end
    std::vector<uint64_t> ends;    // element i + 1 ends at ends[i]

    size_t Count() const { return ends.size(); }
    uint64_t Length(size_t i) const { return ends[i] - (i ? ends[i - 1] : 0); }
    std::string_view Value(size_t i) const {
        const uint64_t start = i ? ends[i - 1] : 0;
        return {bytes.data() + start, static_cast<size_t>(ends[i] - start)};
    }

    // A store keeps its fetch's buffers with the thread for the next save:
    // fresh pages for a 10,000-element stem cost about as much as the fetch
    // itself. Buffers that grew past 16 MB go after the save.
    void ReleaseIfLarge() {
        constexpr size_t kKeptBytes = 16u << 20;
        if (bytes.capacity() + ends.capacity() * sizeof(uint64_t) > kKeptBytes) *this = FetchedStem{};
    }
};

// Fetches elements 1 to n (n > 0). Ok; Rejected with the interpreter's code
// (v->refused is the chain of the request that failed, valid until the next
// fetch of this thread); NoMemory when private memory cannot hold them
// (traced). Whatever was fetched before a failure is dropped.
StoreOutcome FetchStem(const char *prefix, size_t prefixLength, int32_t n, FetchedStem *out, StoreValue *v);
// The same for elements from + 1 to n, after the from elements already in *out.
StoreOutcome FetchStemFrom(const char *prefix, size_t prefixLength, size_t from, size_t n, FetchedStem *out,
                           StoreValue *v);

// One chained request's worth of a stem's elements, for a store that writes
// them where it keeps them instead of into a FetchedStem.
constexpr size_t kElementBatch = 1024;

// Elements first + 1 to first + count as one request answered them, in the
// thread's buffers (valid until its next fetch). A value longer than its
// room came back cut (RXSHV_TRUNC); CopyElement gives it whole.
struct ElementBatch {
    SHVBLOCK *blocks = nullptr;
    size_t count = 0;
    size_t wholeCount = 0;     // values that came back whole,
    uint64_t wholeBytes = 0;   // and their bytes
    uint64_t cutBytes = 0;     // the full lengths of the others

    uint64_t Bytes() const { return wholeBytes + cutBytes; }
    uint64_t Length(size_t i) const {
        const SHVBLOCK &b = blocks[i];
        return b.shvret & RXSHV_TRUNC ? b.shvvaluelen : b.shvvalue.strlength;
    }
};

// Fetches one batch (count <= kElementBatch). Ok, or Rejected as FetchStem.
StoreOutcome FetchElementBatch(const char *prefix, size_t prefixLength, size_t first, size_t count,
                               ElementBatch *b, StoreValue *v);
// Element i of the batch, whole, at dest, which has room for Length(i) + 1
// bytes. Ok, or Rejected (v->refused is its request).
StoreOutcome CopyElement(ElementBatch *b, size_t i, char *dest, StoreValue *v);

// One variable into *value (its bytes; the interpreter's answer is
// returned, and *block is the request as it came back, shvvaluelen the
// value's full length). A value longer than the first room is fetched again
// at its length.
ULONG FetchVariable(const char *name, size_t nameLength, std::vector<char> *value, SHVBLOCK *block);

// The stem's element names for a set request: prefix and number, written
// into `names` (each NUL-terminated) for elements first + 1 to first + count.
// Returns where each name starts.
void ElementNames(const char *prefix, size_t prefixLength, size_t first, size_t count, std::vector<char> *names,
                  std::vector<uint32_t> *starts);
