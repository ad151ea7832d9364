// The Redis engine's side of its module (redis_module.h): the functions of
// the layers below that the engine calls, each a call through the services
// of the library that opened the module, and the module's one entry.
#include "pool/redis/redis_module.h"

#include "frame/trace.h"
#include "platform/memory_limit.h"
#include "pool/redis/redis_engine.h"
#include "pool/redis/redis_pool.h"

#include "korvane_version.h"

#include <cstring>

namespace {

const PoolModuleServices *g_services = nullptr;

const RedisModule kModule{RedisStore, RedisSettings};

}  // namespace

int32_t TracePrintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int32_t result = g_services->traceVPrintf(format, ap);
    va_end(ap);
    return result;
}
int32_t TraceVPrintf(const char *format, va_list ap) { return g_services->traceVPrintf(format, ap); }
bool TraceHasReader() { return g_services->traceHasReader(); }
bool TraceShowsValues() { return g_services->traceShowsValues(); }

ULONG CallVariablePool(PSHVBLOCK chain) { return g_services->callVariablePool(chain); }
ULONG FreeInterpreterValue(void *value) { return g_services->freeInterpreterValue(value); }

bool NextWord(const char *text, size_t *pos, char *word, size_t *fullLength) {
    return g_services->nextWord(text, pos, word, fullLength);
}

bool PrivateMemoryCanHold(uint64_t bytes) { return g_services->privateMemoryCanHold(bytes); }

#define KORVANE_SERVICE_CALL(name, result, parameters, arguments, real, wrapper) \
    result sys_##name parameters { return g_services->sys_##name arguments; }
KV_SYSTEM_CALLS(KORVANE_SERVICE_CALL)
#undef KORVANE_SERVICE_CALL

extern "C" __attribute__((visibility("default"))) const RedisModule *KorvaneRedisModule(
    const PoolModuleServices *services) {
    if (!services || services->size != sizeof(PoolModuleServices) ||
        std::strcmp(services->version, KORVANE_VERSION) != 0)
        return nullptr;
    g_services = services;
    return &kModule;
}
