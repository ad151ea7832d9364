#include "platform/services.h"

// Placeholder until the queue is built: no reader exists.
APIRET DosOpenQueue(PPID, PHQUEUE, PCSZ) { return ERROR_QUE_NAME_NOT_EXIST; }
APIRET DosWriteQueue(HQUEUE, ULONG, ULONG, PVOID, ULONG) { return ERROR_QUE_INVALID_HANDLE; }
APIRET DosCloseQueue(HQUEUE) { return NO_ERROR; }
