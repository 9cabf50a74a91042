# SPDX-License-Identifier: MIT
# Writes a C++ source defining the PAC runtime's text as a byte array.
#
#   cmake -DINPUT=<pac_runtime.js> -DOUTPUT=<runtime_text.cc> -P embed.cmake
cmake_minimum_required(VERSION 3.21)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from pac_runtime.js by embed.cmake; do not edit.\n"
  "#include \"pac/helper/runtime_text.h\"\n\n"
  "namespace webproxy::pac::helper {\n"
  "const char kRuntimeText[] = {${bytes}'\\0'};\n"
  "const std::size_t kRuntimeSize = ${size};\n"
  "}  // namespace webproxy::pac::helper\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
