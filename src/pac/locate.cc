// SPDX-License-Identifier: MIT
// Finding the helper executable relative to the library's own file.
#include "pac/locate.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace webproxy::pac {
namespace {

// Any object of the library will do to ask the loader which file it came from.
const char kAnchor = 0;

std::string realPath(const char* path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string helperPath(const std::string& configured) {
  if (!configured.empty()) {
    return configured;
  }
  if (const char* fromEnvironment = secure_getenv("QVWEBPROXY_PAC_HELPER");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return fromEnvironment;
  }
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) {
    return WEBPROXY_PAC_BUILD_HELPER;
  }
  const std::string libdir = directoryOf(realPath(info.dli_fname));
  if (libdir == realPath(WEBPROXY_PAC_BUILD_LIBDIR)) {
    return WEBPROXY_PAC_BUILD_HELPER;
  }
  return libdir + "/" + WEBPROXY_PAC_HELPER_FROM_LIBDIR;
}

}  // namespace webproxy::pac
