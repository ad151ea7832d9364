# Removes one `cmake --install` of Korvane: every file that the record beside
# this script (install-manifest.txt) lists, then each folder the installs
# had to create, once it is empty. Run it where it lies:
#   cmake -P <prefix>/share/korvane/uninstall.cmake
# The prefix is found from this script's own place, so a staged install
# ($DESTDIR) is removed where it stands and never touches another prefix.
set(_here "${CMAKE_CURRENT_LIST_DIR}")
set(_record "${_here}/install-manifest.txt")
if(NOT EXISTS "${_record}")
  message(FATAL_ERROR "Nothing to uninstall: ${_record} does not exist")
endif()
file(STRINGS "${_record}" _lines)
set(_root "")
set(_files "")
set(_folders "")
foreach(_line ${_lines})
  if(_line MATCHES "^root (.+)$")
    set(_root "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^file (.+)$")
    list(APPEND _files "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^folder (.+)$")
    list(APPEND _folders "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(_root STREQUAL "")
  message(FATAL_ERROR "${_record} names no root: not a Korvane install record")
endif()
get_filename_component(_prefix "${_here}/${_root}" ABSOLUTE)

# Entries stay below the prefix: no absolute paths, no "..".
function(korvane_checked_path rel out)
  if(IS_ABSOLUTE "${rel}" OR rel MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "${_record}: refusing the entry ${rel}")
  endif()
  set(${out} "${_prefix}/${rel}" PARENT_SCOPE)
endfunction()

foreach(_f ${_files})
  korvane_checked_path("${_f}" _path)
  if(EXISTS "${_path}" OR IS_SYMLINK "${_path}")
    message(STATUS "Removing ${_path}")
    file(REMOVE "${_path}")
  endif()
endforeach()

# Deepest folders first; a folder that still holds anything stays.
list(SORT _folders ORDER DESCENDING)
foreach(_d ${_folders})
  if(_d STREQUAL ".")
    continue()
  endif()
  korvane_checked_path("${_d}" _path)
  if(IS_DIRECTORY "${_path}" AND NOT IS_SYMLINK "${_path}")
    file(GLOB _left "${_path}/*")
    if(NOT _left)
      message(STATUS "Removing folder ${_path}")
      file(REMOVE_RECURSE "${_path}")   # checked empty above
    endif()
  endif()
endforeach()
list(FIND _folders "." _made_prefix)
if(_made_prefix GREATER -1 AND IS_DIRECTORY "${_prefix}")
  file(GLOB _left "${_prefix}/*")
  if(NOT _left)
    message(STATUS "Removing folder ${_prefix}")
    file(REMOVE_RECURSE "${_prefix}")   # checked empty above
  endif()
endif()
