// Reading a queue: the one reader unit that the viewer, the tests and any
// tool share. The layout and its recovery are in queue_layout.h.
//
// QueueReaderOpen(name, options, error)
//   Becomes the queue's one reader: takes the reader's lock on the ring
//   (kernel-held, so a killed reader frees it), builds the ring when there is
//   none or it has another layout, or adopts the ring of a reader that died
//   with its unread elements, then announces itself to writers. Returns null
//   with error filled in when another reader owns the queue (error->why ==
//   kBusy, error->otherPid its process when known), the runtime folder is
//   missing or not the user's own (kNoFolder), the folder is full (kNoSpace),
//   or for another refusal (kFailed). error->folder names the folder and
//   error->reason says why, in words, for messages.
//   Two readers opening at once: exactly one succeeds.
//
// QueueReaderNext(reader, record, timeoutMs)
//   1: a record: a line (kind kLine) or a count of lost lines (kind kLost:
//   `lost` lines of process `pid` could not be queued; pid 0 when the process
//   is not known). A count is given just before the first line of that
//   process that came through after them. 0: nothing within timeoutMs (0 =
//   do not wait). -1: a signal interrupted the wait. Lines come in the order
//   in which the writers claimed their slots, so each writer's own lines keep
//   their order. The reader costs no system call per line while lines come.
//
// QueueReaderClose(reader)
//   Withdraws the announcement, removes the ring (writers that still map it
//   keep valid memory) and gives up the lock. Unread lines are dropped.
#pragma once

#include "platform/queue_layout.h"

#include <cstdint>

struct QueueReader;

struct QueueReaderOptions {
    const char *folder = nullptr;   // the queue's folder; null: this session's runtime folder
    uint32_t capacity = queue_layout::kDefaultCapacity;   // slots of a ring built anew
};

struct QueueReaderError {
    enum Why { kNone, kNoFolder, kBusy, kNoSpace, kFailed } why = kNone;
    int err = 0;                // errno, where one applies
    uint32_t otherPid = 0;      // kBusy: the reader that owns the queue, 0 if not known
    char folder[512] = {};
    char path[600] = {};        // the ring's path, where known
    char reason[256] = {};
};

struct QueueRecord {
    enum Kind { kLine, kLost } kind = kLine;
    uint32_t request = 0;       // the request word
    int32_t length = 0;         // the signed length
    uint8_t priority = 0;
    uint8_t source = 0;         // queue_layout::QueueSource: the library, or a script
    uint32_t pid = 0;           // the writer's process
    int64_t timeNs = 0;         // CLOCK_REALTIME of the write (kLost: of the report)
    uint32_t lost = 0;          // kLost: how many lines
    uint16_t size = 0;          // bytes of data
    char data[queue_layout::kSlotData];
};

QueueReader *QueueReaderOpen(const char *name, const QueueReaderOptions &options,
                             QueueReaderError *error);
int QueueReaderNext(QueueReader *reader, QueueRecord *record, int timeoutMs);
void QueueReaderClose(QueueReader *reader);

// The ring's path and capacity, for start lines.
const char *QueueReaderPath(const QueueReader *reader);
uint32_t QueueReaderCapacity(const QueueReader *reader);
// Positions: every element claimed before QueueReaderTail() was read (or
// reported lost) once QueueReaderHead() has reached it. Tests use this to
// wait for what they sent.
uint64_t QueueReaderTail(const QueueReader *reader);
uint64_t QueueReaderHead(const QueueReader *reader);
// Makes the next QueueReaderNext look for counts of lost lines at once (a
// reader that is about to end shows them all).
void QueueReaderSweepSoon(QueueReader *reader);
// True while a line waits behind the count of lost lines just given.
bool QueueReaderHolding(const QueueReader *reader);
