# Writes what every Debian package of the project carries in
# /usr/share/doc/<package>/: the copyright file in Debian's machine-readable
# format (from LICENSE) and the Debian changelog (from CHANGELOG.md, one
# entry per version heading), compressed as Debian's own are. Run at build
# time:
#   cmake -DSOURCE=<source folder> -DOUT=<folder> -DVERSION=<the project's>
#         -DMAINTAINER="Name <address>" -DDATE="<RFC 2822 date>" -P debian_docs.cmake
# The date is the one of the latest entry; earlier entries keep it too, since
# CHANGELOG.md carries no dates (dpkg only compares versions).
file(STRINGS "${SOURCE}/LICENSE" _license)
# The holder line of LICENSE ("Copyright (c) YEAR HOLDER").
set(_holder "")
set(_body "")
foreach(_line IN LISTS _license)
  if(_holder STREQUAL "" AND _line MATCHES "^Copyright \\(c\\) (.+)$")
    set(_holder "${CMAKE_MATCH_1}")
  elseif(NOT _holder STREQUAL "")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
      string(APPEND _body " .\n")
    else()
      string(APPEND _body " ${_line}\n")
    endif()
  endif()
endforeach()
if(_holder STREQUAL "")
  message(FATAL_ERROR "${SOURCE}/LICENSE names no copyright holder")
endif()
string(REGEX REPLACE "^ \\.\n" "" _body "${_body}")   # the blank line after the holder
set(_copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Korvane
Upstream-Contact: ${MAINTAINER}

Files: *
Copyright: ${_holder}
License: Expat
${_body}")
file(WRITE "${OUT}/copyright" "${_copyright}")

# One changelog entry per "## VERSION ..." heading of CHANGELOG.md: its first
# paragraph, and where the whole list of changes is.
file(STRINGS "${SOURCE}/CHANGELOG.md" _log)
set(_entries "")
set(_version "")
set(_text "")
set(_in_first 0)
macro(_flush)
  if(NOT _version STREQUAL "")
    string(STRIP "${_text}" _text)
    if(_text STREQUAL "")
      set(_text "Version ${_version}.")
    endif()
    string(REPLACE "`" "" _text "${_text}")
    string(APPEND _entries "korvane (${_version}) unstable; urgency=medium\n\n")
    # Wrapped at 76 columns, as Debian's tools write it.
    set(_line "  *")
    string(REPLACE " " ";" _words "${_text}")
    foreach(_w IN LISTS _words)
      string(LENGTH "${_line} ${_w}" _n)
      if(_n GREATER 78)
        string(APPEND _entries "${_line}\n")
        set(_line "   ")
      endif()
      string(APPEND _line " ${_w}")
    endforeach()
    string(APPEND _entries "${_line}\n")
    string(APPEND _entries "  * Every change: /usr/share/doc/korvane/CHANGELOG.md.\n\n")
    string(APPEND _entries " -- ${MAINTAINER}  ${DATE}\n\n")
  endif()
endmacro()
foreach(_line IN LISTS _log)
  if(_line MATCHES "^## ([0-9][0-9.]*)")
    _flush()
    set(_version "${CMAKE_MATCH_1}")
    set(_text "")
    set(_in_first 1)
  elseif(_in_first AND NOT _version STREQUAL "")
    if(_line MATCHES "^#")
      set(_in_first 0)
    elseif(_line STREQUAL "")
      if(NOT _text STREQUAL "")
        set(_in_first 0)
      endif()
    else()
      string(APPEND _text " ${_line}")
    endif()
  endif()
endforeach()
_flush()
if(_entries STREQUAL "")
  message(FATAL_ERROR "${SOURCE}/CHANGELOG.md has no version heading (## 1.2 ...)")
endif()
string(REGEX MATCH "^korvane \\(([^)]+)\\)" _first "${_entries}")
if(DEFINED VERSION AND NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's latest version is ${CMAKE_MATCH_1}, the project's is ${VERSION}: "
          "give the new version its heading")
endif()
string(REGEX REPLACE "\n\n$" "\n" _entries "${_entries}")
file(WRITE "${OUT}/changelog" "${_entries}")
execute_process(COMMAND gzip -9nf "${OUT}/changelog" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${OUT}/changelog failed")
endif()
