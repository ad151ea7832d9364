// Where the layer's objects live and what they are called on Linux.
//
// An OS/2 name drops its leading backslash and writes every further backslash
// as a period: \QUEUES\PRINTF32 becomes QUEUES.PRINTF32. Every object is the
// user's own: the runtime folder is $XDG_RUNTIME_DIR/korvane (else
// /tmp/korvane-UID), 0700 and checked to belong to the user; objects in
// /dev/shm are named korvane-UID-TAG-NAME, so one login session of a user
// shares one pool and one trace queue, and nothing of one user is visible to
// another. TAG is the session's key: 16 random hex digits, made by the
// session's first process and kept in the runtime folder (session-key), so
// another user, who can create files in /dev/shm under any name, cannot know
// the names in advance and occupy them. Without a runtime folder of our own
// TAG is a short digest of the folder's path (guessable; every opener then
// still refuses an object that is not the user's own).
#pragma once

#include <cstddef>

// Writes the Linux form of an OS/2 name into out. Returns false when the
// name is empty or does not fit.
bool MapObjectName(const char *os2Name, char *out, size_t outSize);

// The user's runtime folder, created on first use. Returns null when it
// cannot be created or is not the user's own (wrong owner, mode or type).
const char *RuntimeFolder();

// Full path in the runtime folder for an OS/2 name (for sockets and lock
// files). Returns false when the name does not fit or there is no folder.
bool RuntimePath(const char *os2Name, char *out, size_t outSize);

// Name for shm_open-style objects in /dev/shm ("/korvane-UID-TAG-NAME") and
// the full path under /dev/shm. Return false when the name does not fit.
bool ShmObjectName(const char *os2Name, char *out, size_t outSize);
bool ShmObjectPath(const char *os2Name, char *out, size_t outSize);

// The "korvane-UID-TAG-" prefix shared by every /dev/shm object of this
// user's session (tests use it to check that nothing was left behind).
const char *ShmPrefix();

// Forgets the cached runtime folder, so that a changed XDG_RUNTIME_DIR is
// read again (for tests that give each case its own session).
void ResetRuntimeFolder();
