# quorlib_add_concern(<name> [DEPENDS <concern>...] [LIBRARIES <target>...] [EXCLUDE <file>...]
#                     [SUBDIRS <folder>...])
#
# Builds one folder of the core as the static library quorlib_<name> from the
# folder's .cpp files and those of its SUBDIRS (one file per variant of a
# family, say), less EXCLUDE. DEPENDS names the other concerns it builds
# on; LIBRARIES the outside libraries its sources use. Every include of a core
# header ("<concern>/...") in the folder must name this concern or one of
# DEPENDS: a check run before the library is built fails otherwise, so the
# layering stays what the CMakeLists files declare.
function(quorlib_add_concern name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;LIBRARIES;EXCLUDE;SUBDIRS")
  set(source_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(header_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  foreach(sub IN LISTS arg_SUBDIRS)
    list(APPEND source_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND header_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.hpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB headers CONFIGURE_DEPENDS ${header_globs})
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(target quorlib_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/core)
  set(deps ${arg_DEPENDS})
  list(TRANSFORM deps PREPEND quorlib_)
  target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${arg_LIBRARIES})

  set(checked ${sources} ${headers})
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(APPEND checked ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layering)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONCERN=${name} "-DALLOWED=${name};${arg_DEPENDS}"
            "-DCONCERNS=${QUORLIB_CONCERN_NAMES}" "-DFILES=${checked}" -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking the includes of core/${name}"
    VERBATIM)
  add_custom_target(${target}_layering DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layering)

  set_property(GLOBAL APPEND PROPERTY QUORLIB_CONCERN_TARGETS ${target})
endfunction()
