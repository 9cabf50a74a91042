// SPDX-License-Identifier: MIT
// Many calls in flight on one helper: each gets its own answer, questions included, and a call
// that passes its limit costs the others nothing but a wait for the replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pac/pac_test.h"
#include "pac/processes.h"

namespace webproxy::pac {
namespace {

using testing::Diagnostics;
using testing::helperChildren;
using testing::mustLoad;
using testing::quickOptions;

// Names of the form dns<N>.example resolve to 192.0.2.<N>; the answer names the URL either way.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == 'loop.example') for (;;) {}\n"
    "  if (host.startsWith('dns')) return 'PROXY ' + dnsResolve(host) + ':1; DIRECT ' + url;\n"
    "  return 'PROXY ' + host + ':1; DIRECT ' + url;\n"
    "}\n";

// 16 threads on the one default helper, DNS questions among their evaluations, while one of
// them loops until its limit kills the helper: the looping call alone fails, every other call
// gets the answer naming its own URL, and the helper is a new one afterwards.
TEST(Multiplex, SixteenThreadsOnOneHelperGetTheirOwnAnswersThroughAKill) {
  Options options = quickOptions();
  options.evaluationTimeout = std::chrono::milliseconds(300);
  options.callTimeout = std::chrono::seconds(5);
  std::map<std::string, std::vector<std::string>> names;
  for (int n = 0; n < 16; ++n) {
    names["dns" + std::to_string(n) + ".example"] = {"192.0.2." + std::to_string(n)};
  }
  options.resolver = pinnedResolver(names);
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(kScript, options);
  ASSERT_NE(engine, nullptr);
  const std::vector<pid_t> before = helperChildren();
  ASSERT_EQ(before.size(), 1u);

  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  std::atomic<int> wrong{0};
  std::atomic<int> loopStatus{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0 && i == kEach / 2) {
          loopStatus = static_cast<int>(engine->evaluate("http://loop.example/").status);
          continue;
        }
        const bool dns = i % 4 == 0;
        const std::string host =
            dns ? "dns" + std::to_string(t) + ".example"
                : "h" + std::to_string(t) + "-" + std::to_string(i) + ".example";
        const std::string url = "http://" + host + "/" + std::to_string(i);
        const Evaluation e = engine->evaluate(url);
        const std::string expected =
            "PROXY " + (dns ? "192.0.2." + std::to_string(t) : host) + ":1; DIRECT " + url;
        if (!e.ok() || e.answer != expected) {
          ++wrong;
          ADD_FAILURE() << url << ": " << describe(e.status) << " " << e.answer << e.error;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(loopStatus, static_cast<int>(Status::Timeout));
  const std::vector<pid_t> after = helperChildren();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  const std::vector<Diagnostic> seen = diagnostics.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].message.find("took longer than 300 ms"), std::string::npos) << seen[0].message;
}

}  // namespace
}  // namespace webproxy::pac
