#pragma once

#include <cstdint>

// Parses an optionally negative decimal of one to nine digits: no blanks, no
// plus sign. Returns 1 and stores the number, or 0 leaving *value unchanged.
int ParseNumber(const char *text, int32_t *value);

#include <cstddef>

// Element names are built for every element of large stems: these write a
// number in decimal without the cost of a printf.
// How many decimal digits n has.
size_t DecimalDigits(uint64_t n);
// Writes n in decimal at out, without a NUL; returns the digit count.
size_t WriteDecimal(char *out, uint64_t n);
