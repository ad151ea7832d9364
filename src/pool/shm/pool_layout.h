// The layout of the shared variable pool in named shared memory, and every
// size and limit derived from it (the name limits every engine shares are in
// pool/pool_limits.h). Nothing else in the library spells out one of these
// numbers.
//
// The pool holds no address: each process maps a segment wherever the
// kernel puts it. A reference kept in shared memory (a PoolRef) names a
// segment of the scalar chain by its number and a byte offset in it, and a
// chain links its segments by number; each process turns a number into its
// own mapping of that segment (pool_maps.h), mapping it on first use.
//
// Two chains of segments, each reached from its segment 000:
//
// - The scalar chain holds records: every simple variable, and for every
//   saved stem its count S.0 (naming the stem's segment when elements were
//   saved) and its own value S.. Records lie end to end, packed by their
//   real size, from each segment's data to its next free byte. Segment 000
//   starts with the pool's root: the reference of the record that holds the
//   index of names (an open table of record references) and the heads of
//   the lists of free records.
//   A record whose variable went becomes free and waits, on the list of its
//   size, for a later record that fits; it joins the free records beside
//   it (a free record keeps its size in its last four bytes too, and the
//   record behind it says so in its flags), room freed at a segment's end
//   goes back to the segment, and a segment left without records is
//   destroyed. Records go into the first segment with room. Segments grow
//   with the chain, so a pool of a few names takes a few pages and one of
//   millions a few dozen segments.
// - The stem chain holds one segment per stem that has elements: a header
//   with the stem's prefix and its element count, then each element's value
//   as its length and its bytes, end to end. Names are not kept: element i
//   is the prefix and i. A stem segment is made whole by a save; saving the
//   stem again makes a new one, or (a small stem whose old bytes the
//   journal can keep) writes over the old one's elements.
//
// Who writes and who repairs (the lock rules: docs/architecture.md). Every
// field below is written only by a holder of the pool lock alone (a save, a
// clear, a drop, or a holder putting the journal right), and each write of
// bytes that a chain, the root or a free list reaches is journaled first
// (pool_journal.h): a holder killed inside a unit is repaired by the next
// holder, which rolls the journal back, or finishes a committed unit's
// actions, before anything else reads the pool. Readers (shared holders)
// read and never write. Bytes behind a segment's next free byte are written
// without the journal: nothing reaches them until a journaled header says so.
// What can be rebuilt: the index and the free lists, from the records
// (pool_records.h), when a mended chain lost segments (indexValid = 0).
#pragma once

#include "pool/pool_limits.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// A record of the scalar chain: its segment's number (high 32 bits) and its
// offset in that segment (low 32 bits). Records lie at offsets below 4 GiB:
// a grown segment is at most kLargestGrownSegment, and a segment of its own
// holds its one record right behind the header. 0 is no record.
using PoolRef = uint64_t;

// The header at the start of every segment.
// Written by its maker before it is linked (not journaled: a rolled-back
// unit destroys the segment), then journaled: hasNext, nextNumber when a
// segment is appended or leaves the chain (or mended by an attach when a
// segment vanished); freeBytes, freeOffset when records are placed or freed.
struct POOLSEG {
    uint64_t freeBytes;       // bytes behind the next free byte
    uint64_t size;            // the whole segment, header included; set once
    uint64_t freeOffset;      // offset of the segment's next free byte (the end of a stem's elements)
    uint32_t chain;           // pool::kScalarChain or pool::kStemChain; set once
    uint32_t number;          // the number in its name (a new stem segment's number to be, while it has another)
    uint32_t nextNumber;      // number of the following segment, or the one an appended one takes
    uint32_t hasNext;         // 1 when a segment follows in the chain
    uint32_t flags;           // kSegmentOwn: made for one large record, which nothing else shares; set once
    uint32_t ready;           // kSegmentReady once the header is written; 0 in a segment whose maker died first
};

// One variable of the scalar chain, 8-byte aligned; its name (with a NUL)
// and its value follow the header directly. Its header is journaled before
// a save changes it (a value written in place journals the bytes it
// overwrites); a free record's last four bytes (its size again) and the
// kRecordPrevFree flag of the record behind it are journaled too.
struct PoolRecord {
    uint32_t size;            // the whole record, header included: a multiple of 8
    uint8_t nameLength;
    uint8_t flags;            // kRecord* below; 0: free
    uint16_t prefixLength;    // a count record: the length of the stem prefix
    // A free record holds the reference of the next free record of its list here.
    uint32_t valueLength;
    uint32_t stem;            // a count record that saved elements: 1 + the number of their stem segment; else 0
};

// The pool's root, at the data of scalar segment 000: journaled whole once
// per unit before its first change; rebuilt with the index when indexValid
// is 0.
struct PoolRoot {
    uint64_t magic;           // kRootMagic: a pool of this layout
    PoolRef index;            // the record whose value is the index's slots (each slot a PoolRef)
    uint64_t slots;           // a power of two
    uint64_t names;           // slots that hold a record
    uint64_t gone;            // slots of names that went (a probe goes past them)
    uint64_t indexValid;      // 0 while the index is being built again from the records
    // Changes whenever a segment of either chain is made, dropped or
    // renamed; it starts from a number of its own in every new pool. A
    // process's map of numbers to its mappings holds while it is unchanged.
    uint64_t stamp;
    PoolRef freeLists[40];    // free records, by the power of two of their size
};

// A stem segment's header, at its data; the elements follow it. Written by
// the save that makes the segment, before the segment is linked; a small
// stem saved again over it journals the header and elements first.
struct StemHeader {
    uint64_t elements;
    uint32_t prefixLength;
    char prefix[pool::kNameBuffer];   // with its NUL
    uint32_t unused;
};

namespace pool {

constexpr uint64_t kRootMagic = 0x4b56504f4f4c3033ull;   // "KVPOOL03"

constexpr uint32_t kScalarChain = 0;
constexpr uint32_t kStemChain = 1;
constexpr uint32_t kSegmentReady = 0x59444552;   // "REDY"

constexpr uint8_t kRecordName = 1;    // a variable (or a stem's own value)
constexpr uint8_t kRecordCount = 2;   // with kRecordName: a stem's count S.0
constexpr uint8_t kRecordIndex = 4;   // the index of names
// The record just before this one in its segment is free: its size stands
// in its last four bytes, so a freed record finds and joins it at once.
constexpr uint8_t kRecordPrevFree = 8;

constexpr uint64_t kAlign = 8;
constexpr uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

constexpr uint64_t kSegmentHeader = sizeof(POOLSEG);
constexpr uint64_t kRecordHeader = sizeof(PoolRecord);
constexpr uint64_t kRootSize = RoundUp(sizeof(PoolRoot));
constexpr uint64_t kStemHeader = RoundUp(sizeof(StemHeader));
constexpr uint64_t kElementHeader = sizeof(uint32_t);   // an element's length, before its bytes

// Scalar segments: the first one small, each next one half of all before
// it, up to a size that stops growing, so the chain's bytes stay within
// one and a half times what its records take. A record too large to be
// written in place gets a segment of its own size, which goes with it: a
// value that grows from save to save never leaves its old copies behind.
constexpr uint64_t kFirstScalarSegment = 16 * 1024;
constexpr uint64_t kLargestGrownSegment = 64ull << 20;
constexpr uint64_t kOwnSegmentRecord = 16 * 1024;
constexpr uint32_t kSegmentOwn = 1;

// The index: at most this share of its slots in use (names and gone ones).
constexpr uint64_t kFirstSlots = 256;
constexpr uint64_t IndexRoom(uint64_t slots) { return slots / 10 * 7; }

// Limits a script meets, each answered "2" at once with a trace line.
constexpr uint64_t kMaxNames = 20'000'000;          // names in the pool (a stem counts 2)
constexpr int32_t kMaxStemElements = 50'000'000;    // elements of one stem
constexpr uint64_t kMaxValue = UINT32_MAX - 4096;   // bytes of one value
constexpr uint64_t kMaxStemBytes = 64ull << 30;     // a stem segment

// The record that holds a name of n characters and a value of `value` bytes.
constexpr uint64_t RecordSize(uint64_t nameLength, uint64_t value) {
    return RoundUp(kRecordHeader + nameLength + 1 + value);
}

static_assert(sizeof(POOLSEG) == 48, "a segment's header is 48 bytes");
static_assert(kSegmentHeader % kAlign == 0 && kRecordHeader % kAlign == 0, "aligned layout");
static_assert(sizeof(PoolRecord) == 16, "a record's header is 16 bytes");
static_assert(offsetof(PoolRecord, valueLength) % 8 == 0, "a free record's link is aligned");

}  // namespace pool

inline char *RecordName(PoolRecord *r) { return reinterpret_cast<char *>(r) + pool::kRecordHeader; }
inline const char *RecordName(const PoolRecord *r) { return reinterpret_cast<const char *>(r) + pool::kRecordHeader; }
inline char *RecordValue(PoolRecord *r) { return RecordName(r) + r->nameLength + 1; }
inline const char *RecordValue(const PoolRecord *r) { return RecordName(r) + r->nameLength + 1; }
// The bytes a record's value may take.
inline uint64_t RecordCapacity(const PoolRecord *r) { return r->size - pool::kRecordHeader - r->nameLength - 1; }
inline bool RecordIsName(const PoolRecord *r) { return (r->flags & pool::kRecordName) != 0; }
inline bool RecordIsFree(const PoolRecord *r) { return (r->flags & ~pool::kRecordPrevFree) == 0; }
inline PoolRef NextFreeRef(const PoolRecord *r) {
    PoolRef next;
    std::memcpy(&next, &r->valueLength, sizeof next);
    return next;
}
inline void SetNextFreeRef(PoolRecord *r, PoolRef next) { std::memcpy(&r->valueLength, &next, sizeof next); }

constexpr PoolRef MakeRef(uint32_t number, uint64_t offset) { return (static_cast<uint64_t>(number) << 32) | offset; }
constexpr uint32_t RefNumber(PoolRef r) { return static_cast<uint32_t>(r >> 32); }
constexpr uint32_t RefOffset(PoolRef r) { return static_cast<uint32_t>(r); }

inline char *SegmentBase(POOLSEG *s) { return reinterpret_cast<char *>(s); }
inline const char *SegmentBase(const POOLSEG *s) { return reinterpret_cast<const char *>(s); }
inline char *SegmentEnd(POOLSEG *s) { return SegmentBase(s) + s->size; }
inline char *DataOf(POOLSEG *s) { return SegmentBase(s) + pool::kSegmentHeader; }
inline const char *DataOf(const POOLSEG *s) { return SegmentBase(s) + pool::kSegmentHeader; }
// The segment's next free byte, in this process's mapping.
inline char *FreeAt(POOLSEG *s) { return SegmentBase(s) + s->freeOffset; }
inline const char *FreeAt(const POOLSEG *s) { return SegmentBase(s) + s->freeOffset; }
inline void SetFreeAt(POOLSEG *s, const char *p) { s->freeOffset = static_cast<uint64_t>(p - SegmentBase(s)); }
// The reference of a record that lies in seg.
inline PoolRef RefIn(const POOLSEG *s, const void *p) {
    return MakeRef(s->number, static_cast<uint64_t>(static_cast<const char *>(p) - SegmentBase(s)));
}
inline PoolRoot *RootOf(POOLSEG *first) { return reinterpret_cast<PoolRoot *>(DataOf(first)); }
inline StemHeader *StemOf(POOLSEG *s) { return reinterpret_cast<StemHeader *>(DataOf(s)); }
inline const StemHeader *StemOf(const POOLSEG *s) { return reinterpret_cast<const StemHeader *>(DataOf(s)); }
// Where a segment's records begin: behind the root in segment 000.
inline char *RecordsOf(POOLSEG *s, bool first) { return first ? DataOf(s) + pool::kRootSize : DataOf(s); }
inline char *ElementsOf(POOLSEG *s) { return DataOf(s) + pool::kStemHeader; }
// The stem segment holds the elements of the stem of this prefix.
inline bool IsStemOf(const POOLSEG *s, const char *prefix, size_t prefixLength) {
    const StemHeader *h = StemOf(s);
    return h->prefixLength == prefixLength && std::memcmp(h->prefix, prefix, prefixLength) == 0;
}

// The element at p: its length, and where its bytes start; returns where
// the next element starts.
inline char *ReadElement(char *p, uint32_t *length, char **value) {
    std::memcpy(length, p, pool::kElementHeader);
    *value = p + pool::kElementHeader;
    return *value + *length;
}
