// Thread priority.
#pragma once

#include "platform/os2.h"

// The calling thread's priority as OS/2 reports it: class in bits 8-15,
// level in bits 0-7, read from the thread's real scheduling.
ULONG ThreadPriorityWord();
