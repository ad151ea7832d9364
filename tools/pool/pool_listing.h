// `list`: the pool's variables and stems as a table or as JSON, with the
// host process and the segments and bytes the pool takes.
//
// One row per simple variable (its length in bytes) and one per stem (its
// element count; the count variable STEM.0 and the stem's own value STEM.
// belong to the stem's row). Previews show the first bytes with control
// characters escaped (text_codec.h).
#pragma once

#include <cstdio>

// Writes the listing to out, of the names that match the shell pattern
// (fnmatch(3), any case) when one is given; returns the exit code
// (kExitNoPool when there is no pool).
int PrintPoolList(bool json, const char *pattern, FILE *out);
