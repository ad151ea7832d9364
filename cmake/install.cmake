# Installation, for two kinds of user:
#
#   bash scripts/package.sh                   # the Debian packages (debian/, dpkg-buildpackage),
#                                             # for /usr; dpkg -i installs, dpkg -r removes them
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
# The packages carry neither file (they install the components korvane and
# korvane-redis only): dpkg keeps its own list.

install(TARGETS korvane LIBRARY DESTINATION "\${KORVANE_LIB_DESTINATION}" ${_comp})
# libKorvane.so: the module name as scripts spell it (see above).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install)
file(CREATE_LINK libkorvane.so ${PROJECT_BINARY_DIR}/install/libKorvane.so SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/install/libKorvane.so
        DESTINATION "\${KORVANE_LIB_DESTINATION}" ${_comp})

# The Redis engine's module, in the library's folder, where the library
# looks for it (src/pool/pool_module.h): a package of its own.
if(TARGET korvane-redis)
  install(TARGETS korvane-redis LIBRARY DESTINATION "\${KORVANE_LIB_DESTINATION}" COMPONENT korvane-redis)
endif()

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
  # A unit names its program without a folder; installed, it names the
  # program where this install put it, so that it runs under any prefix.
  file(GLOB _units ${_dir}/*.service)
  foreach(_unit ${_units})
    get_filename_component(_unit_name ${_unit} NAME)
    install(CODE "
      set(KORVANE_UNIT \"${_unit}\")
      set(KORVANE_UNIT_COPY \"${PROJECT_BINARY_DIR}/install/${_unit_name}\")
      set(KORVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
      include(\"${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake\")
    " ${_comp})
  endforeach()
endforeach()

# Man pages: docs/man/<name>.<section>, installed compressed as Debian's
# own are (gzip -n: no time stamp, so the same page makes the same file).
file(GLOB _man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
set(_man_built "")
foreach(_page ${_man_pages})
  get_filename_component(_name ${_page} NAME)
  string(REGEX MATCH "[1-8]$" _section ${_name})
  set(_copy ${PROJECT_BINARY_DIR}/man/${_name})
  add_custom_command(OUTPUT ${_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_page} ${_copy}
    COMMAND gzip -9nf ${_copy}
    DEPENDS ${_page} VERBATIM)
  list(APPEND _man_built ${_copy}.gz)
  install(FILES ${_copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} ${_comp})
endforeach()
add_custom_target(korvane_man ALL DEPENDS ${_man_built})

# Documents and examples, in share/doc/korvane.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} ${_comp}
        PATTERN man EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} ${_comp})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}
        USE_SOURCE_PERMISSIONS ${_comp})

# What the Debian packages take from this build (debian/rules).
include(${CMAKE_CURRENT_LIST_DIR}/debian_substvars.cmake)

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


