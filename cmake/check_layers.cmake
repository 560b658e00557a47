# The folders of src/ form layers (README.md, section Layout, the lines "    layer <n>  <folders>").
# An #include may name a header of its own folder or of a folder on a lower layer; folders on one
# layer do not include one another. Every include against that order is reported with the file, the
# include and the two folders, and the check then fails.
#
# cmake -DSOURCE_DIR=<tree with src/> -DLAYERS_FILE=<README.md> -P check_layers.cmake

cmake_minimum_required(VERSION 3.22)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

if(NOT SOURCE_DIR OR NOT LAYERS_FILE)
  message(FATAL_ERROR "check_layers: give -DSOURCE_DIR and -DLAYERS_FILE")
endif()

file(STRINGS ${LAYERS_FILE} layer_lines REGEX "^    layer [0-9]+ ")
if(NOT layer_lines)
  message(FATAL_ERROR "check_layers: no lines \"    layer <n> <folders>\" in ${LAYERS_FILE}")
endif()
set(known_folders "")
foreach(line IN LISTS layer_lines)
  string(REGEX REPLACE "^    layer ([0-9]+) +(.*)$" "\\1;\\2" parts "${line}")
  list(GET parts 0 level)
  list(GET parts 1 folders)
  string(REGEX REPLACE "[ ,]+" ";" folders "${folders}")
  foreach(folder IN LISTS folders)
    if(folder STREQUAL "")
      continue()
    endif()
    set(layer_of_${folder} ${level})
    list(APPEND known_folders ${folder})
  endforeach()
endforeach()

set(violations 0)
file(GLOB src_folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS src_folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST known_folders)
    message("src/${folder}: the folder is on no layer of ${LAYERS_FILE}")
    math(EXPR violations "${violations} + 1")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp
     ${SOURCE_DIR}/src/*.h)
list(SORT sources)
foreach(source IN LISTS sources)
  string(REGEX REPLACE "^src/([^/]+)/.*$" "\\1" from "${source}")
  if(NOT DEFINED layer_of_${from})
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    if(NOT included MATCHES "^([^/]+)/")
      continue()
    endif()
    set(to ${CMAKE_MATCH_1})
    if(to STREQUAL from OR NOT DEFINED layer_of_${to})
      continue()
    endif()
    if(NOT layer_of_${to} LESS layer_of_${from})
      message("${source}: #include \"${included}\": ${from} (layer ${layer_of_${from}}) may not include "
              "${to} (layer ${layer_of_${to}})")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "check_layers: ${violations} include(s) against the layer order of ${LAYERS_FILE}")
endif()
list(LENGTH sources checked)
message("check_layers: ${checked} files of src/ follow the layer order")
