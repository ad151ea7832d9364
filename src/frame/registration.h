// The package's registration with the interpreter: the eleven function names
// in the order they are registered and deregistered.
#pragma once

#include <cstddef>

inline constexpr size_t kFunctionCount = 11;
extern const char *const FunctionNames[kFunctionCount];

// The module name under which every function is registered; Regina finds it
// as libkorvane.so.
inline constexpr const char *kModuleName = "Korvane";
inline constexpr const char *kVersionText = "1.3";
