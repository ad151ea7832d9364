# Where Regina looks for add-on libraries: lib/<multiarch>/regina-rexx/<version>
# under the prefix that regina-config gives. Sets KORVANE_REGINA_PREFIX,
# KORVANE_REGINA_VERSION and KORVANE_ADDON_DIR (relative to the prefix).

execute_process(COMMAND regina-config --prefix OUTPUT_VARIABLE KORVANE_REGINA_PREFIX
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _regina_prefix_rc ERROR_QUIET)
execute_process(COMMAND regina-config --version OUTPUT_VARIABLE KORVANE_REGINA_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _regina_prefix_rc EQUAL 0 OR KORVANE_REGINA_PREFIX STREQUAL "")
  set(KORVANE_REGINA_PREFIX /usr)
endif()
string(STRIP "${KORVANE_REGINA_VERSION}" KORVANE_REGINA_VERSION)
if(KORVANE_REGINA_VERSION STREQUAL "")
  message(WARNING "regina-config gave no version; Regina's add-on folder is unknown")
endif()

set(_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
if(_multiarch STREQUAL "")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch OUTPUT_VARIABLE _multiarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_multiarch STREQUAL "")
  set(KORVANE_ADDON_DIR "lib/regina-rexx/${KORVANE_REGINA_VERSION}")
else()
  set(KORVANE_ADDON_DIR "lib/${_multiarch}/regina-rexx/${KORVANE_REGINA_VERSION}")
endif()
