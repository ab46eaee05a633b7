# Layers inside one folder of src/: each sub-folder is its own static library, and a sub-folder
# may include only itself and the sub-folders it is built on (directly or through them).
#
#   qv_layer(PREFIX NAME SOURCES ... [BELOW name ...] [DEPS target ...])
#     makes qv_PREFIX_NAME from the sources of src/PREFIX/NAME/ and links it to the layers named
#     in BELOW (qv_PREFIX_<below>) and to DEPS. What it may include is NAME, BELOW, and whatever
#     those may include.
#   qv_layer_check(PREFIX [NO_FIXTURE])
#     after the last qv_layer of PREFIX: checks the includes of every file under src/PREFIX/
#     (headers, sources, tests and fuzz targets alike) against those rules, at build time before
#     any of the layers compiles, and again as the ctest test PREFIX_layers. A file that includes
#     a layer above its own, a sibling it is not built on, or a sub-folder with no layer fails.
#     The ctest test PREFIX_layers_check_refuses runs the same rules over layers_fixture/, a tree
#     of forbidden includes written for vlessmini's layers, and passes only when each of them is
#     refused. The checker is the same for every PREFIX, so another folder passes NO_FIXTURE.
#
# The rules are the link graph itself, so CMake, the build and the check cannot disagree.

set(QV_LAYER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QV_LAYER_CHECKER ${QV_LAYER_DIR}/check_layers.cmake)

function(qv_layer prefix name)
  cmake_parse_arguments(L "" "" "SOURCES;BELOW;DEPS" ${ARGN})
  set(allowed ${name})
  set(below_targets "")
  foreach(b IN LISTS L_BELOW)
    get_property(known GLOBAL PROPERTY QV_LAYER_${prefix}_${b} SET)
    if(NOT known)
      message(FATAL_ERROR "layer ${prefix}/${name}: ${b} is not a layer declared before it")
    endif()
    get_property(b_allowed GLOBAL PROPERTY QV_LAYER_${prefix}_${b})
    list(APPEND allowed ${b_allowed})
    list(APPEND below_targets qv_${prefix}_${b})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QV_LAYER_${prefix}_${name} "${allowed}")
  set_property(GLOBAL APPEND PROPERTY QV_LAYERS_${prefix} ${name})
  qv_module(${prefix}_${name} SOURCES ${L_SOURCES} DEPS ${below_targets} ${L_DEPS})
endfunction()

function(qv_layer_check prefix)
  cmake_parse_arguments(C "NO_FIXTURE" "" "" ${ARGN})
  get_property(layers GLOBAL PROPERTY QV_LAYERS_${prefix})
  set(rules "")
  foreach(layer IN LISTS layers)
    get_property(allowed GLOBAL PROPERTY QV_LAYER_${prefix}_${layer})
    list(JOIN allowed "," allowed_text)
    list(APPEND rules "${layer}:${allowed_text}")
  endforeach()
  set(root ${CMAKE_SOURCE_DIR}/src/${prefix})
  # "|" between the rules: a ";" would split the argument on the command line.
  list(JOIN rules "|" rules)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*.h ${root}/*.cc ${root}/*.mm)
  set(args -DQV_LAYER_ROOT=${root} -DQV_LAYER_PREFIX=${prefix} "-DQV_LAYER_RULES=${rules}")

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${QV_LAYER_CHECKER}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${QV_LAYER_CHECKER}
    COMMENT "Checking that the layers of src/${prefix} include only the layers below them"
    VERBATIM)
  add_custom_target(${prefix}_layers_check DEPENDS ${stamp})
  foreach(layer IN LISTS layers)
    add_dependencies(qv_${prefix}_${layer} ${prefix}_layers_check)
  endforeach()

  if(QV_TESTS)
    add_test(NAME ${prefix}_layers COMMAND ${CMAKE_COMMAND} ${args} -P ${QV_LAYER_CHECKER})
    set_tests_properties(${prefix}_layers PROPERTIES LABELS unit)
  endif()
  if(QV_TESTS AND NOT C_NO_FIXTURE)
    add_test(NAME ${prefix}_layers_check_refuses
             COMMAND ${CMAKE_COMMAND} -DQV_LAYER_FIXTURE=${QV_LAYER_DIR}/layers_fixture
                     -DQV_LAYER_PREFIX=${prefix} "-DQV_LAYER_RULES=${rules}"
                     -P ${QV_LAYER_DIR}/check_layers_test.cmake)
    set_tests_properties(${prefix}_layers_check_refuses PROPERTIES LABELS unit)
  endif()
endfunction()
