# SPDX-License-Identifier: MIT
# The installed tools' RUNPATH: none under the system prefix /usr, whose library directory
# the loader searches anyway, and one relative to the tool under a private prefix, where the
# tool must then run without LD_LIBRARY_PATH.
#
#   cmake -DSOURCE=<tree> -DWORK=<dir> -DGENERATOR=<gen> -DMAKE_PROGRAM=<prog> -DCXX=<c++>
#         -DREADELF=<readelf> -DSTAGE=<private prefix, installed> -DLIBDIR=<its libdir>
#         -P install_runpath.cmake
cmake_minimum_required(VERSION 3.21)

set(problems "")

function(runpath file out)
  execute_process(COMMAND "${READELF}" -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${file} failed")
  endif()
  if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[([^]\n]*)\\]")
    set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The prefix /usr, installed into a staging root as a distribution package is built.
set(build "${WORK}/usr-build")
set(root "${WORK}/root")
file(REMOVE_RECURSE "${WORK}")
foreach(step IN ITEMS configure build install)
  if(step STREQUAL "configure")
    set(command "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" -G "${GENERATOR}"
        "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX}"
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
        -DQVWEBPROXY_BUILD_BENCH=OFF -DQVWEBPROXY_BUILD_EXAMPLES=OFF)
  elseif(step STREQUAL "build")
    set(command "${CMAKE_COMMAND}" --build "${build}" --parallel 4)
  else()
    set(command "${CMAKE_COMMAND}" -E env "DESTDIR=${root}" "${CMAKE_COMMAND}" --install "${build}")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} under the prefix /usr failed:\n${output}")
  endif()
endforeach()
file(GLOB tools "${root}/usr/bin/webproxy-*")
if(NOT tools)
  string(APPEND problems "\n  no tool installed in ${root}/usr/bin")
endif()
foreach(tool IN LISTS tools)
  runpath("${tool}" path)
  if(NOT path STREQUAL "")
    string(APPEND problems "\n  ${tool} has the RUNPATH ${path} under the prefix /usr")
  endif()
endforeach()

# The private prefix.
file(GLOB tools "${STAGE}/bin/webproxy-*")
if(NOT tools)
  string(APPEND problems "\n  no tool installed in ${STAGE}/bin")
endif()
foreach(tool IN LISTS tools)
  runpath("${tool}" path)
  if(NOT path STREQUAL "$ORIGIN/../${LIBDIR}")
    string(APPEND problems "\n  ${tool} has the RUNPATH '${path}', not '$ORIGIN/../${LIBDIR}'")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${tool}" --help
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(APPEND problems "\n  ${tool} --help does not run from ${STAGE} (${result}): ${error}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(problems)
  message(FATAL_ERROR "the installed tools' RUNPATH is wrong:${problems}")
endif()
