// Decimal numbers: numeric arguments read, and the numbers of element
// names written without the cost of a printf (a name is built for every
// element of a large stem).
#pragma once

#include <cstddef>
#include <cstdint>

// Parses an optionally negative decimal of one to nine digits: no blanks, no
// plus sign. Returns 1 and stores the number, or 0 leaving *value unchanged.
int ParseNumber(const char *text, int32_t *value);
// The same for the `length` bytes at text, which need no NUL behind them.
int ParseNumberOf(const char *text, size_t length, int32_t *value);

// How many decimal digits n has.
size_t DecimalDigits(uint64_t n);
// Writes n in decimal at out, without a NUL; returns the digit count.
size_t WriteDecimal(char *out, uint64_t n);
