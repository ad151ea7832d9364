// Queues: the transport of the trace channel, writer side.
//
// A queue such as \QUEUES\PRINTF32 is a ring of fixed slots in a file of the
// user's private runtime folder, mapped by its one reader and by every
// writer; queue_layout.h holds the layout, its invariants and its recovery,
// docs/queue.md the same for programs in other languages, queue_reader.h the
// reading side that every reader of ours shares. An element carries the
// request word (u32), the signed length (i32: negative for an alert line),
// the priority (one byte), the writer's process id, a CLOCK_REALTIME time in
// nanoseconds and up to kQueueMaxData bytes (the trace channel: a line and
// its NUL).
//
// DosOpenQueue(ppid, phq, name)
//   NO_ERROR: a reader owns the queue; *phq is a handle for DosWriteQueue and
//   DosCloseQueue, *ppid the reader's process id. The reader never touches the
//   writer's memory (DosWriteQueue copies each element into the ring), so a
//   writer always gives back its own copy of an element's memory.
//   ERROR_QUE_NAME_NOT_EXIST (343): no reader owns the queue (none announced,
//   or the one announced has died: its lock is free), or there is no runtime
//   folder at all.
//   ERROR_NOT_ENOUGH_MEMORY (8): the queue's status page cannot be reserved
//   (a full runtime folder); ERROR_ACCESS_DENIED (5): a status page or ring
//   that is not the user's own or not of this layout. Such a failure is
//   remembered for 200 ms, so a full folder costs no system call per line.
//   ERROR_INVALID_PARAMETER: a null pointer or a name that does not fit.
//   Cost when no reader exists: one load of the status word, no system call
//   (after the first open of the process). With a reader: no system call
//   either; the ring is mapped once per process and reader, and handles share
//   that mapping, so they never pile up descriptors.
//
// DosWriteQueue(hq, request, cbData, pbData, priority)
//   The low 32 bits of cbData are the signed length; |length| bytes (1 to
//   kQueueMaxData) are copied from pbData. priority 0 to 15.
//   No system call while the reader is awake; one futex wake when it sleeps.
//   A full ring (at least 65,536 unread elements behind a viewer) is waited
//   for at most kQueueFullWaitMs; then the write fails with
//   ERROR_QUE_NO_MEMORY (334) and the line is counted as lost for this
//   process (the reader shows the count). After such a timeout, writes to that
//   ring do not wait at all until one of them gets through again, so a stopped
//   reader slows a writer by one wait, not one wait per element.
//   ERROR_QUE_NAME_NOT_EXIST: the reader has died since the open (found when
//   the ring is full or the reader has not been seen awake for a second).
//   ERROR_QUE_INVALID_HANDLE: a handle that is not open.
//   ERROR_INVALID_PARAMETER: length 0 or above kQueueMaxData, priority > 15.
//   For tests, a write passes two points of the system-call table
//   (syscalls.h): queue_write once its arguments and handle are found good,
//   where a planned fault refuses the write with its code, and queue_fill between the claim of a
//   slot and its publish, the kill point "a writer killed in the middle of
//   an element".
//
// QueueWriteFrom(hq, request, cbData, pbData, priority, source)
//   DosWriteQueue with the element's source (queue_layout::QueueSource):
//   the trace channel marks the lines a script wrote with KvTrace, so that a
//   reader can tell them from the library's own. DosWriteQueue writes
//   kSourceLibrary.
//
// DosCloseQueue(hq): gives the handle back; ERROR_QUE_INVALID_HANDLE for a
//   handle that is not open. Every function is safe from any thread.
#pragma once

#include "platform/queue_layout.h"
#include "platform/services.h"

constexpr ULONG kQueueMaxData = queue_layout::kSlotData;
constexpr int kQueueFullWaitMs = 1000;

APIRET QueueWriteFrom(HQUEUE hq, ULONG ulRequest, ULONG cbData, PVOID pbData, ULONG ulPriority,
                      uint8_t source);

// True while a reader is announced (for tools and tests that wait for one).
bool QueueHasReader(PCSZ name);

// For tests: how many lines this process could not queue since it started.
unsigned long QueueLinesLostByThisProcess();
