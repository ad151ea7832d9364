#include "platform/services.h"

// Placeholder until priorities are built.
APIRET DosSetPriority(ULONG, ULONG, LONG, ULONG) { return ERROR_INVALID_PCLASS; }
