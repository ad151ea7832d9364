// Queues: the transport of the trace channel.
//
// A queue such as \QUEUES\PRINTF32 is a Unix datagram socket in the user's
// private runtime folder, at RuntimePath(name). Its reader (the viewer)
// binds the socket; writers only send. One element is one datagram:
//
//   request word   u32, little-endian
//   length         i32, little-endian: the element's byte count, negated for
//                  an alert line (the trace channel sends characters + 1)
//   priority       one byte
//   data           |length| bytes (for the trace channel: the line and its NUL)
//
// Readers announce themselves. Beside the socket lies a status page
// (RuntimePath(name) + ".status", 0600, made by whoever comes first) with a
// word: a generation, raised by every announcement and withdrawal, and a
// "reader present" bit. A reader binds its socket, then calls
// QueueAnnounceReader; it calls QueueWithdrawReader before it removes the
// socket. So a writer learns that no reader exists, and that its connection
// is still the current one, from one load of shared memory: no system call
// per open. A reader that died without withdrawing is found by the refused
// connection, and its announcement is taken back by the writer that found it
// (unless a new reader has announced itself meanwhile). Without a status page
// (it cannot be made) every open looks at the socket itself. A reader that
// only binds the socket and never announces itself is found too: while no
// reader is announced, an open looks at the socket at most every 200 ms.
//
// DosOpenQueue(ppid, phq, name)
//   NO_ERROR: a reader accepted a connection; *phq is a handle for
//   DosWriteQueue and DosCloseQueue, *ppid is 0. The reader's process cannot
//   be learned from a datagram socket, and it never needs the sender's
//   memory (DosWriteQueue copies every element into its datagram), so it
//   counts as another process than the caller: a sender always gives back
//   its own copy of an element's memory.
//   ERROR_QUE_NAME_NOT_EXIST (343): no socket at the path, something that is
//   not a socket, or a socket that refuses connections (a reader that died
//   without removing it), or no runtime folder at all. A refused socket is
//   remembered, so a later open of the same stale socket costs one stat.
//   ERROR_INVALID_PARAMETER: a null pointer or a name that does not fit.
//   Other codes: the socket could not be made or connected (OsCodeFromErrno).
//   Cost when no reader exists: one load of the status word, nothing
//   allocated and no system call (after the first open of the session).
//   Handles are cheap: a process keeps one connected socket per live reader,
//   shared by every handle and thread, so handles never pile up descriptors.
//
// DosWriteQueue(hq, request, cbData, pbData, priority)
//   The low 32 bits of cbData are the signed length; |length| bytes (1 to
//   kQueueMaxData) are copied from pbData. priority 0 to 15.
//   A full queue (the reader lags) is waited for at most kQueueFullWaitMs;
//   then the write fails with ERROR_QUE_NO_MEMORY (334). After such a
//   timeout, writes to that reader do not wait at all until one of them
//   gets through again, so a stopped reader slows a writer by one wait,
//   not one wait per element.
//   ERROR_QUE_NAME_NOT_EXIST: the reader has gone since the open.
//   ERROR_QUE_INVALID_HANDLE: a handle that is not open.
//   ERROR_INVALID_PARAMETER: length 0 or above kQueueMaxData, priority > 15.
//   ERROR_QUE_WRITE_FAILED: any other refusal of the send.
//
// DosCloseQueue(hq): gives the handle back; ERROR_QUE_INVALID_HANDLE for a
//   handle that is not open. Every function is safe from any thread.
#pragma once

#include "platform/services.h"

constexpr ULONG kQueueMaxData = 65536;
constexpr int kQueueFullWaitMs = 1000;

// Announces the caller as the queue's reader (after binding its socket), or
// withdraws the announcement (before removing the socket). False when the
// status page cannot be had.
bool QueueAnnounceReader(PCSZ name);
void QueueWithdrawReader(PCSZ name);
// True while a reader is announced (for tools and tests that wait for one).
bool QueueHasReader(PCSZ name);
