// SPDX-License-Identifier: MIT
// Test-only natives that try to leave the sandbox; compiled into a test helper, never installed.
#ifndef WEBPROXY_SRC_PAC_HELPER_ESCAPE_H_
#define WEBPROXY_SRC_PAC_HELPER_ESCAPE_H_

#include <jsapi.h>

namespace webproxy::pac::helper {

// Defines escapeOpen(path), escapeSocket(), escapeFork() and escapeThread() on `global`; each
// makes the system call its name says and returns what it returned (the filter should kill the
// process first). escapeDescriptors() lists the open descriptors ("0,1,2,3") with allowed calls.
bool defineEscapes(JSContext* cx, JS::HandleObject global);

}  // namespace webproxy::pac::helper

#endif  // WEBPROXY_SRC_PAC_HELPER_ESCAPE_H_
