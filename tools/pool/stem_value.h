// A stem as the tool moves it between the shell and the pool.
#pragma once

#include <string>
#include <vector>

struct StemValue {
    bool hasCount = false;              // STEM.0 was saved
    std::string count;                  // its value as the pool holds it
    bool hasDefault = false;            // the stem's own value (STEM.) was saved
    std::string defaultValue;
    std::vector<std::string> elements;  // STEM.1 to STEM.n
};
