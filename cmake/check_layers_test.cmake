# cmake -DQV_LAYER_FIXTURE=dir -DQV_LAYER_PREFIX=name -DQV_LAYER_RULES=... -P
#
# The layer check's own test: runs check_layers.cmake over a fixture tree holding one include of
# each forbidden kind (back up, sideways, by a relative path, a file outside every layer) beside
# allowed ones, and passes only when the check fails and reports exactly the forbidden ones.

cmake_policy(SET CMP0057 NEW)

set(p ${QV_LAYER_PREFIX})
set(expected
  "${p}/dns/sideways.h includes ${p}/proxy/vless.h: dns/ may include only dns, relay, engine, codec"
  "${p}/relay/back_up.h includes ${p}/dns/ad_domains.h: relay/ may include only relay, engine, codec"
  "${p}/relay/by_relative_path.cc includes \"../proxy/vless.h\": include by the full path"
  "${p}/stray.h: its folder is no layer of ${p}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DQV_LAYER_ROOT=${QV_LAYER_FIXTURE} -DQV_LAYER_PREFIX=${QV_LAYER_PREFIX}
          "-DQV_LAYER_RULES=${QV_LAYER_RULES}" -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with forbidden includes:\n${out}${err}")
endif()

# One reported include per line, indented under the heading.
string(REPLACE "\n" ";" lines "${err}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +(${p}/.*[^ ]) *$")
    list(APPEND reported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT reported)
if(NOT reported STREQUAL expected)
  list(JOIN expected "\n  " want)
  list(JOIN reported "\n  " got)
  message(FATAL_ERROR "the layer check reported\n  ${got}\ninstead of\n  ${want}\n(full output:\n${err})")
endif()
message(STATUS "the layer check refuses each forbidden include of the fixture, and only those")
