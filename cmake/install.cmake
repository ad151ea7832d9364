# Installation, for two kinds of user:
#
#   cpack -G DEB (in the build folder)        # korvane_<version>_amd64.deb, for /usr;
#                                             # dpkg -i installs it, dpkg -r removes it all
#   cmake --install build                     # the same files, under Regina's prefix
#   cmake --install build --prefix /opt/kv    # library in /opt/kv/lib, tools in /opt/kv/bin
#
# Regina looks in its add-on folder (lib/<multiarch>/regina-rexx/<version>
# under its prefix) only for lib<Module>.so spelled as the script spelled the
# module, and tries the other spellings on the loader's path only. Under
# Regina's prefix the library therefore goes into that folder with a link
# libKorvane.so beside libkorvane.so, so that 'Korvane' and 'korvane' both
# find it with no setting. Under any other prefix it goes into <prefix>/lib,
# which the loader must be told of (LD_LIBRARY_PATH or /etc/ld.so.conf.d).
#
# Every `cmake --install` records what it put into its prefix in
# <prefix>/share/korvane/install-manifest.txt, together with the folders it
# had to create, and installs uninstall.cmake beside it:
#
#   cmake -P /opt/kv/share/korvane/uninstall.cmake   # removes that install, and only it
#   cmake --build build --target uninstall           # the same for the build's own prefix
#                                                    # (and $DESTDIR, when set)
#
# The package carries neither file: dpkg keeps its own list.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/regina_layout.cmake)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${KORVANE_REGINA_PREFIX}" CACHE PATH "Installation prefix" FORCE)
endif()

# The package's files are the component "korvane" (every install() of the
# project that names none, see CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in the top
# CMakeLists.txt); the record of a cmake --install is the component
# "manifest", which the package leaves out.
set(_comp COMPONENT korvane)

option(KORVANE_INSTALL_STRIP "Strip the installed library and tools" ON)
# Folders an install may have to create, relative to the prefix; the
# uninstall removes those it created once they are empty.
set(KORVANE_INSTALL_FOLDERS
  ${CMAKE_INSTALL_BINDIR} lib ${KORVANE_ADDON_DIR} lib/systemd lib/systemd/user
  ${CMAKE_INSTALL_DATADIR} ${CMAKE_INSTALL_DATADIR}/korvane ${CMAKE_INSTALL_DATADIR}/doc
  ${CMAKE_INSTALL_DOCDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_MANDIR}/man3 ${CMAKE_INSTALL_MANDIR}/man7)
foreach(_d ${KORVANE_INSTALL_FOLDERS})   # with every folder above each
  get_filename_component(_d ${_d} DIRECTORY)
  while(NOT _d STREQUAL "")
    list(APPEND KORVANE_INSTALL_FOLDERS ${_d})
    get_filename_component(_d ${_d} DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES KORVANE_INSTALL_FOLDERS)

# First of all: strip (unless asked not to), choose the library's folder from
# the prefix given at install time (cmake --install --prefix overrides the
# configured one), and note which folders do not exist yet.
if(KORVANE_INSTALL_STRIP)
  set(_strip_code "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n set(CMAKE_INSTALL_DO_STRIP 1)\n endif()")
endif()
install(CODE "
  ${_strip_code}
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${KORVANE_REGINA_PREFIX}\")
    set(KORVANE_LIB_DESTINATION \"${KORVANE_ADDON_DIR}\")
  else()
    set(KORVANE_LIB_DESTINATION \"lib\")
  endif()
  message(STATUS \"Korvane library folder: \${CMAKE_INSTALL_PREFIX}/\${KORVANE_LIB_DESTINATION}\")
  set(KORVANE_NEW_FOLDERS \"\")
  foreach(_d ${KORVANE_INSTALL_FOLDERS})
    set(_full \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_d}\")
    if(NOT IS_DIRECTORY \"\${_full}\")
      list(APPEND KORVANE_NEW_FOLDERS \"\${_d}\")
    endif()
  endforeach()
  if(NOT IS_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(KORVANE_NEW_PREFIX 1)
  endif()
" ${_comp})

install(TARGETS korvane LIBRARY DESTINATION "\${KORVANE_LIB_DESTINATION}" ${_comp})
# libKorvane.so: the module name as scripts spell it (see above).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install)
file(CREATE_LINK libkorvane.so ${PROJECT_BINARY_DIR}/install/libKorvane.so SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/install/libKorvane.so
        DESTINATION "\${KORVANE_LIB_DESTINATION}" ${_comp})

# Every program that a folder under tools/ builds goes into bin/ (the
# runner finds the library from there through its run path), and any
# systemd user unit that a tool ships beside it.
file(GLOB _tool_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tools/*)
foreach(_dir ${_tool_dirs})
  if(NOT EXISTS ${_dir}/CMakeLists.txt)
    continue()
  endif()
  get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${_comp})
    endif()
  endforeach()
  file(GLOB _units ${_dir}/*.service)
  if(_units)
    install(FILES ${_units} DESTINATION lib/systemd/user ${_comp})
  endif()
endforeach()

# Man pages: docs/man/<name>.<section>.
file(GLOB _man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(_page ${_man_pages})
  string(REGEX MATCH "[1-8]$" _section ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} ${_comp})
endforeach()

# Documents and examples, in share/doc/korvane.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} ${_comp}
        PATTERN man EXCLUDE)
foreach(_doc README.md LICENSE CHANGELOG.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${_doc} DESTINATION ${CMAKE_INSTALL_DOCDIR} ${_comp})
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}
        USE_SOURCE_PERMISSIONS ${_comp})
# The examples' shell scripts use the viewer's start and stop functions.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/viewer-lib.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples ${_comp})

# Last: the record of this install, for its uninstall.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane COMPONENT manifest)
install(CODE "
  set(KORVANE_MANIFEST \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/korvane/install-manifest.txt\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_manifest.cmake\")
" COMPONENT manifest)

if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DKORVANE_PREFIX=${CMAKE_INSTALL_PREFIX}
            -DKORVANE_DATADIR=${CMAKE_INSTALL_DATADIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/uninstall_prefix.cmake
    COMMENT "Removing the installation in \$DESTDIR${CMAKE_INSTALL_PREFIX}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
