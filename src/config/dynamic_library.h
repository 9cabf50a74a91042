// SPDX-License-Identifier: MIT
// A shared library loaded at run time and its entry points bound by name, so that a host without
// it still loads the companion and only the hosts that use it map it.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace webproxy::system::detail {

// Opened at construction and never closed: the libraries loaded this way (GLib, libcurl) start
// threads or register state that must outlive every caller. The first failure is kept in error();
// every bind after it does nothing, so error() names the first name that was missing.
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* soname)
      : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = "cannot load " + soname_ + ": " + (why != nullptr ? why : "unknown error");
    }
  }

  // Points `function` at the library's entry point `name`; leaves it as it was, with error()
  // saying why, when the library is not open or has no such name.
  template <typename Function>
  void bind(const char* name, Function& function) {
    if (!error_.empty()) {
      return;
    }
    void* found = dlsym(handle_, name);
    static_assert(sizeof function == sizeof found, "function and object pointers differ");
    if (found == nullptr) {
      error_ = soname_ + " has no " + name;
      return;
    }
    std::memcpy(&function, &found, sizeof function);
  }

  // Empty while the library is open and every name asked for was found.
  const std::string& error() const { return error_; }

 private:
  std::string soname_;
  void* handle_;
  std::string error_;
};

}  // namespace webproxy::system::detail
