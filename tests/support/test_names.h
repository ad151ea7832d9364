// The name of a parameterised test case, made from the text that describes
// it (its `what`): its letters and digits, as googletest allows.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>

inline std::string CaseName(const char *what, size_t most = std::string::npos) {
    std::string name;
    for (const char *p = what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name.substr(0, most);
}

// For INSTANTIATE_TEST_SUITE_P: each case named by its `what`.
struct NamedByWhat {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &param) const {
        return CaseName(param.param.what);
    }
};
