# SPDX-License-Identifier: MIT
# Builds the consumer program against the staged installation with nothing but the compiler
# and `pkg-config --cflags --libs qvwebproxy` (or -DMODULE=<another module>) plus an rpath to
# its libdir, then runs it.
#
#   cmake -DPKG_CONFIG=<pkg-config> -DCXX=<c++> -DSTAGE=<prefix> -DLIBDIR=<lib>
#         -DINCLUDEDIR=<include> -DVERSION=<x.y.z> -DSOURCE=<consumer.cc> -DBINARY=<out>
#         -P pkg_config_consumer.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT DEFINED MODULE)
  set(MODULE qvwebproxy)
endif()

set(ENV{PKG_CONFIG_PATH} "${STAGE}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_LIBDIR})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

function(pkg_config out)
  execute_process(
    COMMAND "${PKG_CONFIG}" ${ARGN} ${MODULE}
    OUTPUT_VARIABLE output
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} ${MODULE} failed (${result})")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

pkg_config(version --modversion)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${version}, the build is ${VERSION}")
endif()

# The prefix comes from where the .pc file lies, so the staged copy must resolve to itself.
pkg_config(includedir --variable=includedir)
pkg_config(libdir --variable=libdir)
foreach(pair IN ITEMS "includedir:${INCLUDEDIR}" "libdir:${LIBDIR}")
  string(REGEX MATCH "^[a-z]+" variable "${pair}")
  string(REGEX REPLACE "^[a-z]+:" "" expected "${pair}")
  file(REAL_PATH "${${variable}}" found)
  file(REAL_PATH "${STAGE}/${expected}" expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "pkg-config's ${variable} is ${found}, not ${expected}")
  endif()
endforeach()

pkg_config(flags --cflags --libs)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(binary_dir "${BINARY}" DIRECTORY)
file(MAKE_DIRECTORY "${binary_dir}")
execute_process(
  COMMAND "${CXX}" -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra
          -Wpedantic -Werror "${SOURCE}" ${flags} "-Wl,-rpath,${libdir}" -o "${BINARY}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer does not build with pkg-config's flags (${result})")
endif()
# Found through the rpath alone, as the README tells a host to build.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${BINARY}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer built with pkg-config's flags failed (${result})")
endif()
