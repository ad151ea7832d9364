// The shared layout of a queue (\QUEUES\PRINTF32), written by many processes
// and read by one. docs/queue.md describes the same bytes for readers written
// in other languages; the two must change together.
//
// A queue lives in the user's private runtime folder (names.h) as two files:
//
//   NAME.status   4096 bytes, made by whoever comes first (writer or reader),
//                 reserved with posix_fallocate before it is mapped, so that
//                 a full folder is an error code and never a SIGBUS. It holds
//                 one word: generation << 1 | reader-present. Writers read it
//                 at every open; it is the whole cost of a call when no reader
//                 runs.
//   NAME          the ring: a header page, then `capacity` slots of kSlotSize
//                 bytes. Made and reserved by the reader. The reader holds an
//                 open-file-description write lock (F_OFD_SETLK) on its first
//                 byte for as long as it reads; the kernel drops the lock when
//                 the reader dies, however it dies. So "is there a reader" is
//                 the lock, and the present bit is only its cheap cache.
//
// Ring protocol (positions count from 0 and never go back; a slot serves
// position p when p % capacity is its index):
//   A slot's word is Word(pos, state, pid): free for pos, being filled for pos
//   by process pid, or ready at pos. Initially slot i is free for i.
//   Writer: reads tail t; claims slot t by one CAS free(t) -> filling(t, pid);
//     then moves tail from t to t + 1 (CAS; anyone who finds slot t claimed
//     helps, so a writer killed right after its claim blocks nobody); fills
//     the fields; publishes by CAS filling(t, pid) -> ready(t, pid). A slot
//     that still holds position t - capacity means the ring is full.
//   Reader: at head h, waits for ready(h); copies the element out; frees the
//     slot for h + capacity (one store); then stores head h + 1.
//   Sleep: a reader with nothing to read sets `sleeping`, looks once more,
//     and waits on the futex `sleeping` (with a timeout). A writer, after it
//     publishes, looks at `sleeping` and wakes the reader only when it is set:
//     while the reader is awake, a line costs no system call.
//
// Invariants and recovery (a process may be killed at any instant):
//   - A writer killed before its claim left nothing. Killed after it: the slot
//     stays filling(t, pid). The reader skips such a slot once pid has ended
//     (or after kStaleFillMs, whoever holds it), sets it free for
//     t + capacity and reports one line lost from pid; a slow writer whose
//     publish CAS then fails knows its line was skipped.
//   - A reader killed between freeing slot h and storing head h + 1 leaves
//     head at h with slot h free for h + capacity: the next reader, which
//     adopts a ring of the same layout, steps head past such a slot before it
//     reads. Killed before freeing: the element is read again (at most one
//     line shown twice). Nothing else of the reader's is shared.
//   - A ring of another layout (magic, format, slot size or capacity) is never
//     reused: the new reader builds a fresh file and renames it over the old
//     one while holding the locks of both, so writers that still map the old
//     one keep valid memory and move over at their next open (the status
//     word's generation changes).
//   - Lines a writer could not queue (a full ring after the bounded wait) are
//     added to its process's entry of the lost table. Its next element carries
//     the count taken out of the entry (lostBefore); counts of processes that
//     write no more are swept by the reader. Every count is shown once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace queue_layout {

constexpr uint64_t kStatusMagic = 0x4b56515354415431ull;   // "KVQSTAT1"
constexpr size_t kStatusSize = 4096;
constexpr uint64_t kRingMagic = 0x4b5651524e473031ull;     // "KVQRNG01"
constexpr uint32_t kRingFormat = 1;
constexpr size_t kHeaderSize = 4096;
constexpr size_t kSlotSize = 256;
constexpr size_t kSlotHead = 40;
constexpr size_t kSlotData = kSlotSize - kSlotHead;   // 216 bytes of data
constexpr uint32_t kDefaultCapacity = 65536;
constexpr uint32_t kMinCapacity = 4;
constexpr uint32_t kMaxCapacity = 1u << 22;
constexpr int kLostEntries = 112;
constexpr long kStaleFillMs = 2000;

struct StatusPage {
    uint64_t magic;
    std::atomic<uint64_t> word;   // generation << 1 | reader present
};

// Who wrote an element: the library itself, or a script through KvTrace.
enum QueueSource : uint8_t { kSourceLibrary = 0, kSourceScript = 1 };

enum SlotState : uint64_t { kFree = 0, kFilling = 1, kReady = 2 };

constexpr uint64_t kPosBits = 40;
constexpr uint64_t kPosMask = (1ull << kPosBits) - 1;
constexpr uint64_t kPidMask = (1ull << 22) - 1;   // Linux pids are below 2^22

constexpr uint64_t Word(uint64_t pos, uint64_t state, uint64_t pid) {
    return (pos & kPosMask) << 24 | state << 22 | (pid & kPidMask);
}
constexpr uint64_t WordPos(uint64_t w) { return w >> 24; }
constexpr uint64_t WordState(uint64_t w) { return (w >> 22) & 3; }
constexpr uint32_t WordPid(uint64_t w) { return static_cast<uint32_t>(w & kPidMask); }

struct LostEntry {
    std::atomic<uint32_t> pid;    // 0: free; claimed by a writer with a CAS
    std::atomic<uint32_t> lost;   // lines not yet reported
};

// Field by field: who writes it. Each line of 64 bytes has one kind of
// writer, so a line a writer reads at every element is seldom written.
struct RingHeader {
    uint64_t magic;                          // reader, at creation
    uint32_t format;                         // reader, at creation
    uint32_t slotSize;                       // reader, at creation
    uint32_t capacity;                       // reader, at creation: a power of two
    uint32_t reserved0;
    std::atomic<uint64_t> generation;        // reader: the status generation it announced
    char pad0[64 - 32];
    std::atomic<uint64_t> tail;              // writers (CAS): next position to claim
    char pad1[64 - 8];
    std::atomic<uint64_t> head;              // reader: next position to read
    char pad2[64 - 8];
    std::atomic<uint32_t> readerPid;         // reader
    std::atomic<uint32_t> sleeping;          // reader sets, a writer clears: the futex word
    std::atomic<int64_t> heartbeatMs;        // reader, every 100 ms it is awake (CLOCK_MONOTONIC)
    std::atomic<uint64_t> lostUnattributed;  // writers, when the lost table is full
    char pad3[64 - 24];
    LostEntry lostTable[kLostEntries];       // writers claim and add; the reader takes
};
static_assert(sizeof(RingHeader) <= kHeaderSize);
static_assert(offsetof(RingHeader, tail) == 64);
static_assert(offsetof(RingHeader, head) == 128);
static_assert(offsetof(RingHeader, readerPid) == 192);
static_assert(offsetof(RingHeader, lostTable) == 256);

struct Slot {
    std::atomic<uint64_t> word;   // Word(pos, state, pid)
    int64_t timeNs;               // CLOCK_REALTIME at the write, in nanoseconds
    uint32_t request;             // the request word
    int32_t length;               // the signed length
    uint32_t pid;                 // the writer's process
    uint32_t lostBefore;          // lines of this process lost just before this one
    uint16_t size;                // bytes of data
    uint8_t priority;
    uint8_t source;               // who wrote the line (QueueSource)
    uint8_t pad[4];
    char data[kSlotData];
};
static_assert(sizeof(Slot) == kSlotSize);
static_assert(offsetof(Slot, source) == 35);
static_assert(offsetof(Slot, data) == kSlotHead);

inline Slot *SlotAt(RingHeader *h, uint64_t pos) {
    return reinterpret_cast<Slot *>(reinterpret_cast<char *>(h) + kHeaderSize) +
           (pos & (h->capacity - 1));
}

inline size_t RingBytes(uint32_t capacity) { return kHeaderSize + size_t{capacity} * kSlotSize; }

}  // namespace queue_layout

// The status page of a queue in folder (NAME.status), created and reserved
// when missing. Null with *err (an OS/2 code) when it cannot be had: the
// folder is full (ERROR_NOT_ENOUGH_MEMORY), the file is not ours or not of
// this layout (ERROR_ACCESS_DENIED), or another refusal. Pages stay mapped
// for the life of the process.
queue_layout::StatusPage *QueueMapStatus(const char *ringPath, unsigned long *err);

// Whether the reader's lock on the ring open at fd is held (by any process,
// this one included). False also when it cannot be told.
bool QueueReaderLockHeld(int fd);

// Milliseconds of CLOCK_MONOTONIC, read without a system call.
int64_t QueueNowMs();
