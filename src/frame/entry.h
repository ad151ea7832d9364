// The signature every exported function shares: Regina's classic external
// function. Each entry point answers through retstr and returns 0 on every
// path, so the interpreter never raises a call error for these functions.
#pragma once

#include "frame/function_list.h"

#include <rexxsaa.h>

#define KV_ENTRY(NAME)                                                               \
    extern "C" __attribute__((visibility("default"))) APIRET APIENTRY NAME(         \
        [[maybe_unused]] PCSZ name, [[maybe_unused]] ULONG argc,                   \
        [[maybe_unused]] PRXSTRING argv, [[maybe_unused]] PCSZ queuename, PRXSTRING retstr)

// Declarations of the eleven entry points, for registration and for tests.
#define KV_DECLARE_ENTRY(name, symbol) RexxFunctionHandler symbol;
extern "C" {
KORVANE_FUNCTIONS(KV_DECLARE_ENTRY)
}
#undef KV_DECLARE_ENTRY

// The text of argument i (0-based) when it is present, else null.
inline const char *ArgText(ULONG argc, PRXSTRING argv, ULONG i) {
    return i < argc && argv[i].strptr ? argv[i].strptr : nullptr;
}
