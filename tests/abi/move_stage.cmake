# SPDX-License-Identifier: MIT
# Moves the PAC library's part of a staged installation elsewhere: copies the whole staging
# prefix to MOVED, then removes the helper from the original, so that only a library that finds
# its helper relative to its own file (not where it was installed) can still evaluate.
#
#   cmake -DSTAGE=<prefix> -DMOVED=<new prefix> -DLIBEXECDIR=<libexec> -P move_stage.cmake
cmake_minimum_required(VERSION 3.21)

file(REMOVE_RECURSE "${MOVED}")
file(COPY "${STAGE}/" DESTINATION "${MOVED}")
set(helper "${LIBEXECDIR}/qvwebproxy/webproxy-pac-helper")
if(NOT EXISTS "${MOVED}/${helper}")
  message(FATAL_ERROR "the staged installation has no ${helper}")
endif()
file(REMOVE "${STAGE}/${helper}")
message(STATUS "moved ${STAGE} to ${MOVED}")
