# SPDX-License-Identifier: MIT
# Installs the build into a fresh staging prefix and checks the layout a consumer relies on:
# the library with its SONAME and symlinks, the headers, the CMake package, the .pc file and
# the licence.
#
#   cmake -DBUILD_DIR=<build> -DCONFIG=<config> -DSTAGE=<prefix> -DLIBDIR=<lib> -DINCLUDEDIR=<include>
#         -DREADELF=<readelf> -DVERSION=<x.y.z> [-DDOCDIR=<doc>] -P install_stage.cmake
cmake_minimum_required(VERSION 3.21)

file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${STAGE}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result})")
endif()

set(problems "")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(lib "${STAGE}/${LIBDIR}")

# libqvwebproxy.so -> libqvwebproxy.so.<major> -> libqvwebproxy.so.<version>, the real file.
foreach(pair IN ITEMS "libqvwebproxy.so>libqvwebproxy.so.${major}"
                      "libqvwebproxy.so.${major}>libqvwebproxy.so.${VERSION}")
  string(REGEX REPLACE ">.*" "" link "${pair}")
  string(REGEX REPLACE ".*>" "" target "${pair}")
  if(NOT IS_SYMLINK "${lib}/${link}")
    string(APPEND problems "\n  ${link} is not a symlink")
    continue()
  endif()
  file(READ_SYMLINK "${lib}/${link}" points_to)
  if(NOT points_to STREQUAL target)
    string(APPEND problems "\n  ${link} points to ${points_to}, not ${target}")
  endif()
endforeach()
if(IS_SYMLINK "${lib}/libqvwebproxy.so.${VERSION}" OR NOT EXISTS "${lib}/libqvwebproxy.so.${VERSION}")
  string(APPEND problems "\n  libqvwebproxy.so.${VERSION} is not a file")
elseif(READELF)
  execute_process(COMMAND "${READELF}" -d "${lib}/libqvwebproxy.so.${VERSION}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "soname: \\[libqvwebproxy\\.so\\.${major}\\]")
    string(APPEND problems "\n  the SONAME is not libqvwebproxy.so.${major}")
  endif()
endif()

file(GLOB headers RELATIVE "${CMAKE_CURRENT_LIST_DIR}/../../include/webproxy"
     "${CMAKE_CURRENT_LIST_DIR}/../../include/webproxy/*.h")
foreach(file IN LISTS headers ITEMS version.h)
  if(NOT EXISTS "${STAGE}/${INCLUDEDIR}/webproxy/${file}")
    string(APPEND problems "\n  ${INCLUDEDIR}/webproxy/${file} is not installed")
  endif()
endforeach()
foreach(file IN ITEMS LICENSE README.md)
  if(DOCDIR AND NOT EXISTS "${STAGE}/${DOCDIR}/${file}")
    string(APPEND problems "\n  ${DOCDIR}/${file} is not installed")
  endif()
endforeach()
foreach(file IN ITEMS cmake/qvwebproxy/qvwebproxyConfig.cmake
                      cmake/qvwebproxy/qvwebproxyConfigVersion.cmake
                      cmake/qvwebproxy/qvwebproxyTargets.cmake pkgconfig/qvwebproxy.pc)
  if(NOT EXISTS "${lib}/${file}")
    string(APPEND problems "\n  ${LIBDIR}/${file} is not installed")
  endif()
endforeach()

# Any version with the same major number is compatible; another major is not.
foreach(case IN ITEMS "${major}.0:TRUE" "${VERSION}:TRUE" "${major}.99:FALSE"
                      "0.9:FALSE" "99.0:FALSE")
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 PACKAGE_FIND_VERSION)
  list(GET case 1 want)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  set(PACKAGE_VERSION_COMPATIBLE "")
  include("${lib}/cmake/qvwebproxy/qvwebproxyConfigVersion.cmake")
  if(NOT (PACKAGE_VERSION_COMPATIBLE STREQUAL want))
    string(APPEND problems
           "\n  asking for ${PACKAGE_FIND_VERSION} finds ${VERSION} compatible: ${PACKAGE_VERSION_COMPATIBLE}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "the installation in ${STAGE} is incomplete:${problems}")
endif()
message(STATUS "installed into ${STAGE}")
