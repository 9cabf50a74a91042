# SPDX-License-Identifier: MIT
# Every source file of the tree opens with the licence line: on its first line, or on its
# second after a "#!" or "<?xml" line. Files that cannot carry a comment are left out:
# JSON, Markdown, SVG, the ABI baseline, fuzzer corpora and LICENSE itself.
#
#   cmake -DSOURCE=<tree> [-DGIT=<git>] -P license_headers.cmake
#
# The files are those git tracks; outside a git checkout, every file under SOURCE but build/.
cmake_minimum_required(VERSION 3.21)

set(files "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" -c core.quotePath=false ls-files
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    string(REPLACE "\n" ";" files "${listing}")
  endif()
endif()
if(NOT files)
  file(GLOB_RECURSE files RELATIVE "${SOURCE}" "${SOURCE}/*")
  list(FILTER files EXCLUDE REGEX "^(build/|out/|\\.git(/|$))")
endif()

set(missing "")
set(checked 0)
foreach(file IN LISTS files)
  if(file STREQUAL "" OR file MATCHES "(^|/)(LICENSE|corpus/.*)$" OR
     file MATCHES "\\.(json|md|svg|abi)$" OR NOT EXISTS "${SOURCE}/${file}" OR
     IS_DIRECTORY "${SOURCE}/${file}")
    continue()
  endif()
  file(STRINGS "${SOURCE}/${file}" head LIMIT_COUNT 2)
  list(LENGTH head count)
  set(line "")
  if(count GREATER 0)
    list(GET head 0 line)
    if(line MATCHES "^(#!|<\\?xml)" AND count GREATER 1)
      list(GET head 1 line)
    endif()
  endif()
  if(NOT line MATCHES "^(// |# |/\\* |<!-- )SPDX-License-Identifier: MIT( \\*/| -->)?$")
    string(APPEND missing "\n  ${file}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()

if(missing)
  message(FATAL_ERROR "these files lack the line 'SPDX-License-Identifier: MIT' at the top, "
                      "in their comment syntax:${missing}")
endif()
message(STATUS "${checked} files carry the licence line")
