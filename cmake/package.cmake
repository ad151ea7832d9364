# The Debian package: `cpack -G DEB` in the build folder (or
# `cmake --build build --target package`) writes korvane_<version>_amd64.deb.
# It holds the component "korvane" installed under Regina's prefix: the
# library in Regina's add-on folder, the tools in bin/, man pages, documents
# and examples, and any tool's systemd user unit. dpkg-shlibdeps finds the
# shared libraries it needs (libc6, libregina3); the interpreter itself is
# named, since the library is for scripts run by `regina`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvane developers")
set(CPACK_PACKAGE_CONTACT "The Korvane developers <korvane@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "shared variable pool, stem sort and trace channel for Regina REXX scripts")
# The synopsis is the summary above; CPack indents this, the extended part.
set(CPACK_PACKAGE_DESCRIPTION
"Korvane is a library of external functions for REXX scripts run by
Regina. Scripts save variables and whole stems into a pool in named shared
memory and later scripts, in the same or another process, load them back.
It also sorts stems on a column range, decodes six-bit text, sets file time
stamps, sets thread priority and writes diagnostic lines to a trace channel
shown by korvane-viewer. Scripts reach it with
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "regina-rexx")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)   # a module Regina loads, not a library to link
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${KORVANE_REGINA_PREFIX}")
# The install rules see the final prefix (and choose Regina's add-on
# folder for the library) while the files go to CPack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};korvane;/")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
include(CPack)
