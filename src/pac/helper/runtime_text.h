// SPDX-License-Identifier: MIT
// The PAC runtime's JavaScript (pac_runtime.js), embedded into the helper at build time.
#ifndef WEBPROXY_SRC_PAC_HELPER_RUNTIME_TEXT_H_
#define WEBPROXY_SRC_PAC_HELPER_RUNTIME_TEXT_H_

#include <cstddef>

namespace webproxy::pac::helper {

extern const char kRuntimeText[];
extern const std::size_t kRuntimeSize;

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_RUNTIME_TEXT_H_
