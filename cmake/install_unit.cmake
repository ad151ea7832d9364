# Run by `cmake --install` for each systemd user unit a tool ships: the unit
# names its program without a folder (systemd then looks only in /usr/bin
# and the like), so the installed copy names it where this install put it,
# and the unit runs under any prefix. Given KORVANE_UNIT (the shipped unit),
# KORVANE_UNIT_COPY (where to write the rewritten one, in a folder per
# destination) and KORVANE_BINDIR.
file(READ "${KORVANE_UNIT}" _text)
string(REGEX REPLACE "(^|\n)ExecStart=([^/\n])"
       "\\1ExecStart=${CMAKE_INSTALL_PREFIX}/${KORVANE_BINDIR}/\\2" _text "${_text}")
# A folder of its own per destination: installs into two prefixes may run
# at once from one build (the tests do), and must not share the copy.
string(MD5 _dest "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
get_filename_component(_folder "${KORVANE_UNIT_COPY}" DIRECTORY)
get_filename_component(_name "${KORVANE_UNIT_COPY}" NAME)
set(_copy "${_folder}/${_dest}/${_name}")
file(WRITE "${_copy}" "${_text}")
file(INSTALL "${_copy}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
