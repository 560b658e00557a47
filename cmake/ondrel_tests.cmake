# Test programs, one per area folder of tests/ (tests/<area>/, sub-folders included).
#
# Sources are found recursively with CONFIGURE_DEPENDS, so that a test file in a new sub-folder is
# built and run without editing CMake. Every program links one shared main (compiled once) and, when
# a header is given, reuses one precompiled header. In a sanitized build they also link a replacement
# operator new that throws std::bad_alloc where the sanitizer's would stop the process.
#
# Each program is one CTest case, or several shards of it (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX) when
# it has many source files: ctest then starts a handful of processes instead of one per case, and its
# wall time stays close to the programs' own. gtest's output, which ctest --output-on-failure shows,
# names every failing case.
#
# Expects: the target ondrel_core, the list ONDREL_WARNINGS, enable_testing() done at the top level.

find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/unity_sources.cmake)

set(ONDREL_TEST_FILES_PER_SHARD 6 CACHE STRING "Test source files per CTest shard of a test program")
set(ONDREL_TEST_MAX_SHARDS 6 CACHE STRING "Most CTest shards of one test program")
# The tests' own code is compiled for a quick build rather than for speed; the library they call keeps
# its flags. GCC's -Og costs about three quarters of -O1 and keeps the warnings that need data-flow
# analysis; under the sanitizers, optimising costs two to three times the -O0 compile for nothing the
# tests need.
if(ONDREL_SANITIZE)
  set(test_optimization -O0)
else()
  set(test_optimization -Og)
endif()
set(ONDREL_TEST_OPTIMIZATION ${test_optimization} CACHE STRING "Optimisation flag of the test programs' own code")
# A program's test files compile a group at a time, like the library's (see cmake/unity_sources.cmake):
# the headers outside the precompiled one, and the inline and template code the files share (GoogleTest's
# assertions, the arrays, the JSON tree), are compiled once per group instead of once per file.
# Each test file keeps its file-local names in a namespace named after the file (its anonymous
# namespaces inside it, and any using-directive), so that any two files can share a group; a file that
# cannot goes on the program rules' UNITY_EXCLUDE (its path under tests/).
# Every group loads the precompiled header (with GCC about two seconds of a compile, half of it system
# time mapping the header) and parses and instantiates the headers outside it: groups of about two dozen
# files pay that once for twice the tests of a dozen, and the two dozen groups of the suite still keep
# two cores busy to the end of the build. The sanitized build's groups are alike: two dozen files a
# group took a fifth less compiler time than a dozen there too.
option(ONDREL_TEST_UNITY "Compile the test programs' sources a group at a time" ON)
set(ONDREL_TEST_FILES_PER_GROUP 24 CACHE STRING "Test source files per unity source of a test program")
set(ONDREL_TEST_UNITY_GROUPS 4 CACHE STRING "Most unity sources of one test program")
# Folders of tests/ that hold no test program: fixtures, the fuzz targets (built apart), the shared
# main and precompiled header.
set(ONDREL_TEST_NON_AREAS data fuzz support)

# ondrel_add_test_programs(ROOT <tests dir> [PCH <header>] [SUPPORT <source>...] [ORACLES <source>...]
#                          [ENVIRONMENT <var=value>...] [UNITY_EXCLUDE <path under ROOT>...])
# SUPPORT sources are compiled once with the main and linked into every program. ORACLES sources (the
# dense computations the tests check against) are compiled once, optimised and without the sanitizers,
# into a library every program links: their loops run thousands of times in a suite, and at the tests'
# own -Og/-O0 with instrumentation they took most of its time.
function(ondrel_add_test_programs)
  cmake_parse_arguments(arg "" "ROOT;PCH" "SUPPORT;ORACLES;ENVIRONMENT;UNITY_EXCLUDE" ${ARGN})

  if(arg_ORACLES)
    add_library(ondrel_test_oracles STATIC ${arg_ORACLES})
    # Not the folder's options (the sanitizers and their optimisation level); its definitions stay.
    set_target_properties(ondrel_test_oracles PROPERTIES COMPILE_OPTIONS "" POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(ondrel_test_oracles PRIVATE ${ONDREL_WARNINGS} -O2)
    target_link_libraries(ondrel_test_oracles PUBLIC GTest::gtest ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES})
  endif()

  set(main_sources ${arg_ROOT}/support/test_main.cpp ${arg_SUPPORT})
  if(ONDREL_SANITIZE)
    list(APPEND main_sources ${arg_ROOT}/support/sanitized_new_delete.cpp
         ${arg_ROOT}/support/sanitized_openmp_team.cpp)
    set_source_files_properties(${arg_ROOT}/support/sanitized_new_delete.cpp
                                ${arg_ROOT}/support/sanitized_openmp_team.cpp PROPERTIES
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
  # Objects, not an archive: the replacement operator new must be linked whether or not it is asked for.
  add_library(ondrel_test_main OBJECT ${main_sources})
  # The main and the programs compile alike (no -fPIC against -fPIE), or the header is not reused.
  set_target_properties(ondrel_test_main PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # PUBLIC, so that every program compiles with exactly the flags of the precompiled header.
  target_link_libraries(ondrel_test_main PUBLIC ondrel_core GTest::gtest GTest::gmock)
  if(arg_ORACLES)
    target_link_libraries(ondrel_test_main PUBLIC ondrel_test_oracles)
  endif()
  target_compile_options(ondrel_test_main PUBLIC ${ONDREL_WARNINGS} -Winvalid-pch)
  # GCC 12 sees impossible sizes in std::string copies inlined into test bodies (-Wstringop-overflow
  # and -Warray-bounds false positives, like the -Wrestrict ones of the library).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(ondrel_test_main PUBLIC -Wno-stringop-overflow -Wno-array-bounds)
  endif()
  # GCC warns of a class with a base from an anonymous namespace outside the main file, meant for
  # headers; in a unity source every test file is outside it, and its TEST_F fixtures are file-local.
  if(ONDREL_TEST_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(ondrel_test_main PUBLIC -Wno-subobject-linkage)
  endif()
  target_compile_options(ondrel_test_main PUBLIC ${ONDREL_TEST_OPTIMIZATION})
  if(arg_PCH)
    target_precompile_headers(ondrel_test_main PRIVATE ${arg_PCH})
  endif()

  file(GLOB areas LIST_DIRECTORIES true ${arg_ROOT}/*)
  foreach(dir ${areas})
    get_filename_component(area ${dir} NAME)
    if(NOT IS_DIRECTORY ${dir} OR area IN_LIST ONDREL_TEST_NON_AREAS)
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(program test_${area})
    set(compiled ${sources})
    list(LENGTH sources files)
    if(ONDREL_TEST_UNITY)
      math(EXPR groups "(${files} + ${ONDREL_TEST_FILES_PER_GROUP} - 1) / ${ONDREL_TEST_FILES_PER_GROUP}")
      if(groups GREATER ONDREL_TEST_UNITY_GROUPS)
        set(groups ${ONDREL_TEST_UNITY_GROUPS})
      endif()
      ondrel_unity_sources(compiled BASE ${arg_ROOT} GROUPS ${groups} SOURCES ${sources}
                           EXCLUDE ${arg_UNITY_EXCLUDE} OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/unity_tests/${area}
                           FROM_OUTPUT)
    endif()
    add_executable(${program} ${compiled})
    target_link_libraries(${program} PRIVATE ondrel_test_main)
    # The library's objects ahead of the tests' own: an inline function the library did not inline
    # (a checked array subscript) is defined in both, and the linker keeps the first definition it
    # meets, which was the test code's unoptimised one, called from the library's loops.
    target_link_options(${program} PRIVATE "LINKER:--whole-archive" $<TARGET_FILE:ondrel_core>
                        "LINKER:--no-whole-archive")
    set_target_properties(${program} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(arg_PCH)
      target_precompile_headers(${program} REUSE_FROM ondrel_test_main)
    endif()

    math(EXPR shards "(${files} + ${ONDREL_TEST_FILES_PER_SHARD} - 1) / ${ONDREL_TEST_FILES_PER_SHARD}")
    if(shards GREATER ONDREL_TEST_MAX_SHARDS)
      set(shards ${ONDREL_TEST_MAX_SHARDS})
    endif()
    if(shards LESS_EQUAL 1)
      add_test(NAME ${program} COMMAND ${program})
      set_tests_properties(${program} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" LABELS ${area})
    else()
      math(EXPR last "${shards} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        set(name ${program}_${n}of${shards})
        add_test(NAME ${name} COMMAND ${program})
        set_tests_properties(${name} PROPERTIES
          ENVIRONMENT "${arg_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
          LABELS ${area})
      endforeach()
    endif()
  endforeach()
endfunction()
