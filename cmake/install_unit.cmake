# Run by `cmake --install` for each systemd user unit a tool ships: the unit
# names its program without a folder (systemd then looks only in /usr/bin
# and the like), so the installed copy names it where this install put it,
# and the unit runs under any prefix. Given KORVANE_UNIT (the shipped unit),
# KORVANE_UNIT_COPY (where to write the rewritten one) and KORVANE_BINDIR.
file(READ "${KORVANE_UNIT}" _text)
string(REGEX REPLACE "(^|\n)ExecStart=([^/\n])"
       "\\1ExecStart=${CMAKE_INSTALL_PREFIX}/${KORVANE_BINDIR}/\\2" _text "${_text}")
file(WRITE "${KORVANE_UNIT_COPY}" "${_text}")
file(INSTALL "${KORVANE_UNIT_COPY}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
