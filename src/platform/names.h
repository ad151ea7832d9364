// Where the layer's objects live and what they are called on Linux.
//
// An OS/2 name drops its leading backslash and writes every further backslash
// as a period: \QUEUES\PRINTF32 becomes QUEUES.PRINTF32. Every object is the
// user's own, in folders that no one else can enter or fill:
// - the runtime folder, $XDG_RUNTIME_DIR/korvane, 0700 and checked to be the
//   user's own; it holds the trace queue and the session's key (session-key:
//   16 random hex digits, made by the session's first process). Without
//   XDG_RUNTIME_DIR (a cron job, a service started outside a login):
//   /run/user/UID/korvane when /run/user/UID is a folder of the user's that
//   no one else can enter (what systemd-logind makes for a login and, with
//   `loginctl enable-linger`, keeps: such a job then shares the login
//   session's pool and trace queue); else /tmp/korvane-UID-RANDOM (16 hex
//   digits), made 0700 with mkdir, so never a folder that stood before, and
//   recorded in ~/.cache/korvane/runtime-folder.HOST ($HOME when it is a
//   folder of the user's, else the home that passwd gives; the host because
//   a home may be shared by machines whose /tmp are not). Every later process of the user on that host reads
//   the record (under a lock on its folder, so two first processes never
//   make two folders) and uses the folder while it stands and is the user's
//   own; a folder that is gone (a reboot, a cleaner of /tmp) or was made
//   again by someone else who saw the name in a listing is replaced by a new
//   one. So no other user can make the folder first, and none can block it:
//   the worst is a new session. No home to record in: no folder (NamesProblem).
// - the session's folder in /dev/shm, korvane-UID-KEY, 0700, made when the
//   first object is and removed with the last, holding every shared-memory
//   object of the session under its mapped name. Another user can list
//   /dev/shm, but cannot create, replace or open anything inside it; and
//   since KEY is random and kept in the private runtime folder, no one can
//   make the folder before the session does. One that stands under the name
//   later (made again by someone who saw it in a listing after it went) is
//   refused with a trace line, and the session moves to a new key.
// So one login session of a user shares one pool and one trace queue, and
// nothing of one user is visible to another or can be blocked by another.
// A runtime folder that is not the user's own (another user's, open to
// others, not a folder) or a key that cannot be read or written names no
// object at all: NamesProblem() says why and what to do; there is no
// fallback to a name anyone could compute, so a session never splits.
#pragma once

#include "platform/os2.h"

#include <cstddef>

struct stat;

// Checks an OS/2 name of one kind and writes it in upper case (OS/2 names
// ignore case) into upper, upperSize bytes with the NUL. `prefix` is the
// kind's start in upper case, such as \SHAREMEM\ or \SEM32\, matched in any case.
// NO_ERROR; ERROR_FILENAME_EXCED_RANGE for a name that does not fit;
// ERROR_INVALID_NAME for a null name, one of another kind, or one with
// nothing after the prefix.
APIRET UpperObjectName(PCSZ name, const char *prefix, char *upper, size_t upperSize);
// Upper-cases the letters a to z of text in place.
void UpperCaseName(char *text);

// Whether an object found under one of our names is ours to use: a plain
// file of this user that no one else can open (ForeignReason in notice.h
// says why one is not).
bool OwnPrivateObject(const struct stat &st);

// Writes the Linux form of an OS/2 name into out. Returns false when the
// name is empty or does not fit.
bool MapObjectName(const char *os2Name, char *out, size_t outSize);

// The user's runtime folder, created on first use. Returns null when it
// cannot be created or is not the user's own (wrong owner, mode or type).
const char *RuntimeFolder();
// The runtime folder's path even when it cannot be used (to say what is
// wrong with it); "" when no path was found at all (NamesProblem says why).
const char *RuntimeFolderTried();

// Full path in the runtime folder for an OS/2 name (for sockets and lock
// files). Returns false when the name does not fit or there is no folder.
bool RuntimePath(const char *os2Name, char *out, size_t outSize);

// The full path of an object in the session's folder in /dev/shm. False when
// the name does not fit or no object can be named (NamesProblem).
bool ShmObjectPath(const char *os2Name, char *out, size_t outSize);

// "korvane-UID-KEY", the name of the session's folder in /dev/shm ("" when
// there is none), and its path (null when there is none).
const char *ShmPrefix();
const char *ShmFolder();
// Why no object can be named ("" when they can): whose folder is in the way
// and what to do.
const char *NamesProblem();
// Makes the session's folder in /dev/shm before an object is created in it;
// a folder of another user under its name moves the session to a new key.
// False when there is no folder to be had (NamesProblem says why).
bool EnsureShmFolder();
// Removes the session's folder when it is empty (after the last object).
void ReleaseShmFolder();

// Forgets the cached runtime folder, so that a changed XDG_RUNTIME_DIR is
// read again (for tests that give each case its own session).
void ResetRuntimeFolder();
