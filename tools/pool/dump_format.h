// The file of `korvane-pool dump` and `restore`: every name of a pool with
// its whole value, the same whichever engine keeps the pool. Plain enough
// for any program to read and write; docs/pool-dump.md describes it:
//
//   korvane-pool dump 1              the first line: the format and its version
//   scalar NAME LENGTH               a simple variable; LENGTH bytes follow,
//   BYTES                            then a newline
//   stem NAME. ELEMENTS              a stem, then in this order:
//   count LENGTH / BYTES             its count NAME.0 as saved (when it was)
//   default LENGTH / BYTES           its own value NAME. (when it was saved)
//   element LENGTH / BYTES           ELEMENTS times, NAME.1 to NAME.ELEMENTS
//   end VARIABLES STEMS              the last line: how many of each came before
//
// Each header is words parted by one blank and ended by a newline; numbers
// are decimal without leading zeros; values are raw bytes, any byte
// included. Nothing may follow the end line.
#pragma once

#include "pool_entry.h"

#include <string>
#include <vector>

constexpr int kDumpVersion = 1;

std::string FormatDump(const std::vector<PoolEntry> &entries);

// False with the problem (naming the line) when text is no complete dump
// of this version; names are not checked here.
bool ParseDump(const std::string &text, std::vector<PoolEntry> *entries, std::string *problem);
