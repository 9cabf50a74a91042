// SPDX-License-Identifier: MIT
// Several threads evaluating on one engine at once, with one helper and with a pool, while some
// evaluations time out and kill their helper. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pac/pac_test.h"

namespace webproxy::pac {
namespace {

using testing::mustLoad;
using testing::quickOptions;

constexpr char kScript[] =
    "function FindProxyForURL(url, host) {"
    "  if (host.startsWith('loop')) for (;;) {}"
    "  if (host.startsWith('dns')) return 'PROXY ' + dnsResolve(host) + ':1';"
    "  return 'PROXY ' + host + ':8080'; }";

void hammer(std::size_t helpers, bool withFailures) {
  Options options = quickOptions();
  options.maxHelpers = helpers;
  options.evaluationTimeout = std::chrono::milliseconds(300);
  options.resolver = pinnedResolver({{"dns0.example", {"192.0.2.10"}},
                                     {"dns1.example", {"192.0.2.11"}},
                                     {"dns2.example", {"192.0.2.12"}}});
  std::atomic<int> diagnostics{0};
  options.diagnostics = [&](const Diagnostic&) { ++diagnostics; };
  auto engine = mustLoad(kScript, options);
  ASSERT_NE(engine, nullptr);

  constexpr int kThreads = 8;
  constexpr int kEvaluations = 60;
  std::atomic<int> wrong{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvaluations; ++i) {
        if (withFailures && t == 0 && i % 20 == 0) {
          const Evaluation e = engine->evaluate("http://loop.example/");
          timeouts += e.status == Status::Timeout ? 1 : 0;
          continue;
        }
        const std::string host = (i % 3 == 0 ? "dns" : "h") + std::to_string(t % 3) + ".example";
        const Evaluation e = engine->evaluate("http://" + host + "/");
        const std::string expected = i % 3 == 0 ? "PROXY 192.0.2.1" + std::to_string(t % 3) + ":1"
                                                : "PROXY " + host + ":8080";
        if (!e.ok() || e.answer != expected) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(timeouts, withFailures ? 3 : 0);
  EXPECT_EQ(diagnostics, timeouts.load());
}

TEST(Concurrency, OneHelperServesManyThreads) { hammer(1, false); }
TEST(Concurrency, APoolServesManyThreads) { hammer(3, false); }
TEST(Concurrency, TimeoutsInOneThreadLeaveTheOthersUntouched) { hammer(3, true); }

// Answers once `expected` lookups are in progress at the same time: only evaluations that run
// in parallel get through before their deadline.
class MeetingResolver : public ResolverIntf {
 public:
  explicit MeetingResolver(int expected) : expected_(expected) {}
  std::vector<std::string> resolve(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    met_.notify_all();
    met_.wait_for(lock, std::chrono::seconds(5), [this] { return arrived_ >= expected_; });
    return {"192.0.2.1"};
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  const int expected_;
};

TEST(Concurrency, APoolEvaluatesInParallel) {
  Options options = quickOptions();
  options.maxHelpers = 2;
  options.evaluationTimeout = std::chrono::seconds(3);
  options.resolver = std::make_shared<MeetingResolver>(2);
  auto engine =
      mustLoad("function FindProxyForURL(url, host) { return 'PROXY ' + dnsResolve(host) + ':1'; }",
               options);
  ASSERT_NE(engine, nullptr);
  Evaluation results[2];
  std::thread first([&] { results[0] = engine->evaluate("http://one.example/"); });
  std::thread second([&] { results[1] = engine->evaluate("http://two.example/"); });
  first.join();
  second.join();
  for (const Evaluation& e : results) {
    EXPECT_EQ(e.answer, "PROXY 192.0.2.1:1") << describe(e.status) << ": " << e.error;
  }
}

TEST(Concurrency, EnginesOnDifferentThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto engine =
          mustLoad("function FindProxyForURL() { return 'PROXY e" + std::to_string(t) + ":1'; }");
      for (int i = 0; engine && i < 50; ++i) {
        wrong +=
            engine->evaluate("http://a/").answer == "PROXY e" + std::to_string(t) + ":1" ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace webproxy::pac
