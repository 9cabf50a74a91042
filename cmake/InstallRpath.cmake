# SPDX-License-Identifier: MIT
# qvwebproxy_install_rpath(<variable> <directory>): the INSTALL_RPATH for a binary installed in
# <directory> (a full path) that must find the project's libraries in CMAKE_INSTALL_LIBDIR under
# any prefix: relative to itself through $ORIGIN, or empty when the library directory is one the
# system's linker and loader search anyway (/usr/lib/<triplet> for the prefix /usr), where
# distributions forbid a RUNPATH.
function(qvwebproxy_install_rpath variable directory)
  cmake_path(NORMAL_PATH CMAKE_INSTALL_FULL_LIBDIR OUTPUT_VARIABLE libdir)
  foreach(implicit IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
                            CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
    cmake_path(NORMAL_PATH implicit)
    if(implicit STREQUAL libdir)
      set(${variable} "" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  file(RELATIVE_PATH relative ${directory} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(relative STREQUAL "")
    set(${variable} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${variable} "$ORIGIN/${relative}" PARENT_SCOPE)
  endif()
endfunction()
