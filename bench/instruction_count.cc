// SPDX-License-Identifier: MIT
// Runs the parser's and the cached lookup's workloads, and the PAC engine's
// host side when it is built, a fixed number of times each between callgrind
// client requests, so that `valgrind --tool=callgrind --collect-atstart=no`
// counts the instructions of every workload on its own (bench/instructions.sh
// reads the dumps). Prints one line per workload: its name and the number of
// calls counted. An argument keeps only the workloads whose names begin with
// it, for a closer look with callgrind_annotate.
//
// The PAC rows count this process only: the script runs in a helper process,
// which valgrind lets run natively (--trace-children=no). Both ends of the
// helper's socket poll it for a while before they sleep, as many times as the
// clock allows, so the count is only exact when that busy wait is off: run the
// program on one processor (taskset -c 0), where the engine never spins.
// valgrind 3.19 (Debian 12's) does not know pidfd_open, which the engine
// watches its helpers with; under valgrind this program stands in for it with
// a descriptor of its own and the helper's pid (below), which touches the
// helper's start and end only, never an evaluation.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "webproxy/proxy_list.h"
#include "workloads.h"

#ifdef QVWEBPROXY_INSTRUCTIONS_PAC
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdarg>
#include <memory>

#include "webproxy/pac/pac.h"

// ---- pidfds under valgrind ---------------------------------------------------------------------
// The engine calls syscall(SYS_pidfd_open), syscall(SYS_pidfd_send_signal) and
// waitid(P_PIDFD); these definitions take the place of libc's for the whole process. Outside
// valgrind they pass everything on. Under it a "pidfd" is an eventfd that never becomes
// readable (so the engine never takes a helper for ended before it kills it) mapped to the pid.
namespace {
std::array<pid_t, 64> fakePidfds{};  // by descriptor number; 0 when not one of ours

pid_t fakePid(long fd) {
  return fd >= 0 && static_cast<std::size_t>(fd) < fakePidfds.size()
             ? fakePidfds[static_cast<std::size_t>(fd)]
             : 0;
}

using SyscallFn = long (*)(long, ...);
SyscallFn nextSyscall() {
  static const auto kNext = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
  return kNext;
}
}  // namespace

// libc's own signatures, its parameters named otherwise.
// NOLINTBEGIN(cert-dcl50-cpp,readability-inconsistent-declaration-parameter-name)
extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  std::array<long, 6> a{};
  for (long& arg : a) arg = va_arg(list, long);  // as libc's does: six, whatever was passed
  va_end(list);
  if (RUNNING_ON_VALGRIND != 0) {
    if (number == SYS_pidfd_open) {
      const int fd = eventfd(0, EFD_CLOEXEC);
      if (fd >= 0 && static_cast<std::size_t>(fd) < fakePidfds.size()) {
        fakePidfds[static_cast<std::size_t>(fd)] = static_cast<pid_t>(a[0]);
        return fd;
      }
      if (fd >= 0) close(fd);
      errno = EMFILE;
      return -1;
    }
    if (number == SYS_pidfd_send_signal && fakePid(a[0]) != 0) {
      return kill(fakePid(a[0]), static_cast<int>(a[1]));
    }
  }
  return nextSyscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  const pid_t pid = type == P_PIDFD ? fakePid(static_cast<long>(id)) : 0;
  if (pid != 0) {
    fakePidfds[id] = 0;
    return static_cast<int>(nextSyscall()(SYS_waitid, P_PID, pid, info, options, nullptr));
  }
  return static_cast<int>(nextSyscall()(SYS_waitid, type, id, info, options, nullptr));
}
// NOLINTEND(cert-dcl50-cpp,readability-inconsistent-declaration-parameter-name)
#endif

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

#ifdef QVWEBPROXY_INSTRUCTIONS_PAC
// The host's share of a warm evaluation (sanitising the URL, the request, the wait, reading and
// parsing the answer) and of a cold start (starting the helper, loading the script, the first
// evaluation, stopping the helper). The script is trivial and asks no name, so no resolver
// thread runs; the clock and the local time are the host's work at every evaluation.
int countPac() {
  if (std::strncmp("pac/", only, std::min<std::size_t>(std::strlen(only), 4)) != 0) return 0;
  constexpr const char* kScript =
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, \".corp.example\")) return \"DIRECT\";\n"
      "  return \"PROXY proxy.corp.example:3128; DIRECT\";\n"
      "}\n";
  webproxy::pac::Options options;
  options.resolver = webproxy::pac::pinnedResolver({});
  options.myIpAddress = "192.0.2.1";
  const std::vector<std::string> urls = {"http://www.example.com/index.html",
                                         "https://shop.example.org/cart?id=1",
                                         "http://wiki.corp.example/start", "http://intranet/"};
  bool failed = false;
  const auto check = [&failed](const webproxy::pac::Evaluation& e) {
    if (!e.ok()) {
      std::fprintf(stderr, "pac: %s\n", e.error.c_str());
      failed = true;
    }
  };
  std::string error;
  std::unique_ptr<webproxy::pac::Engine> engine =
      webproxy::pac::Engine::load(kScript, "bench.pac", options, &error);
  if (engine == nullptr) {
    std::fprintf(stderr, "pac: %s\n", error.c_str());
    return 1;
  }
  count("pac/warm_evaluate", 2000,
        [&](std::size_t i) { check(engine->evaluate(urls[i % urls.size()])); });
  engine.reset();
  count("pac/cold_load_and_first_evaluate", 10, [&](std::size_t i) {
    const auto cold = webproxy::pac::Engine::load(kScript, "bench.pac", options, &error);
    if (cold == nullptr) {
      std::fprintf(stderr, "pac: %s\n", error.c_str());
      failed = true;
      return;
    }
    check(cold->evaluate(urls[i % urls.size()]));
  });
  return failed ? 1 : 0;
}
#endif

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
#ifdef QVWEBPROXY_INSTRUCTIONS_PAC
  return countPac();
#else
  return 0;
#endif
}
