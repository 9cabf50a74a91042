// SPDX-License-Identifier: MIT
// Provider benchmarks, each beside its floor in the same binary:
//   cached_lookup/<n>/library         getProxyListForUrl on a cache of n URLs
//   cached_lookup/<n>/map_find        a bare std::map<std::wstring, ...>::find
//                                     over the same keys, in the same order
//   cached_lookup/<n>/unordered_find  std::unordered_map::find, for reference
//   first_lookup/<k>_types/library    URLs never seen, k enabled proxy types
//   first_lookup/<k>_types/floor      what storing such a list costs at least:
//                                     the parsed records in an exactly sized
//                                     vector, emplaced under a copy of the URL
// bytes/url on the first_lookup rows is the memory one cached URL costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.h"
#include "webproxy/proxy_list.h"
#include "webproxy/proxy_provider.h"
#include "workloads.h"

namespace {

using webproxy::ProxyInfo;
using List = std::vector<ProxyInfo>;
using bench::kExtraLists;
using bench::kManualList;
using bench::makeProvider;
using bench::makeUrls;

// One cache size: the provider and the two bare maps hold the same keys and
// lists. Built once, on first use, and kept for every repetition.
struct Caches {
  std::vector<std::wstring> urls;
  std::shared_ptr<webproxy::ProxyProvider> provider = makeProvider(1);
  std::map<std::wstring, List> ordered;
  std::unordered_map<std::wstring, List> unordered;

  explicit Caches(std::size_t count) : urls(makeUrls(count)) {
    unordered.reserve(count);
    for (const auto& url : urls) {
      const List& list = provider->getProxyListForUrl(url);
      ordered.emplace(url, list);
      unordered.emplace(url, list);
    }
    // Looked up in an order of their own, not the order of insertion.
    std::shuffle(urls.begin(), urls.end(), std::mt19937(7));
  }
};

Caches& caches(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Caches>> all;
  auto& slot = all[count];
  if (!slot) slot = std::make_unique<Caches>(count);
  return *slot;
}

template <typename Find>
void runCached(benchmark::State& state, std::size_t count, Find find) {
  Caches& c = caches(count);
  std::size_t i = 0;
  const auto before = bench::allocStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(find(c, c.urls[i]));
    if (++i == c.urls.size()) i = 0;
  }
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(bench::allocStats().count - before.count),
                         benchmark::Counter::kAvgIterations);
}

void cachedLibrary(benchmark::State& state, std::size_t count) {
  runCached(state, count, [](Caches& c, const std::wstring& url) {
    return &c.provider->getProxyListForUrl(url);
  });
}
void cachedMapFind(benchmark::State& state, std::size_t count) {
  runCached(state, count,
            [](Caches& c, const std::wstring& url) { return &c.ordered.find(url)->second; });
}
void cachedUnorderedFind(benchmark::State& state, std::size_t count) {
  runCached(state, count,
            [](Caches& c, const std::wstring& url) { return &c.unordered.find(url)->second; });
}

// First-time lookups over 100,000 URLs; the store starts afresh, outside the
// timing and the counts, whenever they run out.
template <typename Store, typename Lookup>
void runFirst(benchmark::State& state, Store makeStore, Lookup lookup) {
  static const std::vector<std::wstring> urls = makeUrls(100000);
  auto store = makeStore();
  std::size_t i = 0;
  bench::AllocStats excluded{0, 0};
  const auto before = bench::allocStats();
  for (auto _ : state) {
    if (i == urls.size()) {
      state.PauseTiming();
      const auto pausedAt = bench::allocStats();
      store = makeStore();
      const auto resumedAt = bench::allocStats();
      excluded.count += resumedAt.count - pausedAt.count;
      excluded.bytes += resumedAt.bytes - pausedAt.bytes;
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(lookup(*store, urls[i++]));
  }
  const auto after = bench::allocStats();
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(after.count - before.count - excluded.count),
                         benchmark::Counter::kAvgIterations);
  state.counters["bytes/url"] =
      benchmark::Counter(static_cast<double>(after.bytes - before.bytes - excluded.bytes),
                         benchmark::Counter::kAvgIterations);
}

void firstLibrary(benchmark::State& state, int types) {
  runFirst(
      state, [types] { return makeProvider(types); },
      [](const webproxy::ProxyProvider& provider, const std::wstring& url) {
        return &provider.getProxyListForUrl(url);
      });
}

void firstFloor(benchmark::State& state, int types) {
  runFirst(
      state, [] { return std::make_unique<std::map<std::wstring, List>>(); },
      [types](std::map<std::wstring, List>& map, const std::wstring& url) {
        List list;
        list.reserve(static_cast<std::size_t>(types));
        for (int t = 0; t + 1 < types; ++t)
          list.push_back(extractProxyFromUrl(kExtraLists[t], url));
        list.push_back(extractProxyFromUrl(kManualList, url));
        return &map.emplace(url, std::move(list)).first->second;
      });
}

const bool registered = [] {
  for (const std::size_t count :
       {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    const std::string prefix = "cached_lookup/" + std::to_string(count);
    benchmark::RegisterBenchmark((prefix + "/library").c_str(), cachedLibrary, count);
    benchmark::RegisterBenchmark((prefix + "/map_find").c_str(), cachedMapFind, count);
    benchmark::RegisterBenchmark((prefix + "/unordered_find").c_str(), cachedUnorderedFind, count);
  }
  for (const int types : {1, 3}) {
    const std::string prefix = "first_lookup/" + std::to_string(types) + "_types";
    benchmark::RegisterBenchmark((prefix + "/library").c_str(), firstLibrary, types);
    benchmark::RegisterBenchmark((prefix + "/floor").c_str(), firstFloor, types);
  }
  return true;
}();

}  // namespace
