// The operations every pool function shares: the pool lock, attaching a
// chain of segments by name, creating a segment, and destroying the pool.
//
// A pool function takes the lock first (shared for a load, a display or a
// listing; alone for a save, a clear or a drop), maps the chains it needs
// (through this process's map of segments, pool_maps.h: the pool's holders
// keep every segment alive, so a call takes no reference of its own; a load
// maps only the segments its references reach), does its work, and gives
// the lock back, on its error exits as well; a clear destroys every segment
// of the pool. All of these run with the lock held; none takes it itself.
// Which lock guards what, and in which order locks are taken: the lock
// rules in docs/architecture.md.
//
// Crash consistency. Any process may be killed at any instant inside a pool
// call; the pool must then hold, for every variable, its old or its new
// whole value, for every stem its old or its new whole stem (count, default
// value and elements), and chains that reach every segment and entry.
//
// Invariant, whenever the lock is free or its holder is between two units of
// change: the undo journal (pool_journal.h) is clean, and the chains are as
// the pool's layout describes them, every saved value whole. What breaks it
// for a moment is a unit of KvSave (one simple name, or one stem reference
// with its count, elements and default value); every byte of it that a chain
// reaches is recorded in the journal before it is written, and every segment
// it creates is recorded before it exists.
//
// Recovery. Every holder of the lock, as soon as it has it (with 105 after a
// dead holder, or without), looks at the journal before it reads a chain:
// a dirty journal is rolled back (old bytes written back, created segments
// destroyed), or, when the dead holder had committed, its remaining actions
// (destroying a replaced segment, renaming the new stem segment) are done.
// The work is bounded by the journal's size (64 KiB of records, 8 actions).
//
// The other calls change nothing that a kill could leave half done: a load
// hands the interpreter request blocks of its own (never cutting
// a link in shared memory), a display only reads, and a clear destroys
// segment 000 of the scalar chain first, so that a clear cut short is a pool
// that is gone; the segments it left behind, which nothing reaches, are
// destroyed by the next call that finds no pool (SweepOrphans), and so is a
// segment 000 whose creator died before it wrote the header.
#pragma once

#include "platform/os2.h"
#include "pool/shm/pool_layout.h"
#include "pool/shm/pool_maps.h"

#include <cstdint>

namespace pool {

constexpr const char *kScalarBase = "\\SHAREMEM\\VARSMEM";
constexpr const char *kStemBase = "\\SHAREMEM\\STEMMEM";
constexpr const char *kLockName = "\\SEM32\\KORVPOOL";

}  // namespace pool

struct PoolChain {
    POOLSEG *first = nullptr;
    POOLSEG *last = nullptr;   // null while the chain is mapped as it is reached
    // A reference or a link of the chain led to a segment that is gone
    // (set by the lookups below; a load then has the chain mended).
    mutable bool lost = false;
};

struct PoolLock {
    HMTX handle = 0;
    bool exclusive = true;   // false: held shared with other loads and listings
};

// What one call holds: the lock and the chains it attached or created.
struct PoolCall {
    PoolLock lock;
    PoolChain scalar;
    PoolChain stem;
};

// "\SHAREMEM\VARSMEM" and 3 give "\SHAREMEM\VARSMEM.003".
void SegmentName(char *out, size_t outSize, const char *base, uint32_t number);

// Takes the pool lock, creating it when no process has it open. Returns 0,
// or the system's code (traced) when the lock is not held. A holder that
// ended while holding it is traced ("Semaphore Request return = 105") and
// the lock is held all the same, exclusively.
//
// The process keeps its handle of the lock from its first call until it
// drops the pool (ClosePoolLock) or ends, as it keeps the pool itself; so
// a call on a pool that exists makes no system call while no other process
// holds the lock. `shared` asks for a hold that other shared holds (loads,
// displays, listings of any process) do not wait for; only an exclusive
// hold (a save, a clear, a drop) waits for them, and they for it. A shared
// request may be answered with an exclusive hold (lock->exclusive).
APIRET LockPool(PoolLock *lock, bool shared = false);
// Gives the lock back. At a normal end failures are traced; on an error exit
// they are ignored.
void UnlockPool(PoolLock *lock, bool normalEnd);
// The process is done with the pool (KvDropFuncs): its handle of the lock
// goes, unless another of its threads is in a call.
void ClosePoolLock();

enum class AttachResult { Attached, Absent, FirstFailed, LaterFailed, NeedsRepair };

// The name base of a chain's segments (kScalarBase, kStemBase).
const char *ChainBase(uint32_t chain);

// Maps segment 000 of the chain (pool::kScalarChain or kStemChain) and, when
// `whole`, every segment behind it by name; a call takes no reference of its
// own. Without `whole` (a load) later segments are mapped as references
// reach them (pool_maps.h). Absent: no segment 000 (nothing attached,
// nothing traced). FirstFailed: segment 000 could not be got (*code;
// nothing traced, nothing attached). LaterFailed: a later segment could not
// be got; it was traced. A later segment that no longer exists (its creator
// ended) is traced and cut out of the chain under the lock; the attach then
// goes on. Without `repair` (a shared hold, which writes nothing) whatever
// would be mended answers NeedsRepair instead, with nothing attached, and a
// missing pool is not swept for segments left behind. A pool of another
// layout is attached as its segment 000 alone (PoolLayoutKnown refuses it).
AttachResult AttachChain(uint32_t chain, PoolChain *out, APIRET *code, bool repair = true, bool whole = true);

// Creates segment `number` of the chain under `name` (a new stem segment
// may have a name of its own until it takes its number's), given to the
// pool's holders (one attempt: no wait runs under the pool lock). A segment
// of that name left over from a chain that no longer reaches it is
// destroyed first: nothing reaches its variables any more. Returns null
// after tracing "Alloc error for memory: %d\n".
POOLSEG *AllocPoolSegment(const char *name, uint32_t chain, uint32_t number, uint64_t size);

// Destroys the pool for every process (a clear): segment 000 first, then
// every other segment of both chains, found by name.
void DestroyPool(POOLSEG *first);
