#pragma once

#include <cstdint>

// Parses an optionally negative decimal of one to nine digits: no blanks, no
// plus sign. Returns 1 and stores the number, or 0 leaving *value unchanged.
int ParseNumber(const char *text, int32_t *value);
