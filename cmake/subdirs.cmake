# quorlib_add_child_dirs(): add every direct sub-folder that has a CMakeLists.txt,
# so a new concern or package folder only needs its own CMakeLists.txt.
macro(quorlib_add_child_dirs)
  file(GLOB _qchildren CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qchildren)
  foreach(_qchild IN LISTS _qchildren)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qchild} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qchild}/CMakeLists.txt)
      add_subdirectory(${_qchild})
    endif()
  endforeach()
endmacro()
