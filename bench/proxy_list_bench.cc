// SPDX-License-Identifier: MIT
// Parser benchmarks. Every workload (bench/workloads.cc) runs three ways in the
// same binary:
//   parse/<workload>/library      extractProxyFromUrl
//   parse/<workload>/floor        one wmemchr scan to the applying entry plus
//                                 one std::wstring of the host's length: the
//                                 least any parser must do
//   parse/<workload>/split_first  the direct approach (bench/split_first.h)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "split_first.h"
#include "webproxy/proxy_list.h"
#include "workloads.h"

namespace {

using bench::ParseWorkload;

void countAllocations(benchmark::State& state, bench::AllocStats before) {
  const bench::AllocStats after = bench::allocStats();
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(after.count - before.count), benchmark::Counter::kAvgIterations);
}

// Bytes up to the applying entry (the part every parser must read).
void countBytes(benchmark::State& state, const ParseWorkload& w) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(w.scanned * sizeof(wchar_t)));
}

// Times `parse(list, url)`, a function returning a record.
template <webproxy::ProxyInfo (*parse)(const std::wstring&, const std::wstring&)>
void runParser(benchmark::State& state, const ParseWorkload& w) {
  const auto before = bench::allocStats();
  for (auto _ : state) {
    webproxy::ProxyInfo info = parse(w.list, w.url);
    benchmark::DoNotOptimize(info);
  }
  countAllocations(state, before);
  countBytes(state, w);
}

void runFloor(benchmark::State& state, const ParseWorkload& w) {
  const auto before = bench::allocStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.list.data());
    std::wstring host = bench::parseFloor(w);
    benchmark::DoNotOptimize(host);
  }
  countAllocations(state, before);
  countBytes(state, w);
}

const bool registered = [] {
  static std::vector<ParseWorkload> workloads = bench::makeParseWorkloads();
  for (const ParseWorkload& w : workloads) {
    const std::string prefix = std::string("parse/") + w.name;
    benchmark::RegisterBenchmark((prefix + "/library").c_str(), runParser<extractProxyFromUrl>,
                                 std::cref(w));
    benchmark::RegisterBenchmark((prefix + "/floor").c_str(), runFloor, std::cref(w));
    benchmark::RegisterBenchmark((prefix + "/split_first").c_str(),
                                 runParser<bench::splitFirstExtract>, std::cref(w));
  }
  return true;
}();

}  // namespace
