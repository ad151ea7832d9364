// The pool's entry points as a script sees them, over the store this
// process chose (pool_engine.h); pool_front.cpp says what the front owns.
#pragma once

#include <rexxsaa.h>

void FrontSave(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
void FrontLoad(ULONG argc, PRXSTRING argv, PRXSTRING retstr);
void FrontDisplay(ULONG argc, PRXSTRING retstr);
void FrontClear(ULONG argc, PRXSTRING retstr);
// The pool's step of KvDropFuncs.
void FrontDrop();
