// The limits a script meets whichever engine keeps the pool: how long a name
// may be and how much of a stem element's value is kept. The shared-memory
// layout is built from them; every other engine answers the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pool {

constexpr size_t kNameBuffer = 256;                  // a name and its NUL
constexpr size_t kMaxNameLength = kNameBuffer - 1;   // 255
constexpr uint32_t kDefaultValue = 256;              // value buffer of a default entry

}  // namespace pool
