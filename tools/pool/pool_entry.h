// One name of the pool with its whole value: a simple variable, or a stem
// with its count, its own value and its elements.
#pragma once

#include "stem_value.h"

#include <cstdint>
#include <string>

struct PoolEntry {
    std::string name;    // NAME, or STEM. with its period
    bool stem = false;
    std::string value;   // a simple variable's
    StemValue stemValue;
    uint64_t length = 0; // the variable's bytes, or the stem's elements, however much was read
};
