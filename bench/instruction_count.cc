// SPDX-License-Identifier: MIT
// Runs the parser's and the cached lookup's workloads a fixed number of times
// each between callgrind client requests, so that `valgrind --tool=callgrind
// --collect-atstart=no` counts the instructions of every workload on its own
// (bench/instructions.sh reads the dumps). Prints one line per workload: its
// name and the number of calls counted. An argument keeps only the workloads
// whose names begin with it, for a closer look with callgrind_annotate.
#include <valgrind/callgrind.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "webproxy/proxy_list.h"
#include "workloads.h"

namespace {

template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// Calls `run(i)` for i in [0, calls) with collection on, once beforehand
// uncounted (lazy binding, the processor check, first touches), then dumps
// the counts under `name`.
const char* only = "";

template <typename Run>
void count(const std::string& name, std::size_t calls, Run run) {
  if (name.compare(0, std::strlen(only), only) != 0) return;
  run(0);
  CALLGRIND_TOGGLE_COLLECT;
  for (std::size_t i = 0; i != calls; ++i) run(i);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name.c_str());
  std::printf("%s %zu\n", name.c_str(), calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  if (RUNNING_ON_VALGRIND == 0) {
    std::fputs("not under valgrind: nothing is counted (see bench/instructions.sh)\n", stderr);
  }
  constexpr std::size_t kParseCalls = 1000;
  for (const bench::ParseWorkload& w : bench::makeParseWorkloads()) {
    const std::string name = std::string("parse/") + w.name;
    count(name, kParseCalls, [&](std::size_t) {
      const webproxy::ProxyInfo info = extractProxyFromUrl(w.list, w.url);
      keep(info);
    });
    count(name + "/floor", kParseCalls, [&](std::size_t) {
      keep(w.list);
      const std::wstring host = bench::parseFloor(w);
      keep(host);
    });
  }
  // Every cached URL looked up once, in an order other than the insertion's.
  for (const std::size_t cached : {std::size_t{1000}, std::size_t{10000}}) {
    const auto provider = bench::makeProvider(1);
    std::vector<std::wstring> urls = bench::makeUrls(cached);
    std::map<std::wstring, std::vector<webproxy::ProxyInfo>> map;
    for (const std::wstring& url : urls) map.emplace(url, provider->getProxyListForUrl(url));
    std::vector<std::wstring> order(urls.rbegin(), urls.rend());
    const std::string name = "cached_lookup/" + std::to_string(cached);
    count(name, order.size(), [&](std::size_t i) { keep(provider->getProxyListForUrl(order[i])); });
    count(name + "/map_find", order.size(), [&](std::size_t i) { keep(map.find(order[i])); });
  }
  return 0;
}
