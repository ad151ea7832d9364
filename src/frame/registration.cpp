// KvLoadFuncs and KvDropFuncs: make the eleven functions known to the
// interpreter under the module name, and take them away again.
#include "frame/registration.h"

#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"

namespace {
DropStep g_dropStep = nullptr;   // constant-initialised: set before any load-time code runs
}  // namespace

void InstallDropStep(DropStep step) { g_dropStep = step; }

#define KV_NAME_TEXT(name, symbol) #name,
const char *const FunctionNames[kFunctionCount] = {KORVANE_FUNCTIONS(KV_NAME_TEXT)};
#undef KV_NAME_TEXT

// The registered mixed-case entry name leads Regina to the upper-case export
// (KvSave to KVSAVE) by itself. A name that is already registered fails to
// register again; that is no failure of the call.
KV_ENTRY(KVLOADFUNCS) {
    TracePrintf("Korvane Routines Version - %s\n", kVersionText);
    if (argc > 0) {
        ResultWrongCall(retstr);
        return 0;
    }
    for (const char *fn : FunctionNames) RexxRegisterFunctionDll(fn, kModuleName, fn);
    ResultZero(retstr);
    return 0;
}

KV_ENTRY(KVDROPFUNCS) {
    if (argc > 0) {
        ResultWrongCall(retstr);
        return 0;
    }
    TracePrintf("====> KvDropFuncs entered\n");
    if (g_dropStep) g_dropStep();
    ResultEmpty(retstr);
    for (const char *fn : FunctionNames) RexxDeregisterFunction(fn);
    return 0;
}
