# SPDX-License-Identifier: MIT
# Shows that check_exports.cmake fails when the list and the library disagree: each case edits
# a copy of exports.txt, runs the check against the real library and expects it to fail with
# the given report line.
#
#   cmake -DNM=<nm> -DLIBRARY=<lib> -DEXPECTED=<exports.txt> -DWORK_DIR=<dir> -P check_exports_selftest.cmake
cmake_minimum_required(VERSION 3.21)

file(READ "${EXPECTED}" listed)
set(failures "")

# `drop`: a listed line to remove (the library then exports a name the list lacks);
# `add`: a line to append (the list then requires or allows something it must not).
function(expect_failure label drop add report)
  set(edited "${listed}")
  if(drop)
    string(FIND "${edited}" "\n${drop}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${label}: '${drop}' is not a line of ${EXPECTED}")
    endif()
    string(REPLACE "\n${drop}\n" "\n" edited "${edited}")
  endif()
  if(add)
    string(APPEND edited "${add}\n")
  endif()
  set(copy "${WORK_DIR}/${label}.txt")
  file(WRITE "${copy}" "${edited}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DNM=${NM} -DLIBRARY=${LIBRARY} -DEXPECTED=${copy}
            -P "${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake"
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out
    RESULT_VARIABLE result)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")  # CMake wraps long messages
  string(FIND "${flat}" "${report}" found)
  if(result EQUAL 0)
    string(APPEND failures "\n${label}: the check passed")
  elseif(found EQUAL -1)
    string(APPEND failures "\n${label}: no '${report}' in:\n${out}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(wstring "std::wstring const&")
expect_failure(export_added "webproxy::ProxyInfo::setPort(int)" ""
               "unlisted: webproxy::ProxyInfo::setPort(int)")
expect_failure(export_lost "" "webproxy::ProxyInfo::setPort(long)"
               "missing: webproxy::ProxyInfo::setPort(long)")
expect_failure(type_interface_typeinfo "" "typeinfo for webproxy::ProxyTypeIntf"
               "forbidden: typeinfo for webproxy::ProxyTypeIntf")
expect_failure(settings_interface_vtable "" "vtable for webproxy::SystemProxiesIntf"
               "forbidden: vtable for webproxy::SystemProxiesIntf")
expect_failure(internal_helper "" "textAfterFirst(${wstring}, ${wstring})"
               "forbidden: textAfterFirst(")
expect_failure(detail_namespace "" "webproxy::detail::ProxyInfoAccess::adopt(std::wstring&&, int)"
               "forbidden: webproxy::detail::ProxyInfoAccess::adopt(")
expect_failure(std_instantiation ""
  "void std::vector<webproxy::ProxyInfo, std::allocator<webproxy::ProxyInfo> >::_M_realloc_insert<webproxy::ProxyInfo>(webproxy::ProxyInfo*, webproxy::ProxyInfo&&)"
  "forbidden: void std::vector<webproxy::ProxyInfo, std::allocator<webproxy::ProxyInfo>>::_M_realloc_insert")
expect_failure(std_shared_state_typeinfo ""
  "typeinfo for std::_Sp_counted_ptr_inplace<ManualProxyType, std::allocator<void>, (__gnu_cxx::_Lock_policy)2>"
  "forbidden: typeinfo for std::_Sp_counted_ptr_inplace<ManualProxyType")

if(failures)
  message(FATAL_ERROR "check_exports.cmake missed a disagreement:${failures}")
endif()
message(STATUS "check_exports.cmake reports every disagreement it was shown")
