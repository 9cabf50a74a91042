# SPDX-License-Identifier: MIT
# Compares the dynamic symbol table of the built library with exports.txt.
#
#   cmake -DNM=<nm> -DLIBRARY=<libqvwebproxy.so> -DEXPECTED=<exports.txt> -P check_exports.cmake
#
# Fails on a listed name that is missing, on any exported name that is not listed, and on a
# name that must never leave the library even if someone lists it. Names are compared
# demangled and without duplicates, so compilers that emit different constructor and
# destructor variants (or nm implementations that space template brackets differently) agree.
cmake_minimum_required(VERSION 3.21)

foreach(var NM LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports.cmake: -D${var}=... is required")
  endif()
endforeach()

# One spelling for every name: std::wstring for the wide string, no blank between closing
# template brackets, no blank at either end.
function(normalise out name)
  string(REPLACE "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >"
                 "std::wstring" name "${name}")
  string(REPLACE "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t>>"
                 "std::wstring" name "${name}")
  # The narrow strings of the companion libraries' names, likewise.
  string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
                 "std::string" name "${name}")
  string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char>>"
                 "std::string" name "${name}")
  string(REPLACE "std::string >" "std::string>" name "${name}")
  string(REPLACE "std::basic_string_view<char, std::char_traits<char> >"
                 "std::string_view" name "${name}")
  string(REPLACE "std::basic_string_view<char, std::char_traits<char>>"
                 "std::string_view" name "${name}")
  set(previous "")
  while(NOT previous STREQUAL name)
    set(previous "${name}")
    string(REPLACE "> >" ">>" name "${name}")
  endwhile()
  string(STRIP "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Why a name must never be exported, or empty when it may be. `entity` is the name with its
# template arguments, parameters, return type and "vtable for "-style prefix removed, so that
# "void std::vector<webproxy::ProxyInfo>::_M_realloc_insert<...>(...)" reads "std::vector::...".
function(forbidden_reason out name)
  set(entity "${name}")
  set(previous "")
  while(NOT previous STREQUAL entity)
    set(previous "${entity}")
    string(REGEX REPLACE "<[^<>]*>" "" entity "${entity}")
  endwhile()
  string(REGEX REPLACE "\\(.*$" "" entity "${entity}")
  string(REGEX REPLACE "^(vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable) for "
                       "" entity "${entity}")
  string(REGEX REPLACE "^(non-virtual|virtual) thunk to " "" entity "${entity}")
  string(REGEX REPLACE "^[^ ]+ " "" entity "${entity}")  # a template's return type

  set(reason "")
  if(entity MATCHES "^webproxy::(ProxyTypeIntf|SystemProxiesIntf)(::|$)")
    set(reason "the interfaces are header-only: nothing of theirs is exported, typeinfo included")
  elseif(entity MATCHES "^webproxy::pac::ResolverIntf(::|$)")
    set(reason "the resolver interface is header-only: nothing of it is exported")
  elseif(entity MATCHES "^webproxy::pac::Engine::Impl(::|$)")
    set(reason "the engine's implementation is internal")
  elseif(entity MATCHES "^webproxy::pac::(protocol|helper)::")
    set(reason "the helper protocol is internal")
  elseif(entity MATCHES "^webproxy::(system::)?detail::")
    set(reason "webproxy::detail and webproxy::system::detail are internal")
  elseif(entity MATCHES "(^|::)textAfterFirst$")
    set(reason "textAfterFirst is internal")
  elseif(entity MATCHES "^(std|__gnu_cxx|__cxxabiv1)::")
    set(reason "standard library instantiations stay inside the library")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# The expected names.
file(STRINGS "${EXPECTED}" lines ENCODING UTF-8)
set(expected "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  normalise(name "${line}")
  list(APPEND expected "${name}")
endforeach()
list(LENGTH expected expected_count)
list(REMOVE_DUPLICATES expected)
list(LENGTH expected unique_count)
if(expected_count EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} lists no names")
endif()
if(NOT expected_count EQUAL unique_count)
  message(FATAL_ERROR "${EXPECTED} lists a name twice")
endif()

# The exported names.
execute_process(
  COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE nm_output
  ERROR_VARIABLE nm_error
  RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY} (${nm_result}): ${nm_error}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(actual "")
foreach(line IN LISTS nm_lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; --defined-only guarantees the address.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
  normalise(name "${CMAKE_MATCH_1}")
  list(APPEND actual "${name}")
endforeach()
list(REMOVE_DUPLICATES actual)

set(problems "")
set(every ${actual} ${expected})
list(REMOVE_DUPLICATES every)
foreach(name IN LISTS every)
  forbidden_reason(reason "${name}")
  if(reason)
    string(APPEND problems "\n  forbidden: ${name}\n             (${reason})")
  elseif(NOT name IN_LIST actual)
    string(APPEND problems "\n  missing:   ${name}")
  elseif(NOT name IN_LIST expected)
    string(APPEND problems "\n  unlisted:  ${name}")
  endif()
endforeach()

list(LENGTH actual actual_count)
if(problems)
  message(FATAL_ERROR "${LIBRARY} does not export exactly the names in ${EXPECTED}:${problems}")
endif()
message(STATUS "${LIBRARY} exports exactly the ${actual_count} names in ${EXPECTED}")
