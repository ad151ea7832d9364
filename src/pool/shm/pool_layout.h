// The layout of the shared variable pool in named shared memory, and every
// size and capacity derived from it (the limits every engine shares are in
// pool/pool_limits.h). Nothing else in the library spells out one of these
// numbers; the tests state what they must come to on x86-64.
//
// The pool holds real addresses: every named segment is mapped at one and the
// same address in every process, so an entry's SHVBLOCK (the interpreter's
// own, 64 bytes on x86-64) can be handed to RexxVariablePool where it lies.
// Headers and entries are 8-byte aligned.
#pragma once

#include "pool/pool_limits.h"

#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>

struct POOLENTRY;

// The header at the start of every segment.
struct POOLSEG {
    POOLSEG *next;            // following segment of the same chain; null in the last
    uint32_t freeBytes;       // bytes of the segment that no entry holds
    uint32_t size;            // the whole segment, header included (fills the alignment gap)
    POOLENTRY *firstEntry;    // always the segment's address + the header's size
    char *nextFree;           // where the segment's next new entry is placed
    uint32_t nextNumber;      // number of the following segment, or the one an appended one takes
};

// One saved variable. The value buffer follows the fixed part directly.
struct alignas(8) POOLENTRY {
    SHVBLOCK shv;             // name and value point into this entry; shvnext links the chain
    uint32_t prefixLength;    // count and element entries: length of the stem prefix
    uint32_t workLength;      // the save's working field: the offered capacity, then the buffer kept
    int32_t elementCount;     // count entries: elements saved in the stem's segment; else 0
    char name[pool::kNameBuffer];   // upper-case name, NUL-terminated
};

namespace pool {

constexpr uint32_t kSegmentHeader = sizeof(POOLSEG);                     // 24 with 4-byte addresses
constexpr uint32_t kEntryFixed = sizeof(POOLENTRY);                      // 300 with 4-byte addresses
constexpr uint32_t kDefaultEntry = kEntryFixed + kDefaultValue;          // 556: space reserved per new entry
constexpr uint32_t kScalarSegmentSize = 4096;
// Capacity of a new entry in an empty scalar segment (3772 with 4-byte addresses).
constexpr uint32_t kNewEntryCapacity = kScalarSegmentSize - kSegmentHeader - kEntryFixed;
constexpr uint32_t kNeededCapacity = 20;                                 // what every request starts with
constexpr uint32_t kAlign = 8;

constexpr uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The value buffer a successful save of a last entry keeps: room for the
// value and a NUL, at least 21 bytes, rounded so that the next entry is aligned.
constexpr uint64_t ShrunkBuffer(uint64_t valueLength) {
    return RoundUp(valueLength + 1 > kNeededCapacity + 1 ? valueLength + 1 : kNeededCapacity + 1);
}
// A saved short value's entry (321 bytes with 4-byte addresses) and its capacity (20).
constexpr uint32_t kShortEntry = kEntryFixed + static_cast<uint32_t>(ShrunkBuffer(0));
constexpr uint32_t kShortCapacity = static_cast<uint32_t>(ShrunkBuffer(0)) - 1;

// A stem segment of n elements: n default entries behind the header.
constexpr uint64_t StemSegmentSize(uint64_t elements) {
    return elements * kDefaultEntry + kSegmentHeader;
}

// A scalar segment made for one entry too large for an ordinary segment.
constexpr uint64_t LargeScalarSegmentSize(uint64_t capacity) {
    return kSegmentHeader + kEntryFixed + RoundUp(capacity + 1);
}

static_assert(sizeof(SHVBLOCK) == 64, "the interpreter's SHVBLOCK of x86-64 is assumed");
static_assert(offsetof(POOLENTRY, shv) == 0, "every entry starts with its SHVBLOCK");
static_assert(kSegmentHeader % kAlign == 0 && kEntryFixed % kAlign == 0, "aligned layout");
static_assert(kDefaultEntry % kAlign == 0 && kScalarSegmentSize % kAlign == 0, "aligned layout");

}  // namespace pool

inline char *EntryValue(POOLENTRY *e) { return reinterpret_cast<char *>(e) + pool::kEntryFixed; }
inline const char *EntryValue(const POOLENTRY *e) {
    return reinterpret_cast<const char *>(e) + pool::kEntryFixed;
}
inline bool EntryIsFree(const POOLENTRY *e) { return e->shv.shvname.strptr == nullptr; }
inline POOLENTRY *NextEntry(const POOLENTRY *e) { return reinterpret_cast<POOLENTRY *>(e->shv.shvnext); }
inline char *SegmentEnd(POOLSEG *s) { return reinterpret_cast<char *>(s) + s->size; }
