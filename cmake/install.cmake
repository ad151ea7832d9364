# Installation. Regina looks for the module Korvane (libkorvane.so) on the
# loader's path and in its add-on folder lib/<multiarch>/regina-rexx/<version>
# under its own prefix. Installed under Regina's prefix (the default), the
# library goes into that add-on folder and every script finds it with no
# further setting; under any other prefix it goes into <prefix>/lib, which
# the loader must be told of (LD_LIBRARY_PATH or /etc/ld.so.conf.d).
#
#   cmake --install build                     # into Regina's add-on folder
#   cmake --install build --prefix /opt/kv    # into /opt/kv/lib, /opt/kv/bin
#   cmake --build build --target uninstall    # removes what was installed

include(GNUInstallDirs)

execute_process(COMMAND regina-config --prefix OUTPUT_VARIABLE KORVANE_REGINA_PREFIX
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _regina_prefix_rc)
execute_process(COMMAND regina-config --version OUTPUT_VARIABLE KORVANE_REGINA_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _regina_prefix_rc EQUAL 0 OR KORVANE_REGINA_PREFIX STREQUAL "")
  set(KORVANE_REGINA_PREFIX /usr)
endif()
# regina-config prints the version without a newline on some builds.
string(STRIP "${KORVANE_REGINA_VERSION}" KORVANE_REGINA_VERSION)
if(KORVANE_REGINA_VERSION STREQUAL "")
  message(WARNING "regina-config gave no version; Regina's add-on folder is unknown")
endif()

set(_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
if(_multiarch STREQUAL "")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch OUTPUT_VARIABLE _multiarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_multiarch STREQUAL "")
  set(KORVANE_ADDON_DIR "lib/regina-rexx/${KORVANE_REGINA_VERSION}")
else()
  set(KORVANE_ADDON_DIR "lib/${_multiarch}/regina-rexx/${KORVANE_REGINA_VERSION}")
endif()

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${KORVANE_REGINA_PREFIX}" CACHE PATH "Installation prefix" FORCE)
endif()

# The library's folder is chosen when installing, from the prefix given
# then (cmake --install --prefix overrides the configured one).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${KORVANE_REGINA_PREFIX}\")
    set(KORVANE_LIB_DESTINATION \"${KORVANE_ADDON_DIR}\")
  else()
    set(KORVANE_LIB_DESTINATION \"lib\")
  endif()
  message(STATUS \"Korvane library folder: \${CMAKE_INSTALL_PREFIX}/\${KORVANE_LIB_DESTINATION}\")
")
install(TARGETS korvane LIBRARY DESTINATION "\${KORVANE_LIB_DESTINATION}")

# The runner links the library; from bin/ it finds it in either folder.
if(TARGET korvane-run)
  set_target_properties(korvane-run PROPERTIES
    INSTALL_RPATH "\$ORIGIN/../${KORVANE_ADDON_DIR};\$ORIGIN/../lib")
  install(TARGETS korvane-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The trace viewer: every program that tools/viewer builds.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tools/viewer/CMakeLists.txt)
  get_property(_viewer_targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/viewer
               PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_viewer_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/docs)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/examples)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}
          USE_SOURCE_PERMISSIONS)
endif()

if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DKORVANE_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
    COMMENT "Removing the files of the last installation")
endif()
