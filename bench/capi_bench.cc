// SPDX-License-Identifier: MIT
// The C interface's lookup cost beside libproxy's px_proxy_factory_get_proxies, in the same
// run, on the same environment configuration (http_proxy, https_proxy and no_proxy set, no
// desktop session; one URL of five bypassed):
//   capi/get_proxies/qvwebproxy      qvwebproxy_system_get_proxies (and free) on a handle made
//                                    once; "allocs" counts operator new calls per lookup
//   capi/get_proxies/libproxy        px_proxy_factory_get_proxies (and free) on a factory made
//                                    once (libproxy reads its configuration at every call)
//   capi/new_and_get/qvwebproxy      qvwebproxy_system_new + get_proxies + both frees
//   capi/new_and_get/libproxy        px_proxy_factory_new + get_proxies + both frees
//   capi/get_proxies_threads/...     the first pair from 4 threads sharing one handle or factory
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>

#include "alloc_counter.h"
#include "webproxy/system/capi.h"

#ifdef QVWEBPROXY_BENCH_LIBPROXY
#include <proxy.h>
#endif

namespace {

const char* const kUrls[] = {
    "http://www.example.com/index.html",
    "https://mail.example.org/inbox?id=42",
    "http://docs.example.net/guide/chapter-3.html",
    "http://build.example.com:8080/job/nightly/",
    "http://wiki.internal.example/start",
};
constexpr std::size_t kUrlCount = sizeof kUrls / sizeof kUrls[0];

// The process environment both libraries read, set once before either reads it.
void setEnvironment() {
  static const bool done = [] {
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
          "auto_proxy", "AUTO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
      unsetenv(name);
    }
    // libproxy takes http_proxy for every scheme: https_proxy makes the answers agree.
    setenv("http_proxy", "http://proxy.example:3128", 1);
    setenv("https_proxy", "http://proxy.example:3128", 1);
    setenv("no_proxy", "localhost,127.0.0.1,.internal.example", 1);
    return true;
  }();
  (void)done;
}

// Fails the run when an answer is not the configuration's: both must do the same work.
bool checkFirst(benchmark::State& state, char** proxies, const char* url) {
  const bool internal = std::strstr(url, ".internal.example") != nullptr;
  const char* want = internal ? "direct://" : "http://proxy.example:3128";
  if (proxies == nullptr || proxies[0] == nullptr || std::strcmp(proxies[0], want) != 0) {
    state.SkipWithError("unexpected answer");
    return false;
  }
  return true;
}

qvwebproxy_system* sharedHandle() {
  setEnvironment();
  static qvwebproxy_system* const handle = qvwebproxy_system_new();
  return handle;
}

void BM_CapiGetProxies(benchmark::State& state) {
  qvwebproxy_system* const self = sharedHandle();
  std::size_t i = 0;
  const bench::AllocStats before = bench::allocStats();
  for (auto _ : state) {
    const char* url = kUrls[i++ % kUrlCount];
    char** proxies = qvwebproxy_system_get_proxies(self, url);
    if (!checkFirst(state, proxies, url)) break;
    qvwebproxy_system_free_proxies(proxies);
  }
  const bench::AllocStats after = bench::allocStats();
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(after.count - before.count),
                                                  benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_CapiGetProxies)->Name("capi/get_proxies/qvwebproxy");
BENCHMARK(BM_CapiGetProxies)->Name("capi/get_proxies_threads/qvwebproxy")->Threads(4);

void BM_CapiNewAndGet(benchmark::State& state) {
  setEnvironment();
  for (auto _ : state) {
    qvwebproxy_system* self = qvwebproxy_system_new();
    char** proxies = qvwebproxy_system_get_proxies(self, kUrls[0]);
    if (!checkFirst(state, proxies, kUrls[0])) break;
    qvwebproxy_system_free_proxies(proxies);
    qvwebproxy_system_free(self);
  }
}
BENCHMARK(BM_CapiNewAndGet)->Name("capi/new_and_get/qvwebproxy");

#ifdef QVWEBPROXY_BENCH_LIBPROXY
pxProxyFactory* sharedFactory() {
  setEnvironment();
  static pxProxyFactory* const factory = px_proxy_factory_new();
  return factory;
}

void BM_LibproxyGetProxies(benchmark::State& state) {
  pxProxyFactory* const factory = sharedFactory();
  std::size_t i = 0;
  for (auto _ : state) {
    const char* url = kUrls[i++ % kUrlCount];
    char** proxies = px_proxy_factory_get_proxies(factory, url);
    if (!checkFirst(state, proxies, url)) break;
    px_proxy_factory_free_proxies(proxies);
  }
}
BENCHMARK(BM_LibproxyGetProxies)->Name("capi/get_proxies/libproxy");
BENCHMARK(BM_LibproxyGetProxies)->Name("capi/get_proxies_threads/libproxy")->Threads(4);

void BM_LibproxyNewAndGet(benchmark::State& state) {
  setEnvironment();
  for (auto _ : state) {
    pxProxyFactory* factory = px_proxy_factory_new();
    char** proxies = px_proxy_factory_get_proxies(factory, kUrls[0]);
    if (!checkFirst(state, proxies, kUrls[0])) break;
    px_proxy_factory_free_proxies(proxies);
    px_proxy_factory_free(factory);
  }
}
BENCHMARK(BM_LibproxyNewAndGet)->Name("capi/new_and_get/libproxy");
#endif

}  // namespace
