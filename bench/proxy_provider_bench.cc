// Provider benchmarks: cached lookups over caches of growing size, first-time
// lookups, and the memory one cached URL costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "webproxy/proxy_provider.h"

namespace {

// A settings source with only a manual server list.
class ManualSettings : public webproxy::SystemProxiesIntf {
 public:
  std::wstring findProxyForURL(const std::wstring&, const std::wstring&) const override {
    return {};
  }
  std::wstring getAutoConfigURL() const override { return {}; }
  std::wstring getAutoDetectURL() const override { return {}; }
  std::wstring getManualServerList() const override {
    return L"http=proxy.corp.example:3128 https=secure.corp.example:443";
  }
};

std::shared_ptr<webproxy::ProxyProvider> makeProvider() {
  return std::make_shared<webproxy::ProxyProvider>(std::make_shared<ManualSettings>(),
                                                   std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>>{});
}

// `count` distinct URLs of 60 to 100 characters that share long prefixes, in random order.
std::vector<std::wstring> makeUrls(std::size_t count) {
  std::mt19937 random(42);
  std::vector<std::wstring> urls;
  urls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::wstring url = L"https://www.example-" + std::to_wstring(i % 97) +
                       L".com/static/assets/images/" + std::to_wstring(i) + L"/picture";
    const std::size_t target = 60 + random() % 41;
    while (url.size() < target) url += L"_x";
    url.resize(std::max<std::size_t>(url.size(), 60));
    urls.push_back(url.substr(0, std::min<std::size_t>(url.size(), 100)));
  }
  std::shuffle(urls.begin(), urls.end(), random);
  return urls;
}

void BM_ProviderCachedLookup(benchmark::State& state) {
  const auto urls = makeUrls(static_cast<std::size_t>(state.range(0)));
  const auto provider = makeProvider();
  for (const auto& url : urls) provider->getProxyListForUrl(url);
  std::size_t i = 0;
  const auto before = bench::allocStats().count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&provider->getProxyListForUrl(urls[i]));
    if (++i == urls.size()) i = 0;
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(bench::allocStats().count - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProviderCachedLookup)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_ProviderFirstLookup(benchmark::State& state) {
  const auto urls = makeUrls(100000);
  auto provider = makeProvider();
  std::size_t i = 0;
  const auto before = bench::allocStats();
  for (auto _ : state) {
    if (i == urls.size()) {
      state.PauseTiming();
      provider = makeProvider();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(&provider->getProxyListForUrl(urls[i++]));
  }
  const auto after = bench::allocStats();
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(after.count - before.count),
                                                     benchmark::Counter::kAvgIterations);
  state.counters["bytes/url"] = benchmark::Counter(static_cast<double>(after.bytes - before.bytes),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProviderFirstLookup);

}  // namespace
