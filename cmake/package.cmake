# The Debian packages, made from a build of only what is installed:
#
#   bash scripts/package.sh            # build-package/korvane_<version>_<arch>.deb and
#                                      # build-package/korvane-redis_<version>_<arch>.deb
#
# (the same as: cmake -S . -B build-package -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF,
# cmake --build build-package, then cpack in build-package). CPack builds
# everything a build folder builds before it packages, so a build with the
# tests would build them all for nothing.
#
# Two packages, one per install component:
#   korvane        the library in Regina's add-on folder, the tools in bin/,
#                  man pages, documents, examples, the keeper's systemd user
#                  unit. It needs Regina 3.6 (its add-on folder is 3.6's)
#                  and the libraries dpkg-shlibdeps finds; no hiredis.
#   korvane-redis  the pool engine on Redis (libkorvane-redis.so beside the
#                  library), with hiredis and whatever else it links; it
#                  needs korvane of the same version.
# Each carries /usr/share/doc/<package>/copyright (Debian's machine-readable
# form of LICENSE) and changelog.gz (from CHANGELOG.md).

# The maintainer of the packages, in the one place that names them: the
# Maintainer field, the copyright file's contact and the changelog's
# trailer lines. A packager who builds them under another name sets it:
#   cmake -DKORVANE_MAINTAINER="Name <address>" ...
set(KORVANE_MAINTAINER "Seed 909e39b9 maintainers <maintainers@users.noreply.c-seed-909e39b9.example>"
    CACHE STRING "The packages' maintainer, as \"Name <address>\"")
if(NOT KORVANE_MAINTAINER MATCHES "^[^<>]+ <[^<> ]+@[^<> ]+\\.[^<> ]+>$")
  message(FATAL_ERROR "KORVANE_MAINTAINER must read \"Name <address>\", not \"${KORVANE_MAINTAINER}\"")
endif()

# The changelog's date: SOURCE_DATE_EPOCH when set (reproducible builds),
# else the date of the last commit, else now.
set(KORVANE_CHANGELOG_DATE "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP KORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE KORVANE_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_rc ERROR_QUIET)
  if(NOT _git_rc EQUAL 0 OR KORVANE_CHANGELOG_DATE STREQUAL "")
    string(TIMESTAMP KORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
endif()

# The copyright file (Debian's machine-readable form of LICENSE) and the
# Debian changelog (from CHANGELOG.md), in every package's document folder.
set(_debian_docs ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${_debian_docs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${PROJECT_BINARY_DIR}/debian
          -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${KORVANE_MAINTAINER} -DDATE=${KORVANE_CHANGELOG_DATE}
          -P ${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake
  COMMENT "Writing the copyright file and the Debian changelog" VERBATIM)
add_custom_target(korvane_debian_docs ALL DEPENDS ${_debian_docs})
install(FILES ${_debian_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} ${_comp})
if(TARGET korvane-redis)
  install(FILES ${_debian_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvane-redis COMPONENT korvane-redis)
endif()


# Regina's version as the add-on folder names it (3.6), and the next one:
# the library is in 3.6's folder and is for that interpreter only.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _regina_mm "${KORVANE_REGINA_VERSION}")
if(_regina_mm)
  math(EXPR _regina_next "${CMAKE_MATCH_2} + 1")
  set(_regina_range "(>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}), regina-rexx (<< ${CMAKE_MATCH_1}.${_regina_next}~)")
  set(KORVANE_REGINA_DEPENDS "regina-rexx ${_regina_range}")
  string(REPLACE "regina-rexx" "libregina3" _lib_range "${_regina_range}")
  string(APPEND KORVANE_REGINA_DEPENDS ", libregina3 ${_lib_range}")
else()
  set(KORVANE_REGINA_DEPENDS "regina-rexx")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvane developers")
set(CPACK_PACKAGE_CONTACT "${KORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KORVANE_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)   # modules Regina and the library load, not libraries to link
set(CPACK_STRIP_FILES ON)

# Each package's description: the synopsis, then the extended part, which
# CPack indents.
set(CPACK_DEBIAN_KORVANE_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_KORVANE_PACKAGE_DEPENDS "${KORVANE_REGINA_DEPENDS}")
set(CPACK_DEBIAN_KORVANE_DESCRIPTION
"shared variable pool, stem sort and trace channel for Regina REXX scripts
Korvane is a library of external functions for REXX scripts run by
Regina. Scripts save variables and whole stems into a pool in named shared
memory and later scripts, in the same or another process, load them back.
It also sorts stems on a column range, decodes six-bit text, sets file time
stamps, sets thread priority and writes diagnostic lines to a trace channel
shown by korvane-viewer. Scripts reach it with
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'.
.
The pool on a Redis server, shared by several machines, is in the package
korvane-redis.")
set(CPACK_DEBIAN_KORVANE-REDIS_PACKAGE_NAME korvane-redis)
set(CPACK_DEBIAN_KORVANE-REDIS_PACKAGE_DEPENDS "korvane (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_KORVANE-REDIS_DESCRIPTION
"Redis server engine for the Korvane variable pool
With this package, REXX scripts that use Korvane share their variable pool
through a Redis server, across machines, when KORVANE_POOL names the
server (redis://host:port/db or redis+unix:///path/to/socket). Without
it, the pool stays in this machine's shared memory.")

set(CPACK_PACKAGING_INSTALL_PREFIX "${KORVANE_REGINA_PREFIX}")
# The install rules see the final prefix (and choose Regina's add-on
# folder for the library) while the files go to CPack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
include(CPack)
