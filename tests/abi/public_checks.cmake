# SPDX-License-Identifier: MIT
# The checks every library of the project gets on what it shows the outside: its headers on their
# own, and a consumer project built against an installed copy. Included by tests/CMakeLists.txt.

find_program(QVWEBPROXY_PKG_CONFIG NAMES pkg-config pkgconf)
if(CMAKE_NM)
  set(QVWEBPROXY_NM ${CMAKE_NM})
else()
  find_program(QVWEBPROXY_NM NAMES nm llvm-nm REQUIRED)
endif()

# qvwebproxy_add_exports_check(NAME LIBRARY EXPECTED): the dynamic symbol table of LIBRARY (a
# target) is exactly the list in EXPECTED.
function(qvwebproxy_add_exports_check name library expected)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DNM=${QVWEBPROXY_NM} -DLIBRARY=$<TARGET_FILE:${library}>
            -DEXPECTED=${expected} -P ${PROJECT_SOURCE_DIR}/tests/abi/check_exports.cmake)
endfunction()

# qvwebproxy_add_header_checks(NAME LIBRARY PREFIX HEADER...): each header, included as
# PREFIX<file name>, compiles on its own and twice in a row under C++17 and C++20 with warnings
# as errors: one generated translation unit per header, in the object libraries
# NAME_headers_cxx17 and NAME_headers_cxx20 linked to LIBRARY.
function(qvwebproxy_add_header_checks name library prefix)
  set(units "")
  foreach(header IN LISTS ARGN)
    get_filename_component(file ${header} NAME)
    get_filename_component(stem ${header} NAME_WE)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}-headers/${stem}_header.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT
         "// Generated: ${prefix}${file} on its own.\n#include \"${prefix}${file}\"\n#include \"${prefix}${file}\"\n")
    list(APPEND units ${unit})
  endforeach()
  foreach(standard 17 20)
    set(target ${name}_headers_cxx${standard})
    add_library(${target} OBJECT ${units})
    target_link_libraries(${target} PRIVATE ${library})
    set_target_properties(${target} PROPERTIES
      CXX_STANDARD ${standard}
      CXX_STANDARD_REQUIRED ON
      CXX_EXTENSIONS OFF)
    qvwebproxy_set_warnings(${target})
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
endfunction()

# qvwebproxy_add_consumer_test(NAME SOURCE_DIR PROGRAM BINARY_DIR [-DVAR=VALUE...]): builds the
# consumer project in SOURCE_DIR with the given cache settings (where to find the library), then
# runs its PROGRAM.
function(qvwebproxy_add_consumer_test name source_dir program binary_dir)
  add_test(NAME ${name}
    COMMAND ${CMAKE_CTEST_COMMAND}
      --build-and-test ${source_dir} ${binary_dir}
      --build-generator ${CMAKE_GENERATOR}
      --build-makeprogram ${CMAKE_MAKE_PROGRAM}
      --build-options -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_BUILD_TYPE=$<CONFIG>
                      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ARGN}
      --test-command ${program})
endfunction()

# qvwebproxy_add_pkg_config_consumer_test(NAME MODULE STAGE SOURCE BINARY FIXTURE): compiles
# SOURCE with `pkg-config --cflags --libs MODULE` against the installed copy in STAGE (made by
# the fixture FIXTURE) into BINARY, and runs it. Disabled without pkg-config.
function(qvwebproxy_add_pkg_config_consumer_test name module stage source binary fixture)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DPKG_CONFIG=${QVWEBPROXY_PKG_CONFIG} -DCXX=${CMAKE_CXX_COMPILER}
            -DMODULE=${module} -DSTAGE=${stage} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DVERSION=${PROJECT_VERSION}
            -DSOURCE=${source} -DBINARY=${binary}
            -P ${PROJECT_SOURCE_DIR}/tests/abi/pkg_config_consumer.cmake)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${fixture})
  if(NOT QVWEBPROXY_PKG_CONFIG)
    message(STATUS "pkg-config not found: ${name} will not run")
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
endfunction()
