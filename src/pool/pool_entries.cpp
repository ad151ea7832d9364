// The pool's entry points, each handed to the front (pool_front.h).
#include "frame/entry.h"
#include "frame/registration.h"
#include "pool/pool_front.h"

KV_ENTRY(KVSAVE) {
    FrontSave(argc, argv, retstr);
    return 0;
}

KV_ENTRY(KVLOAD) {
    FrontLoad(argc, argv, retstr);
    return 0;
}

KV_ENTRY(KVDISPVARS) {
    FrontDisplay(argc, retstr);
    return 0;
}

KV_ENTRY(KVCLEARVARS) {
    FrontClear(argc, retstr);
    return 0;
}

// KvDropFuncs, in the frame below, runs this step; installing it when the
// library is loaded keeps the frame free of any dependency on the pool.
[[maybe_unused]] const bool kDropStepInstalled = (InstallDropStep(FrontDrop), true);
