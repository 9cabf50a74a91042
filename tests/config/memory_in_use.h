// SPDX-License-Identifier: MIT
// The memory a test process holds, for tests that bound what many operations leave behind.
#ifndef WEBPROXY_TESTS_CONFIG_MEMORY_IN_USE_H_
#define WEBPROXY_TESTS_CONFIG_MEMORY_IN_USE_H_

#include <malloc.h>

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define WEBPROXY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEBPROXY_TEST_ASAN 1
#endif
#endif
#if WEBPROXY_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace webproxy::system::testing {

// In kB: the resident set, or under AddressSanitizer (whose quarantine keeps freed memory
// resident for a while) the heap memory still allocated. -1 when it cannot be read.
inline long kilobytesInUse() {
#if WEBPROXY_TEST_ASAN
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  // Freed memory the allocator still holds would count as growth; hand it back first.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_MEMORY_IN_USE_H_
