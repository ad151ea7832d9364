#include "pool/pool_drop.h"

// Placeholder until the pool is built: there is nothing to give back.
void DropPoolReferences() {}
