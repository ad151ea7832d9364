#include "platform/services.h"

// Placeholder until named mutex semaphores are built.
APIRET DosCreateMutexSem(PCSZ, PHMTX, ULONG, BOOL32) { return ERROR_NOT_ENOUGH_MEMORY; }
APIRET DosOpenMutexSem(PCSZ, PHMTX) { return ERROR_SEM_NOT_FOUND; }
APIRET DosRequestMutexSem(HMTX, ULONG) { return ERROR_INVALID_HANDLE; }
APIRET DosReleaseMutexSem(HMTX) { return ERROR_INVALID_HANDLE; }
APIRET DosCloseMutexSem(HMTX) { return ERROR_INVALID_HANDLE; }
