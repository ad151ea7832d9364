#include "platform/services.h"

// Placeholder until file services are built.
APIRET DosOpen(PCSZ, PHFILE, ULONG *, ULONG, ULONG, ULONG, ULONG, EAOP2 *) { return ERROR_FILE_NOT_FOUND; }
APIRET DosQueryFileInfo(HFILE, ULONG, PVOID, ULONG) { return ERROR_INVALID_HANDLE; }
APIRET DosSetFileInfo(HFILE, ULONG, PVOID, ULONG) { return ERROR_INVALID_HANDLE; }
APIRET DosClose(HFILE) { return ERROR_INVALID_HANDLE; }
