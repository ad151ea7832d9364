// One keeper per session. The keeper holds a write lock on the file
// KEEPER.POOL in the user's private runtime folder for its whole life; the
// kernel drops the lock when the keeper ends, however it ends, so no stale
// file can refuse a later keeper. Other processes learn the keeper's pid
// from the lock itself (F_GETLK), never from the file's contents.
//
// The lock is a classic record lock, which the process loses when it closes
// any descriptor of the file: the keeper opens the file once and never asks
// KeeperPid itself.
#pragma once

#include <string>
#include <sys/types.h>

struct KeeperLock {
    int fd = -1;
    std::string path;
};

// Takes the lock. False when another keeper holds it (*holder: its pid) or
// the runtime folder cannot be had (*holder 0, problem says why).
bool TakeKeeperLock(KeeperLock *lock, pid_t *holder, std::string *problem);
// Removes the file and gives the lock back (at the keeper's end).
void DropKeeperLock(KeeperLock *lock);

// The pid of the running keeper, 0 when none runs.
pid_t KeeperPid();
