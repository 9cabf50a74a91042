// SPDX-License-Identifier: MIT
// libFuzzer target: extractProxyFromUrl must agree with the reference reading
// of the proxy list format for every input.
#include <clocale>
#include <cstddef>
#include <cstdint>

#include "proxy_list_check.h"

// A UTF-8 locale classifies more wide characters as white space, which the
// port conversion must not skip; fall back to the "C" locale where there is none.
// NOLINTNEXTLINE(readability-identifier-naming): the name is libFuzzer's
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

// NOLINTNEXTLINE(readability-identifier-naming): the name is libFuzzer's
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = webproxy::fuzzing::decodeInput(data, size);
  webproxy::fuzzing::checkProxyList(input.list, input.url);
  return 0;
}
