// SPDX-License-Identifier: MIT
// Finding the helper executable relative to the library's own file.
#include "pac/locate.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace webproxy::pac {
namespace {

// Any object of the library will do to ask the loader which file it came from.
const char kAnchor = 0;

struct Found {
  std::string path;
  std::string error;
};

std::string realPath(const char* path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

Found besideTheLibrary() {
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname != '/') {
    return {{}, "cannot find the helper: the loader does not say where the library lies"};
  }
  const std::string library = realPath(info.dli_fname);
  if (library.empty()) {
    return {{},
            std::string("cannot find the helper: the library's own file ") + info.dli_fname +
                " cannot be resolved (" + std::strerror(errno) + ")"};
  }
  const std::filesystem::path libdir = std::filesystem::path(library).parent_path();
  // The build tree's library runs the build tree's helper; an installed copy never does.
  if (libdir.string() == realPath(WEBPROXY_PAC_BUILD_LIBDIR)) {
    return {WEBPROXY_PAC_BUILD_HELPER, {}};
  }
  return {(libdir / WEBPROXY_PAC_HELPER_FROM_LIBDIR).lexically_normal().string(), {}};
}

std::string checked(std::string path, const char* from, std::string* error) {
  if (path.front() != '/') {
    *error = std::string("the helper path \"") + path + "\" (" + from + ") is not an absolute path";
    return {};
  }
  return path;
}

}  // namespace

std::string helperPath(const std::string& configured, std::string* error) {
  if (!configured.empty()) {
    return checked(configured, "Options::helperPath", error);
  }
  if (const char* fromEnvironment = secure_getenv("QVWEBPROXY_PAC_HELPER");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return checked(fromEnvironment, "$QVWEBPROXY_PAC_HELPER", error);
  }
  static const Found kFound = besideTheLibrary();
  if (kFound.path.empty()) {
    *error = kFound.error;
  }
  return kFound.path;
}

}  // namespace webproxy::pac
