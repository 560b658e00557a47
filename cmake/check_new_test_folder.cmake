# Checks that a test file added in a new sub-folder of a test area is built and run without editing
# CMake, and that a failing case is named in ctest's output. Runs the real test rules
# (cmake/ondrel_tests.cmake) on a tiny scratch project with a stub library.
#
#   cmake -DSOURCE_DIR=<repository> -DSCRATCH_DIR=<empty or disposable dir> [-DCXX_COMPILER=<c++>]
#         -P check_new_test_folder.cmake

foreach(v SOURCE_DIR SCRATCH_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(require_success what)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH_DIR})
set(src ${SCRATCH_DIR}/src)
set(bin ${SCRATCH_DIR}/build)

file(WRITE ${src}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.22)
project(scratch CXX)
set(CMAKE_CXX_STANDARD 20)
find_program(ccache_program ccache)
if(ccache_program)
  set(CMAKE_CXX_COMPILER_LAUNCHER \${ccache_program})
endif()
add_library(ondrel_core STATIC stub/stub.cpp)
target_include_directories(ondrel_core PUBLIC stub)
set(ONDREL_WARNINGS -Wall -Wextra)
enable_testing()
include(${SOURCE_DIR}/cmake/ondrel_tests.cmake)
ondrel_add_test_programs(ROOT \${PROJECT_SOURCE_DIR}/tests)
")
file(WRITE ${src}/stub/stub.hpp "int stub_answer();\n")
file(WRITE ${src}/stub/stub.cpp "#include \"stub.hpp\"\nint stub_answer() { return 42; }\n")
file(COPY ${SOURCE_DIR}/tests/support/test_main.cpp DESTINATION ${src}/tests/support)
file(WRITE ${src}/tests/area/existing_test.cpp "
#include <gtest/gtest.h>
#include \"stub.hpp\"
TEST(ScratchExisting, Runs) { EXPECT_EQ(stub_answer(), 42); }
")

set(configure_args -S ${src} -B ${bin} -DCMAKE_BUILD_TYPE=Release)
if(CXX_COMPILER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
run(${CMAKE_COMMAND} ${configure_args})
require_success("configuring the scratch project")
run(${CMAKE_COMMAND} --build ${bin})
require_success("building the scratch project")

# Added after the first configuration: the build alone must find it.
file(WRITE ${src}/tests/area/new_folder/deeper/new_test.cpp "
#include <gtest/gtest.h>
#include \"stub.hpp\"
TEST(ScratchNewFolder, Runs) { EXPECT_EQ(stub_answer(), 42); }
TEST(ScratchNewFolder, Fails) { EXPECT_EQ(stub_answer(), 41); }
")
run(${CMAKE_COMMAND} --build ${bin})
require_success("rebuilding the scratch project")

run(${CMAKE_CTEST_COMMAND} --test-dir ${bin} --output-on-failure)
if(rc EQUAL 0)
  message(FATAL_ERROR "the deliberately failing case did not fail the run:\n${out}")
endif()
foreach(expected "[       OK ] ScratchExisting.Runs" "[       OK ] ScratchNewFolder.Runs"
                 "[  FAILED  ] ScratchNewFolder.Fails")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "'${expected}' not in ctest's output:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH_DIR})
message(STATUS "a test in a new sub-folder is built and run; its failing case is named")
