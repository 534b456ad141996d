# quorlib_add_concern(<name> [DEPENDS <concern>...] [LIBRARIES <target>...] [EXCLUDE <file>...]
#                     [SUBDIRS <folder>...])
#
# Builds one folder of the core as the object library quorlib_<name> from the
# folder's .cpp files and those of its SUBDIRS (one file per variant of a
# family, say), less EXCLUDE; the shared library quorlib_core is made of the
# objects of every concern (see quorlib_add_core). DEPENDS names the other
# concerns it builds on; LIBRARIES the outside libraries its sources use.
# Every include of a core header ("<concern>/...") in the folder must name
# this concern or one of DEPENDS: a check run before the library is built
# fails otherwise, so the layering stays what the CMakeLists files declare.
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
  add_library(${target} OBJECT ${sources})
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

# quorlib_add_core(<target> [STATIC] [OUTPUT_DIRECTORY <folder>])
#
# The core as one shared library, made of the objects of every concern that
# quorlib_add_concern registered, a new concern folder included. Everything
# in a process that uses the core (the extension modules, the GoogleTest
# suite, a benchmark program) loads this one library, so the process has one
# thread pool, one set of fork handlers, one reader cache and one reading of
# each setting, and a core object made by one user may be handed to another.
# Its users get the core's include folder; the outside libraries the concerns
# use stay private to it. STATIC makes an archive instead, for programs that
# are the core's only user in their process (the fuzz targets, each of which
# then carries, and counts the coverage of, only the code it reaches).
function(quorlib_add_core target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC" "OUTPUT_DIRECTORY" "")
  get_property(concerns GLOBAL PROPERTY QUORLIB_CONCERN_TARGETS)
  if(arg_STATIC)
    add_library(${target} STATIC)
    # An archive's users link what its objects use.
    target_link_libraries(${target} PUBLIC ${concerns})
  else()
    add_library(${target} SHARED)
    target_link_libraries(${target} PRIVATE ${concerns})
    # Calls between the core's own functions bind inside the library at link
    # time instead of going through its symbol table.
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
    # A library in an outside folder (none today) is found through its run path.
    # Its file name ends in a version after the platform's suffix
    # (libquorlib_core.so.1): in the package tree beside the modules, a name
    # ending in the extension modules' suffix would pass for an importable
    # module (pkgutil.walk_packages lists it, importing it fails). The name is
    # also its soname, by which the modules look it up on their run path.
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON
                          SUFFIX "${CMAKE_SHARED_LIBRARY_SUFFIX}.1")
  endif()
  # The objects an object library takes from another (the field's kernels,
  # built once per instruction set) are not passed on with its own: the core
  # takes them directly.
  foreach(concern IN LISTS concerns)
    get_target_property(concern_sources ${concern} SOURCES)
    foreach(source IN LISTS concern_sources)
      if(source MATCHES "^\\$<TARGET_OBJECTS:")
        target_sources(${target} PRIVATE ${source})
      endif()
    endforeach()
  endforeach()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/core)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
    # The unversioned name that builds before the versioned one left there
    # would still be listed as a module of the package.
    file(REMOVE ${arg_OUTPUT_DIRECTORY}/${CMAKE_SHARED_LIBRARY_PREFIX}${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
endfunction()
