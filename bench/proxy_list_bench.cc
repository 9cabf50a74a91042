// SPDX-License-Identifier: MIT
// Parser benchmarks. Every workload runs three ways in the same binary:
//   parse/<workload>/library      extractProxyFromUrl
//   parse/<workload>/floor        one wmemchr scan to the applying entry plus
//                                 one std::wstring of the host's length: the
//                                 least any parser must do
//   parse/<workload>/split_first  the direct approach (bench/split_first.h)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "split_first.h"
#include "webproxy/proxy_list.h"

namespace {

struct Workload {
  const char* name;
  std::wstring list;
  std::wstring url;
  // The first code unit of the applying entry, found nowhere before it; for a
  // list where nothing applies, a unit found nowhere at all.
  wchar_t mark;
  // Filled in by check(): the expected host and where the floor's scan ends.
  std::wstring host;
  std::size_t scanned = 0;
};

// `count` entries of about 30 code units: scheme-qualified entries for other
// schemes, then one for http.
std::wstring listEndingWithHttp(int count) {
  std::wstring list;
  for (int i = 1; i < count; ++i) {
    list += L"s" + std::to_wstring(i) + L"=proxy" + std::to_wstring(i) + L".corp.example:3128;";
  }
  return list + L"http=proxy.corp.example:3128";
}

std::vector<Workload> makeWorkloads() {
  const std::wstring url = L"http://www.example.com/index.html";
  std::vector<Workload> workloads;
  workloads.push_back({"first_of_3_applies",
                       L"http=proxy.corp.example:3128 https=secure.corp.example:443 direct:80",
                       url,
                       L'h',
                       {},
                       0});
  workloads.push_back({"last_of_50_applies", listEndingWithHttp(50), url, L'h', {}, 0});
  workloads.push_back({"last_of_2000_applies", listEndingWithHttp(2000), url, L'h', {}, 0});
  workloads.push_back(
      {"none_of_50_applies", listEndingWithHttp(50), L"gopher://www.example.com/", L'g', {}, 0});
  return workloads;
}

[[noreturn]] void fail(const Workload& w, const char* what) {
  std::fprintf(stderr, "workload %s: %s\n", w.name, what);
  std::abort();
}

// The three ways must agree before any of them is timed.
void check(Workload& w) {
  const webproxy::ProxyInfo ours = extractProxyFromUrl(w.list, w.url);
  const webproxy::ProxyInfo direct = bench::splitFirstExtract(w.list, w.url);
  if (ours.getHost() != direct.getHost() || ours.getPort() != direct.getPort()) {
    fail(w, "the library and the split-first baseline disagree");
  }
  w.host = ours.getHost();
  const auto at = w.list.find(w.mark);
  if (w.host.empty() != (at == std::wstring::npos)) fail(w, "the scan mark does not fit");
  w.scanned = at == std::wstring::npos ? w.list.size() : at + 1;
}

void countAllocations(benchmark::State& state, bench::AllocStats before) {
  const bench::AllocStats after = bench::allocStats();
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(after.count - before.count), benchmark::Counter::kAvgIterations);
}

// Bytes up to the applying entry (the part every parser must read).
void countBytes(benchmark::State& state, const Workload& w) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(w.scanned * sizeof(wchar_t)));
}

// Times `parse(list, url)`, a function returning a record.
template <webproxy::ProxyInfo (*parse)(const std::wstring&, const std::wstring&)>
void runParser(benchmark::State& state, const Workload& w) {
  const auto before = bench::allocStats();
  for (auto _ : state) {
    webproxy::ProxyInfo info = parse(w.list, w.url);
    benchmark::DoNotOptimize(info);
  }
  countAllocations(state, before);
  countBytes(state, w);
}

void runFloor(benchmark::State& state, const Workload& w) {
  const auto before = bench::allocStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.list.data());
    const wchar_t* const at = std::wmemchr(w.list.data(), w.mark, w.list.size());
    std::wstring host = at != nullptr ? std::wstring(at, w.host.size()) : std::wstring();
    benchmark::DoNotOptimize(host);
  }
  countAllocations(state, before);
  countBytes(state, w);
}

const bool registered = [] {
  static std::vector<Workload> workloads = makeWorkloads();
  for (Workload& w : workloads) {
    check(w);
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
