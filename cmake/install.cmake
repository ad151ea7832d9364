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

include(${CMAKE_CURRENT_LIST_DIR}/regina_layout.cmake)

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

# The runner finds the library from bin/ in either folder (its run path,
# set in tools/runner).
if(TARGET korvane-run)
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
