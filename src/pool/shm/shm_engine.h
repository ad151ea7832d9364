// The pool in named shared memory on this machine: the default engine, which
// needs no server. Each call takes the pool lock, attaches the chains it needs
// by name and does its whole work under the lock (pool_core.h).
#pragma once

#include "pool/pool_engine.h"

#include <rexxsaa.h>

const PoolEngine &SharedMemoryEngine();

// The engine's calls, one unit each: save (pool_save.cpp with
// pool_stem_save.cpp), load, display and clearing (pool_display.cpp), and
// the step of KvDropFuncs (pool_drop.cpp).
void ShmSave(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
void ShmLoad(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
void ShmDisplay(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
void ShmClear(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
