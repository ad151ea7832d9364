// Making objects in /dev/shm that appear under their name only when they are
// complete.
//
// An object is made unnamed (O_TMPFILE): the kernel frees it when its maker
// dies before naming it, so a kill while it is sized, reserved or filled
// leaves nothing behind. Naming it (a hard link through /proc/self/fd) is one
// atomic step that fails when the name is taken. Where the file system does
// not support unnamed files, the object is made under its final name at once
// (O_CREAT | O_EXCL) and the caller must have recorded it where cleanup finds
// it first.
#pragma once

// A new unnamed 0600 object in /dev/shm, or -1 with errno set. *named says
// whether the fallback made it under `path` already.
int OpenUnnamedObject(const char *path, bool *named);

// Gives the unnamed object fd (made with O_TMPFILE in any folder) the name
// path in that folder's file system; -1 with errno (EEXIST when the name is
// taken).
int NameObject(int fd, const char *path);
