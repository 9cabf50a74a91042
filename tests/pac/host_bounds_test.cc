// SPDX-License-Identifier: MIT
// The host side's bounds: every call ends by its deadline however the helper floods it, alerts
// and DNS names are capped per evaluation, a killed helper is replaced in the background, and
// lookups run on a bounded pool of threads over a cache that forgets one name at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pac/pac_test.h"
#include "pac/processes.h"

namespace webproxy::pac {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Diagnostics;
using testing::eventually;
using testing::helperChildren;
using testing::mustLoad;
using testing::quickOptions;
using testing::StuckResolver;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

std::size_t countContaining(const std::vector<Diagnostic>& seen, Diagnostic::Kind kind,
                            const std::string& part) {
  std::size_t n = 0;
  for (const Diagnostic& d : seen) {
    n += d.kind == kind && d.message.find(part) != std::string::npos ? 1u : 0u;
  }
  return n;
}

// A helper that keeps the socket full of alerts, read by a slow hook, never gets the host
// thread stuck: the deadline is looked at before each buffered message, and at most 64 alerts
// reach the hook.
TEST(HostBounds, AnAlertFloodEndsAtTheDeadline) {
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds(300);
  std::atomic<int> alerts{0};
  std::atomic<int> notes{0};
  options.diagnostics = [&](const Diagnostic& d) {
    if (d.kind == Diagnostic::Kind::Alert) {
      ++alerts;
      const auto until = Clock::now() + std::chrono::microseconds(20);
      while (Clock::now() < until) {
      }
    } else if (d.message.find("alerts dropped") != std::string::npos) {
      ++notes;
    }
  };
  auto engine = mustLoad("function FindProxyForURL() { for (;;) alert('x'); }", options);
  ASSERT_NE(engine, nullptr);
  const auto start = Clock::now();
  const Evaluation flooded = engine->evaluate("http://a/");
  EXPECT_EQ(flooded.status, Status::Timeout) << flooded.error;
  EXPECT_LT(msSince(start), 3000);
  EXPECT_EQ(alerts, 64);
  EXPECT_EQ(notes, 1);
}

// Alerts beyond 64, or beyond 256 KiB in all, are dropped with one note; the evaluation
// goes on and answers.
TEST(HostBounds, AlertsAreCappedByCountAndBytes) {
  struct Case {
    const char* alerts;
    std::size_t delivered;
    std::size_t notes;
  };
  const Case cases[] = {
      {"for (var i = 0; i < 100; i++) alert('n' + i);", 64, 1},
      {"var s = 'y'.repeat(60000); for (var i = 0; i < 10; i++) alert(s);", 4, 1},
      {"for (var i = 0; i < 64; i++) alert('n' + i);", 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alerts);
    Options options = quickOptions();
    Diagnostics diagnostics;
    diagnostics.attach(options);
    auto engine = mustLoad(
        std::string("function FindProxyForURL() {") + c.alerts + " return 'DIRECT'; }", options);
    ASSERT_NE(engine, nullptr);
    for (int round = 0; round < 2; ++round) {  // the caps are per evaluation
      EXPECT_EQ(engine->evaluate("http://a/").answer, "DIRECT");
    }
    const std::vector<Diagnostic> seen = diagnostics.seen();
    EXPECT_EQ(countContaining(seen, Diagnostic::Kind::Alert, ""), 2u * c.delivered);
    EXPECT_EQ(countContaining(seen, Diagnostic::Kind::Error, "alerts dropped"), 2u * c.notes);
  }
}

// A script whose top level takes 600 ms, after a timeout has killed its helper: the next call
// does not pay for the reload on its own clock beyond its call limit, and the replacement is
// started without anybody calling.
TEST(HostBounds, TheCallLimitCoversWaitingForAReplacement) {
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds(200);
  options.callTimeout = milliseconds(300);
  auto engine = mustLoad(
      "var t = Date.now(); while (Date.now() - t < 600) {}"
      "function FindProxyForURL(url, host) { if (host == 'loop') for (;;) {} return 'DIRECT'; }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://loop/").status, Status::Timeout);
  const auto start = Clock::now();
  const Evaluation waiting = engine->evaluate("http://a/");
  EXPECT_EQ(waiting.status, Status::Timeout) << waiting.answer;
  EXPECT_NE(waiting.error.find("300 ms"), std::string::npos) << waiting.error;
  EXPECT_LT(msSince(start), 1500);
  // Meanwhile the replacement loads by itself.
  EXPECT_TRUE(eventually([] { return helperChildren().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return engine->evaluate("http://a/").answer == "DIRECT"; }));
}

TEST(HostBounds, AKilledHelperIsReplacedWithoutACall) {
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) { if (host == 'loop') for (;;) {} return 'DIRECT'; }");
  ASSERT_NE(engine, nullptr);
  const std::vector<pid_t> before = helperChildren();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(engine->evaluate("http://loop/").status, Status::Timeout);
  EXPECT_TRUE(eventually([&] {
    const std::vector<pid_t> now = helperChildren();
    return now.size() == 1 && now[0] != before[0];
  }));
  EXPECT_EQ(engine->evaluate("http://a/").answer, "DIRECT");
}

// Limits too long to add to the clock mean no limit, not one already passed.
TEST(HostBounds, LimitsOfAnyLengthWork) {
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds::max();
  options.loadTimeout = milliseconds::max();
  auto engine = mustLoad("function FindProxyForURL() { return 'DIRECT'; }", options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "DIRECT");
  options.callTimeout = milliseconds::max();
  engine = mustLoad("function FindProxyForURL() { return 'DIRECT'; }", options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "DIRECT");
}

// When no fresh helper can start (its executable is gone), a call waiting for one learns why at
// once instead of at its limit, and each later call tries again.
TEST(HostBounds, AFailedReplacementFailsTheCallsWaitingForIt) {
  char directory[] = "/tmp/webproxy-helper-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string copy = std::string(directory) + "/webproxy-pac-helper";
  {
    std::ifstream from(WEBPROXY_PAC_TEST_HELPER, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds(200);
  options.callTimeout = milliseconds(5000);
  options.helperPath = copy;
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) { if (host == 'loop') for (;;) {} return 'DIRECT'; }",
      options);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  rmdir(directory);
  EXPECT_EQ(engine->evaluate("http://loop/").status, Status::Timeout);
  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    const Evaluation failed = engine->evaluate("http://a/");
    EXPECT_EQ(failed.status, Status::HelperFailed);
    EXPECT_NE(failed.error.find("cannot start the helper " + copy), std::string::npos)
        << failed.error;
    EXPECT_LT(msSince(start), 2500);
  }
  EXPECT_GE(
      countContaining(diagnostics.seen(), Diagnostic::Kind::Error, "starting a helper failed"), 2u);
}

// Counts its questions; every name resolves.
class CountingResolver : public ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string&) override {
    ++calls;
    return {"192.0.2.7"};
  }
  std::atomic<int> calls{0};
};

TEST(HostBounds, AnEvaluationResolvesAtMostTwentyNames) {
  auto resolver = std::make_shared<CountingResolver>();
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds(300);
  options.resolver = resolver;
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  if (host == 'all') for (var i = 0;; i++) dnsResolve('n' + i + '.example');"
      "  var r = [];"
      "  for (var i = 0; i < 21; i++) r.push(isResolvable('m' + i + '.example'));"
      "  return r.join(); }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://all/").status, Status::Timeout);
  EXPECT_EQ(resolver->calls, 20);
  EXPECT_EQ(countContaining(diagnostics.seen(), Diagnostic::Kind::Error, "more than 20 names"), 1u);
  // The twenty-first name does not resolve; the count starts again with each evaluation.
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    expected += "true,";
  }
  EXPECT_EQ(engine->evaluate("http://some/").answer, expected + "false");
  EXPECT_EQ(resolver->calls, 40);
}

// Lookups that never return hold at most the pool's threads, however many evaluations give up
// on them.
TEST(HostBounds, StuckLookupsHoldABoundedNumberOfThreads) {
  auto resolver = std::make_shared<StuckResolver>();
  Options options = quickOptions();
  options.evaluationTimeout = milliseconds(150);
  options.maxHelpers = 6;
  options.resolver = resolver;
  auto engine =
      mustLoad("function FindProxyForURL(url, host) { return '' + dnsResolve(host); }", options);
  ASSERT_NE(engine, nullptr);
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first thread
  const int threadsBefore = testing::threadsOfThisProcess();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Status>> calls;
    for (int i = 0; i < 6; ++i) {
      calls.push_back(std::async(std::launch::async, [&, round, i] {
        return engine->evaluate("http://r" + std::to_string(round) + "-" + std::to_string(i) + "/")
            .status;
      }));
    }
    for (auto& call : calls) {
      EXPECT_EQ(call.get(), Status::Timeout);
    }
  }
  // Four lookup threads and the engine's own thread at most, once the evaluating threads are
  // gone.
  EXPECT_TRUE(eventually([&] { return testing::threadsOfThisProcess() - threadsBefore <= 5; }))
      << testing::threadsOfThisProcess() - threadsBefore << " more threads";
  resolver->release();
}

// A full cache forgets its oldest name only: a name resolved recently is still answered from it.
TEST(HostBounds, AFullDnsCacheForgetsItsOldestNames) {
  auto resolver = std::make_shared<CountingResolver>();
  Options options = quickOptions();
  options.resolver = resolver;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  if (host.charAt(0) == 'h') return dnsResolve(host);"
      "  var n = +host.substring(1);"
      "  for (var i = n; i < n + 20; i++) dnsResolve('h' + i + '.example');"
      "  return 'DIRECT'; }",
      options);
  ASSERT_NE(engine, nullptr);
  for (int n = 0; n < 1040; n += 20) {
    ASSERT_EQ(engine->evaluate("http://b" + std::to_string(n) + "/").answer, "DIRECT");
  }
  ASSERT_EQ(resolver->calls, 1040);
  struct Case {
    const char* name;
    int asks;
  };
  const Case cases[] = {{"h1030.example", 0}, {"h100.example", 0}, {"h3.example", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = resolver->calls;
    EXPECT_EQ(engine->evaluate(std::string("http://") + c.name + "/").answer, "192.0.2.7");
    EXPECT_EQ(resolver->calls - before, c.asks);
  }
}

}  // namespace
}  // namespace webproxy::pac
