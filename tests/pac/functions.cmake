# SPDX-License-Identifier: MIT
# The PAC functions' tests: tables through the helper, and the differential test against
# pacparser (Debian's libpacparser-dev) when it is installed. Included from tests/pac/.

# Local time with a zone file and summer time, for the date and time functions.
set(_pac_functions_env "TZ=Europe/Berlin")

add_executable(pac_functions_test ${CMAKE_CURRENT_LIST_DIR}/functions_test.cc)
target_link_libraries(pac_functions_test PRIVATE qvwebproxy::pac GTest::gtest_main)
set_target_properties(pac_functions_test PROPERTIES CXX_EXTENSIONS OFF)
qvwebproxy_set_warnings(pac_functions_test)
gtest_discover_tests(pac_functions_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "${_pac_functions_env}")

find_path(QVWEBPROXY_PACPARSER_INCLUDE_DIR pacparser.h)
find_library(QVWEBPROXY_PACPARSER_LIBRARY pacparser)
if(NOT QVWEBPROXY_PACPARSER_INCLUDE_DIR OR NOT QVWEBPROXY_PACPARSER_LIBRARY)
  message(STATUS "pacparser not found (Debian: libpacparser-dev): "
                 "skipping the PAC differential test and the pacparser benchmarks")
  return()
endif()
add_executable(pac_differential_test ${CMAKE_CURRENT_LIST_DIR}/pacparser_differential_test.cc)
target_include_directories(pac_differential_test SYSTEM PRIVATE ${QVWEBPROXY_PACPARSER_INCLUDE_DIR})
target_link_libraries(pac_differential_test PRIVATE
  qvwebproxy::pac ${QVWEBPROXY_PACPARSER_LIBRARY} GTest::gtest_main)
set_target_properties(pac_differential_test PROPERTIES CXX_EXTENSIONS OFF)
qvwebproxy_set_warnings(pac_differential_test)
gtest_discover_tests(pac_differential_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "${_pac_functions_env}")
