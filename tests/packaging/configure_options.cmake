# SPDX-License-Identifier: MIT
# How the configure step treats the test switches: BUILD_TESTING=OFF builds no test, and a
# missing GoogleTest is explained, failing when the tests were asked for and leaving them out
# with a warning when they were only on by default.
#
#   cmake -DSOURCE=<tree> -DWORK=<dir> -DGENERATOR=<gen> -DMAKE_PROGRAM=<prog> -DCXX=<c++>
#         -P configure_options.cmake
cmake_minimum_required(VERSION 3.21)

set(problems "")

# configure(NAME RESULT OUTPUT ARGS...): configures the tree afresh into WORK/NAME.
function(configure name result_var output_var)
  file(REMOVE_RECURSE "${WORK}/${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/${name}" -G "${GENERATOR}"
            "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX}"
            -DQVWEBPROXY_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

# True when the build WORK/NAME has a target for a unit test program.
function(has_unit_tests name out)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/${name}" --target help
                  OUTPUT_VARIABLE targets ERROR_QUIET)
  if(targets MATCHES "proxy_info_test")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(hint "scripts/install-deps test")

configure(testing-off result output -DBUILD_TESTING=OFF)
if(NOT result EQUAL 0)
  string(APPEND problems "\n  -DBUILD_TESTING=OFF does not configure:\n${output}")
else()
  has_unit_tests(testing-off found)
  if(found)
    string(APPEND problems "\n  -DBUILD_TESTING=OFF still builds the unit tests")
  endif()
  if(EXISTS "${WORK}/testing-off/CTestTestfile.cmake")
    string(APPEND problems "\n  -DBUILD_TESTING=OFF still registers tests")
  endif()
endif()

# Turned off in a build that had the tests.
configure(testing-later result output)
has_unit_tests(testing-later before)
execute_process(COMMAND "${CMAKE_COMMAND}" -DBUILD_TESTING=OFF "${WORK}/testing-later"
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
has_unit_tests(testing-later after)
if(NOT before OR after OR NOT result EQUAL 0)
  string(APPEND problems "\n  -DBUILD_TESTING=OFF on an existing build: tests before ${before}, after ${after}")
endif()

configure(no-gtest-default result output -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
if(NOT result EQUAL 0)
  string(APPEND problems "\n  without GoogleTest, by default: the configure step fails:\n${output}")
else()
  has_unit_tests(no-gtest-default found)
  if(found OR NOT output MATCHES "CMake Warning" OR NOT output MATCHES "${hint}")
    string(APPEND problems
           "\n  without GoogleTest, by default: no warning naming '${hint}', or tests kept:\n${output}")
  endif()
endif()

foreach(asked IN ITEMS -DBUILD_TESTING=ON -DQVWEBPROXY_BUILD_TESTS=ON)
  configure(no-gtest-asked result output -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ${asked})
  if(result EQUAL 0 OR NOT output MATCHES "${hint}" OR NOT output MATCHES "-DBUILD_TESTING=OFF")
    string(APPEND problems
           "\n  without GoogleTest, ${asked}: does not fail naming '${hint}' and -DBUILD_TESTING=OFF:\n${output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(problems)
  message(FATAL_ERROR "the test switches misbehave:${problems}")
endif()
