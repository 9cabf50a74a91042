// SPDX-License-Identifier: MIT
// A counting replacement of the global operator new (single-threaded benchmarks).
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
std::size_t allocCount = 0;
std::size_t allocBytes = 0;
}  // namespace

namespace bench {
AllocStats allocStats() { return {allocCount, allocBytes}; }
}  // namespace bench

void* operator new(std::size_t size) {
  ++allocCount;
  allocBytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
