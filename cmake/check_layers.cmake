# cmake -DQV_LAYER_ROOT=dir -DQV_LAYER_PREFIX=name -DQV_LAYER_RULES="layer:allowed,...|..." -P
#
# Fails, naming every offending file and include, when a file under QV_LAYER_ROOT/<layer>/ includes
# "QV_LAYER_PREFIX/<other>/..." for an <other> that its rule does not allow, includes its way up
# by a relative path, or sits in a folder that has no rule. Written by layers.cmake's
# qv_layer_check; run at build time and by ctest.

foreach(v QV_LAYER_ROOT QV_LAYER_PREFIX QV_LAYER_RULES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_layers: ${v} is not set")
  endif()
endforeach()

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

set(layers "")
string(REPLACE "|" ";" rules "${QV_LAYER_RULES}")
foreach(rule IN LISTS rules)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  set(allowed_${layer} ${allowed})
  list(APPEND layers ${layer})
endforeach()

file(GLOB_RECURSE files RELATIVE ${QV_LAYER_ROOT}
     ${QV_LAYER_ROOT}/*.h ${QV_LAYER_ROOT}/*.cc ${QV_LAYER_ROOT}/*.mm)
list(SORT files)
set(include_re "^[ \t]*#[ \t]*(include|import)[ \t]*[\"<]([^\">]*)[\">]")
set(errors "")
foreach(file IN LISTS files)
  string(FIND "${file}" "/" slash)
  if(slash EQUAL -1)
    set(layer "")
  else()
    string(SUBSTRING "${file}" 0 ${slash} layer)
  endif()
  if(NOT layer IN_LIST layers)
    list(APPEND errors "${QV_LAYER_PREFIX}/${file}: its folder is no layer of ${QV_LAYER_PREFIX}")
    continue()
  endif()
  file(STRINGS ${QV_LAYER_ROOT}/${file} lines REGEX "${include_re}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_re}" _ "${line}")
    set(path "${CMAKE_MATCH_2}")
    if(path MATCHES "^\\.\\./|/\\.\\./")
      list(APPEND errors "${QV_LAYER_PREFIX}/${file} includes \"${path}\": include by the full path")
    elseif(path MATCHES "^${QV_LAYER_PREFIX}/([^/]+)/")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target IN_LIST allowed_${layer})
        list(JOIN allowed_${layer} ", " allowed_text)
        list(APPEND errors
             "${QV_LAYER_PREFIX}/${file} includes ${path}: ${layer}/ may include only ${allowed_text}")
      endif()
    endif()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "includes that break the layer order of ${QV_LAYER_PREFIX}:\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "${QV_LAYER_PREFIX}: the includes of ${n} files keep the layer order")
