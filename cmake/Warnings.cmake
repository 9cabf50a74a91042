# SPDX-License-Identifier: MIT
# Warning flags shared by the library, its tests, tools and examples.
option(QVWEBPROXY_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(qvwebproxy_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion -Wnon-virtual-dtor)
    if(QVWEBPROXY_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
