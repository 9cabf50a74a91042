// SPDX-License-Identifier: MIT
// Counts the allocations made through the global operator new in the benchmark binary.
#ifndef WEBPROXY_BENCH_ALLOC_COUNTER_H_
#define WEBPROXY_BENCH_ALLOC_COUNTER_H_

#include <cstddef>

namespace bench {

struct AllocStats {
  std::size_t count;
  std::size_t bytes;
};

// Totals since the program started.
AllocStats allocStats();

}  // namespace bench

#endif  // WEBPROXY_BENCH_ALLOC_COUNTER_H_
