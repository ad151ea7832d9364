# What the Debian packages (debian/) take from this build: the Regina
# versions the library is for, as the substitution variable korvane:Regina
# of the package korvane, in <build>/debian/regina.substvars. The library
# goes into Regina's add-on folder of one version (3.6), so the package
# needs regina-rexx and libregina3 of that version: from 3.6 to before 3.7.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _regina_mm "${KORVANE_REGINA_VERSION}")
if(_regina_mm)
  math(EXPR _regina_next "${CMAKE_MATCH_2} + 1")
  set(_bounds "(>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}), @ (<< ${CMAKE_MATCH_1}.${_regina_next}~)")
  string(REPLACE "@" "regina-rexx" _regina "regina-rexx ${_bounds}")
  string(REPLACE "@" "libregina3" _libregina "libregina3 ${_bounds}")
  set(_depends "${_regina}, ${_libregina}")
else()
  set(_depends "regina-rexx, libregina3")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/debian/regina.substvars "korvane:Regina=${_depends}\n")
