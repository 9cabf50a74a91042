// SPDX-License-Identifier: MIT
// Where the library finds its helper executable.
#ifndef WEBPROXY_SRC_PAC_LOCATE_H_
#define WEBPROXY_SRC_PAC_LOCATE_H_

#include <string>

namespace webproxy::pac {

// An absolute path: `configured` when not empty; else $QVWEBPROXY_PAC_HELPER (ignored in
// set-user-ID programs), which tests use; else, when the library runs from its build tree, the
// helper built there; else the helper installed relative to the library's own file:
// <libdir>/<relative path from libdir to libexecdir>/qvwebproxy/webproxy-pac-helper, so a moved
// installation still finds it. The last two are worked out once per process. Empty, with
// *error set to the cause, when the path given is relative or the library cannot tell where
// its own file is.
std::string helperPath(const std::string& configured, std::string* error);

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_LOCATE_H_
