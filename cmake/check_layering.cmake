# cmake -DCONCERN=<name> -DALLOWED=<names> -DCONCERNS=<all names> -DFILES=<files> -DSTAMP=<file> -P check_layering.cmake
# Fails when a file of the concern includes a header of a concern it does not
# declare in its CMakeLists.txt.
cmake_minimum_required(VERSION 3.25)
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_0-9]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_0-9]+)/.*" "\\1" used "${line}")
    if(NOT used IN_LIST CONCERNS)
      continue()  # not a core header
    endif()
    if(NOT used IN_LIST ALLOWED)
      string(APPEND bad "\n  ${file}: ${line} (core/${CONCERN} does not depend on ${used})")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Includes across undeclared concerns:${bad}\n"
          "Declare the dependency in core/${CONCERN}/CMakeLists.txt or move the code.")
endif()
file(TOUCH ${STAMP})
