// SPDX-License-Identifier: MIT
// The caches of compiled code made at build time (stencil_gen.cc), embedded into the helper:
// nothing to open in the sandbox. Empty when the build could not make them.
#ifndef WEBPROXY_SRC_PAC_HELPER_STENCIL_DATA_H_
#define WEBPROXY_SRC_PAC_HELPER_STENCIL_DATA_H_

#include "pac/helper/stencil_cache.h"

namespace webproxy::pac::helper {

Bytes selfHostedCache();  // the engine's self-hosted library
Bytes runtimeCache();     // pac_runtime.js

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_STENCIL_DATA_H_
