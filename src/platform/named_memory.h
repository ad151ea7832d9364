// Named shared memory: segments found by name in every process of the
// user's session, each mapped wherever that process's kernel puts it, with
// references counted per process.
//
// Promises (DosAllocSharedMem with a name, DosGetNamedSharedMem, DosFreeMem):
//
// - Names. A name begins with \SHAREMEM\ (any case, else ERROR_INVALID_NAME
//   123) and is compared without regard to case, as OS/2 does. It lives in
//   /dev/shm as ShmObjectPath(name) with the name in upper case; a name too
//   long for that gives ERROR_FILENAME_EXCED_RANGE (206).
// - Addresses are the process's own. Each process maps a segment wherever
//   its kernel gives room, once, and answers that address for it as long as
//   the segment lives; another process may have it anywhere else. An address
//   given here means nothing to another process: what is kept in shared
//   memory names a segment (by its name) and an offset in it. Every
//   function that takes an address looks it up among this process's own
//   mappings (NamedMemoryMapped).
// - Creation (NamedMemoryAlloc). Reserves the whole size at once
//   (posix_fallocate; one of 8 MiB or more through its mapping, in four
//   parts side by side, MADV_POPULATE_WRITE, where the kernel can), so a
//   segment that cannot be backed fails at once with
//   ERROR_NOT_ENOUGH_MEMORY (8) and no later access can raise SIGBUS; a size
//   beyond the machine's memory fails with 8 without touching memory. Size
//   0 gives ERROR_INVALID_PARAMETER (87). A live name gives
//   ERROR_ALREADY_EXISTS (183). The memory is zero-filled, readable and
//   writable, and counts one reference of the calling process (its creator).
//   The object may be a spare (below): then it is cut to the size, mapped
//   and zero-filled entirely before it takes the name, and a failure
//   uses the spare up and gives the same codes as with a new object. When a
//   new object cannot be had for lack of memory, the spares are given up and
//   it is tried once more.
// - Spares. Allocating and freeing the pages of a large object costs several
//   times more than reusing backed ones, so when a segment is destroyed its
//   object may be kept, renamed to ShmPrefix() + "~SPARE.<n>", for the next
//   creation whose object it exceeds by at most 1/8 (it is cut down on
//   reuse). The segment's name is gone at once all the
//   same. The pages go to the next segment, so an object is kept only when no
//   mapping of it can outlive the destroying call: the destroying process is
//   the only one that ever mapped the segment (no other process got it by
//   name), it is not exiting, and it has not forked while it had the segment
//   mapped. Any other destruction unlinks the object, so a stale mapping of
//   another process keeps the old, unlinked pages and never shares a later
//   segment's. A session keeps at most 4 spares and 256 MiB of them (never
//   more than 1/16 of the machine's memory), the oldest going first; they go
//   with the table and on NamedMemoryReclaim.
//   The destroying process keeps its mapping of the object it just made a
//   spare (one at a time): when it reuses that spare, the new segment takes
//   that mapping where it lies (cut to its size) instead of mapping every
//   page anew, which is most of the cost of rewriting a large segment. The
//   kept mapping goes when its spare is used up or dropped by anyone (seen
//   at the next locked call), in a child of fork, and with the process's
//   other mappings; so it holds back at most one spare's pages, and only
//   while its spare exists or until this process's next call.
// - Access by name (NamedMemoryGet). One more reference of the calling
//   process, also when it already holds some. A missing name gives
//   ERROR_FILE_NOT_FOUND (2).
// - Give-back (DosFreeMem of the address the two above returned). Returns one
//   reference. When the calling process holds one, it is the caller's own.
//   When it holds none, it is another holder's: the creator's while the
//   creator holds one, else that of the holder found first. So any process of
//   the session that gives back as many references as the segment has in all
//   destroys it (this is how a pool is cleared from a process that did not
//   create it). A segment is destroyed with its last reference: its name is
//   gone at once (a get answers 2, a create of the name succeeds), and the
//   destroying process's mapping goes with it. An address that is not the
//   start of a live segment as this process maps it gives
//   ERROR_INVALID_ADDRESS (487); so does an address that another process
//   got for the segment.
// - Mappings of other processes. A process keeps its mapping of a segment
//   while the segment lives, whether or not it still holds references, so the
//   memory stays readable and writable between its give-backs (a caller may
//   write a segment's own bookkeeping after giving back a reference and
//   before giving back the next one). When another process destroys the
//   segment, this process's mapping stays (its pages are the old, unlinked
//   ones) until its next call of this unit, which unmaps every such stale
//   mapping, so that its pages are not held any longer. Nothing may be read
//   through an address after its segment was destroyed.
// - Ended processes. Every process that uses this unit holds a one-byte
//   record lock at offset = pid in the session's segment table; the kernel
//   drops it when the process ends (killed included). References of a
//   process whose lock is gone are given back by the layer: before any
//   creation, when a process first uses the table, and on a get, for the
//   holders of the segment asked for. A reused pid is recognised: the new
//   process, registering, takes over no references of the old one. A process
//   that ends normally gives back its references at exit. So a segment
//   disappears when the processes holding it have all ended.
// - Privacy and layout. Every object is 0600 and checked to be the user's
//   own; the table and every segment start with a magic number and a format
//   word, and an object of another layout is refused with
//   ERROR_ACCESS_DENIED (5), never misread. A refused object is left alone
//   and named on the trace channel ("Refused object PATH: WHY").
// - Crash consistency. A process killed at any instant, also inside the
//   table's lock or while it creates a segment or the table, costs the
//   session nothing but its own unfinished change: the next process puts
//   the table right before it uses it, and no object is left that no record
//   names (named_memory_internal.h says how).
// - The table and the spares disappear with the session's last segment, so
//   after every process of a session has ended (and one has run after any
//   that were killed, or NamedMemoryReclaim was called) nothing is left in
//   /dev/shm.
// - The table's own memory. The table file has its whole size (about 1.7 MB)
//   but holds in /dev/shm only its first 48 KB and, in steps of 16 KB, as
//   many slots and holdings as the session had at once (about 88 KB for a
//   few segments). A step that cannot be backed fails the creation or get
//   that needed it with ERROR_NOT_ENOUGH_MEMORY (8), never a later SIGBUS.
// - Limits: 8192 live segments, 16384 (segment, process) holdings, 1024
//   processes per session and names of up to 127 characters (beyond them,
//   ERROR_NOT_ENOUGH_MEMORY, names ERROR_FILENAME_EXCED_RANGE). A segment's
//   size is bounded only by the machine's memory and the reservation.
// - The group. A segment created with OBJ_GROUP belongs to the group of
//   the session's holders instead of its creator, from its first instant
//   (its maker joins the group in the same step): it lives, whoever made
//   it, as long as some process of the group lives, and goes with the
//   group's last holder, however that one ends (left with
//   NamedMemoryLeaveGroup, normal exit, or killed: the next process that
//   uses the table reclaims it). A process joins with NamedMemoryJoinGroup
//   (a newcomer first reclaims a group whose holders all ended, so it never
//   revives a pool whose last holder is gone) and holds it until it leaves
//   or ends. No holder's death unmaps or destroys what the others hold.
//   This is the pool's lifetime: every process that uses the pool holds it.
// - Mapping without a reference (NamedMemoryMap). Maps a live segment by name
//   and takes no reference: for a caller that holds the segment alive some
//   other way. A name this process mapped before is answered from a
//   process-local cache checked against the slot's generation word in the
//   table, without the table's lock (well under a microsecond).
// - NamedMemoryDestroy ends a segment whatever references it has;
//   NamedMemoryRename gives a live segment a name that is not in use;
//   NamedMemoryList calls back for every live segment whose name begins with
//   a prefix (after reclaiming ended processes), mapping each here without
//   a reference, so that the address it gives can be passed to the
//   functions above.
// - Thread safe; fork safe (a child holds no references of its parent and
//   sees the parent's segments at the parent's addresses, which are its own
//   too, since it inherits the mappings).
#pragma once

#include "platform/os2.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The most live segments a session has (the limit above).
constexpr uint32_t kNamedMemoryMaxSegments = 8192;

// True when pb is the start of a segment's memory as this process maps it
// (what DosFreeMem gives back here rather than to the heap).
bool NamedMemoryMapped(const void *pb);
APIRET NamedMemoryAlloc(PVOID *ppb, PCSZ name, ULONG cb, ULONG flag);
APIRET NamedMemoryGet(PVOID *ppb, PCSZ name, ULONG flag);
APIRET NamedMemoryFree(PVOID pb);

// Joins the group; a process that holds it already (NamedMemoryHoldsGroup)
// is answered at once, without a system call.
APIRET NamedMemoryJoinGroup();
bool NamedMemoryHoldsGroup();
// Leaves the group; true when the caller was its last live holder (the
// group's segments are then gone).
bool NamedMemoryLeaveGroup();
// The pids of the group's live holders (at most max of them); how many there are.
size_t NamedMemoryGroupHolders(pid_t *pids, size_t max);

// A number that changes whenever a segment of the session is destroyed
// (0 before this process first used the table): a process's own map of
// segments holds while it is unchanged.
uint64_t NamedMemoryEpoch();

// The pid of the process that holds the creation reference, 0 when none.
pid_t NamedMemoryCreatorPid(const void *pb);
APIRET NamedMemoryMap(PVOID *ppb, PCSZ name);
APIRET NamedMemoryDestroy(PVOID pb);
APIRET NamedMemoryRename(PVOID pb, PCSZ newName);
// Calls each(rest, address, ctx) for every live segment whose upper-case
// name begins with prefix ("rest" is the mapped name behind the prefix).
// Returns how many there are.
size_t NamedMemoryList(PCSZ prefix, void (*each)(const char *rest, void *pb, void *ctx), void *ctx);

// Gives back the references of every ended process of the session, unmaps
// this process's stale mappings, drops the session's spares and removes the
// table if no segment is left.
void NamedMemoryReclaim();

// The references the calling process holds on the segment at pb (what
// dropping the package gives back); -1 when no live segment starts at pb.
long NamedMemoryOwnRefs(const void *pb);
// For tests: the references all processes hold together; -1 as above.
long NamedMemoryTotalRefs(const void *pb);
