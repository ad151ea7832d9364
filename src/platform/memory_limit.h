// How much private memory the system can still give, so that a caller that
// would need a great many small allocations can refuse at once instead of
// driving the machine into memory exhaustion one block at a time.
#pragma once

#include <cstdint>

// True when `bytes` more of private memory fit into what the system reports
// available now (MemAvailable plus free swap in /proc/meminfo). When the
// report cannot be read, the answer is true and the allocations decide.
bool PrivateMemoryCanHold(uint64_t bytes);
