# No OpenMP parallel directive gives both a thread count and an if clause. With Clang's runtime a false
# if clause leaves the count pending, and the next parallel region without a count of its own (those
# of the BLAS provider among them) runs on that many threads: the provider's level-3 routines share
# their work out for the threads it asked for and wait for ever on the missing ones. A count of one
# serialises the region in both runtimes at the same small cost.
#
# cmake -DSOURCE_DIR=<tree with src/> -P check_openmp_clauses.cmake

cmake_minimum_required(VERSION 3.22)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_openmp_clauses: give -DSOURCE_DIR")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.hpp ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.hpp)
# The fixtures of this check are not sources of the tree they sit in.
list(FILTER sources EXCLUDE REGEX "^tests/data/")
set(found 0)
foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*pragma[ \t]+omp[ \t].*num_threads")
  foreach(line IN LISTS lines)
    if(line MATCHES "[ \t,)]if[ \t]*\\(")
      string(STRIP "${line}" line)
      message("${file}: ${line}")
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} OpenMP directive(s) give num_threads and if together: drop the if clause")
endif()
