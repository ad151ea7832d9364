// Result strings. Every result is written into the buffer the interpreter
// supplies with the call; none is longer than a signed 32-bit decimal.
#pragma once

#include <rexxsaa.h>

void ResultZero(PRXSTRING retstr);                  // "0"
void ResultWrongCall(PRXSTRING retstr);             // "4"
void ResultNoMemory(PRXSTRING retstr);              // "2"
void ResultCode(PRXSTRING retstr, long code);       // a return code in decimal
void ResultEmpty(PRXSTRING retstr);                 // length 0, buffer untouched
void ResultPriority(PRXSTRING retstr, int cls, int level);   // "class,level"

// A variable-pool return value fails when any of the bits 4, 8, 16 or 128 is
// set: for a chain the interpreter ORs every block's flags, so a truncation
// must not hide behind a new-variable flag.
bool PoolRequestFailed(ULONG rc);
// The code a failure answers with: the informational bits 1 and 2 cleared.
ULONG PoolFailureCode(ULONG rc);
// Traces "RexxVarPool Return: %x\n" with rc and answers its failure code.
void AnswerPoolFailure(PRXSTRING retstr, ULONG rc);
