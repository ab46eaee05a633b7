# Helpers shared by every folder: one static library per folder of src/, one unit-test binary per
# module, fuzz targets beside the code they exercise.

set(QV_WARNINGS -Wall -Wextra)
if(ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Asio 1.22 looks for coroutines under clang only in the old <experimental/coroutine> form;
# clang 14 with libstdc++ has the standard ones, which Asio then uses.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # clang 14's UBSan function check cannot compile coroutine frames ("Cannot represent a
  # difference across sections"); the other UBSan checks stay on.
  if(ASAN OR FUZZ)
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

find_package(Threads REQUIRED)

# qv_module(NAME SOURCES ... [DEPS ...]) makes the static library qv_NAME from the folder's sources.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(qv_${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS})
endfunction()

# qv_unit_test(NAME SOURCES ... [DEPS ...] [LABELS ...]) makes a GoogleTest binary run by ctest.
function(qv_unit_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  # Every test gets the shared support: EXPECT_OK and ASSERT_OK, the fake tools.
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_testsupport GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
endfunction()

# qv_fuzz_target(NAME SOURCES ... [DEPS ...]) makes a libFuzzer binary when FUZZ=ON; ctest runs it
# briefly (label "fuzz") over its seed corpus folder, if the folder of its first source has one named
# NAME_corpus.
function(qv_fuzz_target name)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  # The header-only test support (close-on-exec sockets and the like) is at hand for a target
  # that drives a server the way its tests do.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seconds $ENV{QV_FUZZ_SECONDS})
  if(NOT seconds)
    set(seconds 20)
  endif()
  list(GET F_SOURCES 0 first)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${first} DIRECTORY)
  set(corpus ${dir}/${name}_corpus)
  set(args -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048)
  if(EXISTS ${corpus})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name} COMMAND ${name} ${args} ${work} ${corpus})
  else()
    add_test(NAME ${name} COMMAND ${name} ${args})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
