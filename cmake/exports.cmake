# Writes the linker's export list from the one list of functions in
# src/frame/function_list.h: the upper-case symbols are exported, every
# other symbol is hidden.
#   cmake -DLIST=.../function_list.h -DOUT=.../exports.map -P exports.cmake
file(READ "${LIST}" content)
string(REGEX MATCHALL "X\\([A-Za-z]+, [A-Z]+\\)" entries "${content}")
set(symbols "")
foreach(entry ${entries})
  string(REGEX REPLACE "X\\([A-Za-z]+, ([A-Z]+)\\)" "\\1" sym "${entry}")
  string(APPEND symbols "    ${sym};\n")
endforeach()
if(symbols STREQUAL "")
  message(FATAL_ERROR "no functions found in ${LIST}")
endif()
set(text "{\n  global:\n${symbols}  local: *;\n};\n")
# Rewritten only when it changes, so the library is relinked only then.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
