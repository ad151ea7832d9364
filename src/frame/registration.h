// The package's registration with the interpreter: the eleven function names
// in the order they are registered and deregistered.
#pragma once

#include "frame/function_list.h"
#include "korvane_version.h"

#include <cstddef>

#define KV_COUNT_ONE(name, symbol) +1
inline constexpr size_t kFunctionCount = 0 KORVANE_FUNCTIONS(KV_COUNT_ONE);
#undef KV_COUNT_ONE
extern const char *const FunctionNames[kFunctionCount];

// The module name under which every function is registered; Regina finds it
// as libkorvane.so.
inline constexpr const char *kModuleName = "Korvane";
inline constexpr const char *kVersionText = KORVANE_VERSION;

// Dropping the package gives back more than the registrations: the pool,
// which sits above the frame, installs its step here when the library is
// loaded, so the frame runs it without depending on the pool. Without a step
// installed, KvDropFuncs only deregisters.
using DropStep = void (*)();
void InstallDropStep(DropStep step);
