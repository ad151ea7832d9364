// The commands that take names out of the pool or move the whole pool:
// del, dump and restore. Each returns the tool's exit code.
//
// - del NAME...: each name (a variable, or a stem with its count, its own
//   value and its elements) leaves the pool in one KvSave, as a script's
//   save of a name with no value removes it. Names the pool does not hold
//   are said, and make the exit code 1; the others are removed all the same.
// - dump FILE: the whole pool, read at one instant, into FILE (mode 0600,
//   written beside it and renamed over it, so that a reader never sees half
//   a dump) or stdout for "-", in the format of dump_format.h.
// - restore FILE: the dump's names into the pool in one KvSave; a name the
//   pool holds already is replaced, the pool's other names stay. Nothing is
//   saved unless the whole file is read and every name and value fits.
#pragma once

#include <string>
#include <vector>

int DeleteNames(const std::vector<std::string> &names);
int DumpPool(const std::string &file);
int RestorePool(const std::string &file);
