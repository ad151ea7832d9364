# The first install rules, included before the tools' folders so that every
# later rule (the tools' own among them) sees the library's folder chosen
# for the prefix of this install and stripping on. cmake/install.cmake, at
# the end of the top folder, holds the rest and says where everything goes.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/regina_layout.cmake)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${KORVANE_REGINA_PREFIX}" CACHE PATH "Installation prefix" FORCE)
endif()

# The package's files are the component "korvane" (every install() of the
# project that names none, see CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in the top
# CMakeLists.txt); the Redis engine's module and its documents are the
# component "korvane-redis", a package of its own; the record of a cmake
# --install is the component "manifest", which the packages leave out.
set(_comp COMPONENT korvane)
set(KORVANE_PACKAGE_COMPONENTS korvane)
if(KORVANE_REDIS)
  list(APPEND KORVANE_PACKAGE_COMPONENTS korvane-redis)
endif()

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

# First of all, in each component (a package installs only its own): strip
# (unless asked not to), choose the library's folder from the prefix given at
# install time (cmake --install --prefix overrides the configured one), and
# note which folders do not exist yet.
if(KORVANE_INSTALL_STRIP)
  set(_strip_code "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n set(CMAKE_INSTALL_DO_STRIP 1)\n endif()")
endif()
foreach(_component ${KORVANE_PACKAGE_COMPONENTS})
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
  " COMPONENT ${_component})
endforeach()

