# Shared build settings and the helpers every module uses:
#   nevrik_module(NAME DEPS ...)              static library from the folder's *.cc
#   nevrik_test(NAME [TIMEOUT s] [SHARDS n] DEPS ...)
#                                             one GoogleTest executable from the folder's *_test.cc,
#                                             with the shared test main (tests/support/test_main.cc)
#   nevrik_fuzz(NAME SOURCE DEPS ...)         one libFuzzer target (NEVRIK_FUZZ only)
#   nevrik_bench(NAME SOURCE DEPS ...)        one Google Benchmark program (NEVRIK_BENCH only)

set(NEVRIK_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND NEVRIK_WARNINGS -Wduplicated-cond -Wlogical-op -Wuseless-cast)
  # g++ 12 at -O3 reports overlapping memcpy inside libstdc++'s string
  # concatenation that cannot happen (GCC bug 105329); the Release builds of
  # the benchmarks would otherwise fail on std::string + std::string.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND NEVRIK_WARNINGS -Wno-restrict)
  endif()
endif()
if(NEVRIK_WERROR)
  list(APPEND NEVRIK_WARNINGS -Werror)
endif()

add_library(nevrik_options INTERFACE)
target_compile_options(nevrik_options INTERFACE ${NEVRIK_WARNINGS})
target_compile_definitions(nevrik_options INTERFACE _FILE_OFFSET_BITS=64)
target_include_directories(nevrik_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
if(NEVRIK_SANITIZE)
  target_compile_options(nevrik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(nevrik_options INTERFACE -fsanitize=address,undefined)
endif()
if(NEVRIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NEVRIK_FUZZ needs clang")
  endif()
  target_compile_options(nevrik_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

function(nevrik_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  string(REPLACE "/" "_" target "nevrik_${name}")
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC nevrik_options ${M_DEPS})
endfunction()

# Every test program has a time limit, so that a hung one fails the run
# instead of holding it: the program's time in the sanitizer build on a
# busy 2-core machine, with room to spare (TIMEOUT, seconds; 300 unless
# given).  The waits inside the tests have their own, shorter bounds, which
# name what they waited for.
set(NEVRIK_TEST_TIMEOUT 300)

# NEVRIK_UNITY_TESTS compiles a test program's sources sixteen to a
# translation unit.  A test source's own code is small beside what it
# includes and instantiates (the standard library, GoogleTest, the
# project's headers), which each unit parses and generates once: batched,
# the tests compile in about half the time, which the two builds of the
# test command need on a 2-core machine.  Off by default, so that editing
# one test rebuilds one file; on, a test source must not reuse a name
# another test source of its program defines at namespace scope.
function(nevrik_test_sources target)
  if(NEVRIK_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()

# SHARDS n splits a program's tests into n CTest tests, each running every
# n-th test (GoogleTest's own sharding), so that the long programs, which
# mostly wait on their children and servers, run side by side.
function(nevrik_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${NEVRIK_TEST_TIMEOUT})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  string(REPLACE "/" "_" target "${name}_test")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest nevrik_test_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)  # "support/testing.h"
  nevrik_test_sources(${target})
  target_compile_definitions(${target} PRIVATE
    NEVRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NEVRIK_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    NEVRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT ${T_TIMEOUT})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}_${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}_${i} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

function(nevrik_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NEVRIK_FUZZ_TARGETS ${name})
endfunction()

function(nevrik_bench name)
  cmake_parse_arguments(B "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCE})
  # GoogleTest for the shared equipment's failures (support/child.h).
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main GTest::gtest)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)  # "support/testing.h"
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)  # "median.h"
  target_compile_definitions(${name} PRIVATE
    NEVRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NEVRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
