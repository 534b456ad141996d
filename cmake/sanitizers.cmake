# QUORLIB_SANITIZE: AddressSanitizer + UndefinedBehaviorSanitizer for every
# target of the build. Undefined behaviour is fatal; the runtime is shared
# (gcc's libasan.so), so an uninstrumented interpreter loads the extension
# modules once the runtime is preloaded (see scripts/sanitize.sh).
if(QUORLIB_SANITIZE)
  if(QUORLIB_FUZZ)
    message(FATAL_ERROR "QUORLIB_SANITIZE and QUORLIB_FUZZ are separate builds")
  endif()
  # Line tables (-g1) are all the reports' stack traces need.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# quorlib_copy_package_files(): when the package is built outside the source
# tree, copy its Python files beside the extension modules so that the folder
# holds a complete, importable package.
function(quorlib_copy_package_files)
  get_filename_component(_qsrc "${PROJECT_SOURCE_DIR}" REALPATH)
  get_filename_component(_qdst "${QUORLIB_PACKAGE_DIR}" REALPATH)
  if(_qsrc STREQUAL _qdst)
    return()
  endif()
  file(GLOB_RECURSE _qfiles CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
       "${PROJECT_SOURCE_DIR}/quorlib/*.py" "${PROJECT_SOURCE_DIR}/quorlib/*.pyi"
       "${PROJECT_SOURCE_DIR}/quorlib/py.typed")
  set(_qouts)
  foreach(_qfile IN LISTS _qfiles)
    set(_qout "${QUORLIB_PACKAGE_DIR}/${_qfile}")
    add_custom_command(OUTPUT "${_qout}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/${_qfile}" "${_qout}"
      DEPENDS "${PROJECT_SOURCE_DIR}/${_qfile}"
      COMMENT "Copying ${_qfile}" VERBATIM)
    list(APPEND _qouts "${_qout}")
  endforeach()
  add_custom_target(quorlib_package_files ALL DEPENDS ${_qouts})
endfunction()
