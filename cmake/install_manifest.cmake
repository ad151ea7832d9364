# Run at the end of `cmake --install` (included by the install rules, with
# KORVANE_MANIFEST naming the record under the prefix): writes what this
# install put into its prefix, merged with what an earlier install into the
# same prefix recorded, so that uninstall.cmake beside it removes exactly
# those files, and the folders the installs had to create once they are empty.
#
# The record holds paths relative to the prefix, so that it stays right
# for a staged install ($DESTDIR) that is later moved into place.
#   root ../..          the prefix, seen from the record's folder
#   file bin/korvane-run
#   folder share/korvane
# A folder is recorded when the install found it missing, or when it is
# the project's own (named korvane, or below such a folder).
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(_record "$ENV{DESTDIR}${KORVANE_MANIFEST}")
get_filename_component(_record_dir "${KORVANE_MANIFEST}" DIRECTORY)
file(RELATIVE_PATH _root "${_record_dir}" "${_prefix}")
if(_root STREQUAL "")
  set(_root ".")
endif()

set(_files "")
set(_folders "")
if(EXISTS "${_record}")
  file(STRINGS "${_record}" _old)
  foreach(_line ${_old})
    if(_line MATCHES "^file (.+)$")
      list(APPEND _files "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^folder (.+)$")
      list(APPEND _folders "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

foreach(_f ${CMAKE_INSTALL_MANIFEST_FILES} "${KORVANE_MANIFEST}")
  file(RELATIVE_PATH _rel "${_prefix}" "${_f}")
  if(_rel MATCHES "^\\.\\./" OR IS_ABSOLUTE "${_rel}")
    message(FATAL_ERROR "Korvane: ${_f} lies outside the prefix ${_prefix}")
  endif()
  list(APPEND _files "${_rel}")
endforeach()
# Of the folders that were missing, those this install made.
foreach(_d ${KORVANE_NEW_FOLDERS})
  if(IS_DIRECTORY "$ENV{DESTDIR}${_prefix}/${_d}")
    list(APPEND _folders "${_d}")
  endif()
endforeach()
# Folders named korvane and everything below them are the project's own
# (share/doc/korvane/examples/mail, ...): recorded whoever made them.
foreach(_f ${_files})
  get_filename_component(_d "${_f}" DIRECTORY)
  while(_d MATCHES "(^|/)korvane(/|$)")
    list(APPEND _folders "${_d}")
    get_filename_component(_d "${_d}" DIRECTORY)
  endwhile()
endforeach()
if(KORVANE_NEW_PREFIX)
  list(APPEND _folders ".")
endif()
list(REMOVE_DUPLICATES _files)
list(REMOVE_DUPLICATES _folders)

set(_text "# Korvane: what `cmake --install` put into ${_prefix}.\n")
string(APPEND _text "# Removed by: cmake -P ${_record_dir}/uninstall.cmake\n")
string(APPEND _text "root ${_root}\n")
foreach(_f ${_files})
  string(APPEND _text "file ${_f}\n")
endforeach()
foreach(_d ${_folders})
  string(APPEND _text "folder ${_d}\n")
endforeach()
file(WRITE "${_record}" "${_text}")
message(STATUS "Recorded this install in: ${_record}")
