# The pool engine on Redis as a module of its own: libkorvane-redis.so,
# installed beside the library (component korvane-redis, the package
# korvane-redis), opened with dlopen only when KORVANE_POOL names a Redis
# server (src/pool/pool_module.h). The library and its package therefore
# need neither hiredis nor OpenSSL; this target is where they are linked.
#
# The module is built from the engine's folder and from the two units of the
# frame that hold no state (result strings, number parsing); everything else
# it calls (trace channel, system-call table, variable pool, name walker) is
# the library's own, reached through the table the library hands it.
#
# Included by the top CMakeLists.txt after korvane_core, with KORVANE_REDIS
# and HIREDIS_* set.
include(${CMAKE_CURRENT_LIST_DIR}/regina_layout.cmake)
# Where a program in bin/ finds the module: in the library's folder, as the
# runner finds the library.
target_compile_definitions(korvane_core PRIVATE KORVANE_ADDON_SUBDIR="${KORVANE_ADDON_DIR}")
if(NOT KORVANE_REDIS)
  return()
endif()

# Headers only, for the engine's types in korvane-pool's listing.
target_include_directories(korvane_core PUBLIC ${HIREDIS_INCLUDE_DIR})
target_compile_definitions(korvane_core PUBLIC KORVANE_HAVE_REDIS)

file(GLOB KORVANE_REDIS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/pool/redis/*.cpp)
# The reading of a stem from the interpreter is the front's, shared by every store.
list(APPEND KORVANE_REDIS_SOURCES ${PROJECT_SOURCE_DIR}/src/pool/value_fetch.cpp)
# So are the dump's lines, which every store hands its places to.
list(APPEND KORVANE_REDIS_SOURCES ${PROJECT_SOURCE_DIR}/src/pool/chain_dump.cpp)
add_library(korvane-redis MODULE ${KORVANE_REDIS_SOURCES}
  ${PROJECT_SOURCE_DIR}/src/frame/results.cpp ${PROJECT_SOURCE_DIR}/src/frame/number.cpp)
add_dependencies(korvane-redis korvane_layers)
set_target_properties(korvane-redis PROPERTIES PREFIX lib OUTPUT_NAME korvane-redis
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} LINKER_LANGUAGE CXX)
target_include_directories(korvane-redis PRIVATE ${PROJECT_SOURCE_DIR}/src ${REXXSAA_INCLUDE_DIR}
  ${PROJECT_BINARY_DIR}/generated ${HIREDIS_INCLUDE_DIR})
target_compile_definitions(korvane-redis PRIVATE INCL_REXXSAA KORVANE_HAVE_REDIS)
target_compile_options(korvane-redis PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)

# OpenSSL for the engine's TLS connections (rediss://): Debian's hiredis
# 0.14 has none, so the engine does TLS itself (the top CMakeLists.txt builds
# the engine only where OpenSSL is found).
target_link_libraries(korvane-redis PRIVATE ${HIREDIS_LIBRARY} Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

set(_redis_map ${PROJECT_BINARY_DIR}/generated/redis_module.map)
file(WRITE ${_redis_map} "{\n  global:\n    KorvaneRedisModule;\n  local: *;\n};\n")
target_link_options(korvane-redis PRIVATE -Wl,--as-needed -Wl,--version-script=${_redis_map} -Wl,-z,defs)
# As the library: the C++ runtime inside, its symbols hidden (not in the
# sanitizer build, which keeps the shared runtime it expects).
if(NOT KORVANE_SANITIZE)
  target_link_options(korvane-redis PRIVATE -static-libstdc++ -static-libgcc)
endif()
