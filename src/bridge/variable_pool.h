// The interpreter bridge: the one place that calls Regina's RexxVariablePool.
//
// Promises, for a single block and for every block of a chain:
// - After a fetch into a caller's buffer that reports truncation, shvvaluelen
//   holds the value's full length (Regina itself leaves the buffer's capacity
//   there).
// - "Truncated" means longer than the buffer: a value that exactly fills the
//   buffer is not flagged RXSHV_TRUNC (Regina flags it; the flag is cleared
//   here, in the block and in the returned value).
// - The returned value is the OR of every block's shvret, as Regina gives it.
// Nothing else about a request is changed, and nothing is allocated unless a
// block reports truncation.
#pragma once

#include <rexxsaa.h>

#include <cstddef>

// Every request passes two points of the system-call table (syscalls.h):
// rexx_request before it goes to the interpreter, where a planned fault
// answers it with that code in every block's shvret instead; rexx_answer once
// the interpreter has written the blocks, before anything else looks at them.
// Tests kill a process at either.
ULONG CallVariablePool(PSHVBLOCK chain);

// One request block, linked to nothing: a fetch offers `length` bytes of
// room at value (none, with a null value: the interpreter allocates it), a
// set gives the `length` bytes there.
inline void VariableRequest(PSHVBLOCK b, unsigned char code, char *name, size_t nameLength, char *value,
                            size_t length) {
    *b = SHVBLOCK{};
    b->shvname.strptr = name;
    b->shvname.strlength = nameLength;
    b->shvnamelen = nameLength;
    b->shvvalue.strptr = value;
    b->shvvalue.strlength = length;
    b->shvvaluelen = length;
    b->shvcode = code;
}

// Gives back a value that the interpreter allocated for a fetch with a null
// shvvalue.strptr. Returns 0, or the interpreter's code.
ULONG FreeInterpreterValue(void *value);
