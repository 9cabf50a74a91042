// Parser benchmarks: short, long and no-match lists.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "webproxy/proxy_list.h"

namespace {

// `count` scheme-qualified entries for other schemes, then one for http.
std::wstring listEndingWithHttp(int count) {
  std::wstring list;
  for (int i = 1; i < count; ++i) {
    list += L"s" + std::to_wstring(i) + L"=proxy" + std::to_wstring(i) + L".corp.example:3128;";
  }
  return list + L"http=proxy.corp.example:3128";
}

void runParser(benchmark::State& state, const std::wstring& list, const std::wstring& url) {
  const auto before = bench::allocStats().count;
  for (auto _ : state) {
    webproxy::ProxyInfo info = extractProxyFromUrl(list, url);
    benchmark::DoNotOptimize(info);
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(bench::allocStats().count - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(list.size() * sizeof(wchar_t)));
}

const std::wstring kUrl = L"http://www.example.com/index.html";

void BM_ParseFirstEntryApplies(benchmark::State& state) {
  runParser(state, L"http=proxy.corp.example:3128 https=secure.corp.example:443 direct:80", kUrl);
}
BENCHMARK(BM_ParseFirstEntryApplies);

void BM_ParseLastOf50Applies(benchmark::State& state) {
  runParser(state, listEndingWithHttp(50), kUrl);
}
BENCHMARK(BM_ParseLastOf50Applies);

void BM_ParseLastOf2000Applies(benchmark::State& state) {
  runParser(state, listEndingWithHttp(2000), kUrl);
}
BENCHMARK(BM_ParseLastOf2000Applies);

void BM_ParseNoEntryApplies(benchmark::State& state) {
  runParser(state, listEndingWithHttp(50), L"gopher://www.example.com/");
}
BENCHMARK(BM_ParseNoEntryApplies);

}  // namespace
