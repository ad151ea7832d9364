#include "platform/priority.h"
#include "platform/services.h"

#include <unistd.h>

// Placeholder until thread numbering is built.
APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib) {
    static thread_local TIB2 tib2{1, 0x200};
    static thread_local TIB tib{&tib2};
    static thread_local PIB pib{0};
    pib.pib_ulpid = static_cast<ULONG>(getpid());
    tib2.tib2_ulpri = ThreadPriorityWord();
    if (pptib) *pptib = &tib;
    if (pppib) *pppib = &pib;
    return NO_ERROR;
}

APIRET DosSleep(ULONG msec) {
    usleep(static_cast<useconds_t>(msec) * 1000);
    return NO_ERROR;
}
