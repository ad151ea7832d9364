# The uninstall target: runs the uninstall script that the install into
# $DESTDIR<KORVANE_PREFIX> left there. An install into another prefix is
# removed by the script in that prefix (cmake -P <prefix>/share/korvane/uninstall.cmake).
set(_script "$ENV{DESTDIR}${KORVANE_PREFIX}/${KORVANE_DATADIR}/korvane/uninstall.cmake")
if(NOT EXISTS "${_script}")
  message(FATAL_ERROR "Nothing to uninstall: no Korvane install in $ENV{DESTDIR}${KORVANE_PREFIX} (${_script} does not exist)")
endif()
include("${_script}")
