// SPDX-License-Identifier: MIT
// The script resolver with the real PAC engine, its scripts served by a local HTTP server.
#include "config/script_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/local_http_server.h"

namespace webproxy::system::detail {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using webproxy::pac::ProxyKind;

MATCHER_P3(Item, kind, host, port, "") {
  return arg.kind == kind && arg.host == host && arg.port == port;
}

constexpr const char* kScript = R"(
function FindProxyForURL(url, host) {
  if (host == "alert.example") alert("asked for " + url);
  if (host == "throws.example") throw new Error("no answer for you");
  if (host == "null.example") return null;
  if (host == "empty.example") return "";
  if (host == "unreadable.example") return "FAST a.example:1";
  if (host == "partly.example") return "PROXY a.example:1; BOGUS; SOCKS5 [::1]:1080; DIRECT";
  if (/\.proxied\.example$/.test(host)) return "PROXY p.example:3128; DIRECT";
  return "DIRECT";
}
)";

// Collects what the resolver reports.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::function<void(const std::string&)> hook() {
    return [this](const std::string& message) {
      const std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(message);
    };
  }
  std::vector<std::string> taken() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(messages);
    return taken;
  }
};

class ScriptResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::LocalHttpServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // A resolver for the script at `path` of the server, with short back-offs.
  std::unique_ptr<ScriptResolver> resolver(
      const std::string& url,
      std::chrono::milliseconds firstRetry = std::chrono::milliseconds(30000)) {
    ScriptFetchOptions fetch;
    fetch.firstRetry = firstRetry;
    fetch.lastRetry = firstRetry * 3;
    fetch.limits.timeout = std::chrono::milliseconds(2000);
    return std::make_unique<ScriptResolver>(url, webproxy::pac::Options{}, reports.hook(),
                                            WpadOptions{}, fetch);
  }

  static std::unique_ptr<testing::LocalHttpServer> server_;
  Reports reports;
};
std::unique_ptr<testing::LocalHttpServer> ScriptResolverTest::server_;

TEST_F(ScriptResolverTest, FetchesOnceAndEvaluatesEveryUrl) {
  server_->serve("once.pac", kScript);
  const auto scripts = resolver(server_->url("/once.pac"));
  EXPECT_EQ(server_->hits("/once.pac"), 0);  // nothing before the first lookup
  ScriptAnswer answer = scripts->resolve("http://www.proxied.example/page");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(answer.items, ElementsAre(Item(ProxyKind::Proxy, "p.example", 3128),
                                        Item(ProxyKind::Direct, "", 0)));
  answer = scripts->resolve("https://other.example/");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(answer.items, ElementsAre(Item(ProxyKind::Direct, "", 0)));
  EXPECT_EQ(server_->hits("/once.pac"), 1);
  EXPECT_THAT(reports.taken(), ElementsAre());
}

TEST_F(ScriptResolverTest, OverlappingFirstLookupsShareOneFetch) {
  server_->serve("shared.pac", kScript);
  const auto scripts = resolver(server_->url("/shared.pac"));
  std::vector<std::thread> threads;
  std::vector<ScriptAnswer> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      answers[i] = scripts->resolve("http://h" + std::to_string(i) + ".proxied.example/");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ScriptAnswer& answer : answers) {
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.items.size(), 2u);
  }
  EXPECT_EQ(server_->hits("/shared.pac"), 1);
}

TEST_F(ScriptResolverTest, BadAnswersGoDirectAndAreReported) {
  server_->serve("answers.pac", kScript);
  const auto scripts = resolver(server_->url("/answers.pac"));
  struct Case {
    const char* host;
    const char* error;
  };
  const Case kCases[] = {
      {"throws.example", "no answer for you"},
      {"null.example", "failed for http://null.example/"},
      {"empty.example", "answered \"\" for http://empty.example/: no proxy in it"},
      {"unreadable.example", "answered \"FAST a.example:1\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    const ScriptAnswer answer = scripts->resolve(std::string("http://") + c.host + "/");
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, HasSubstr(c.error));
    EXPECT_THAT(answer.items, ElementsAre(Item(ProxyKind::Direct, "", 0)));
    const std::vector<std::string> told = reports.taken();
    ASSERT_FALSE(told.empty());
    EXPECT_THAT(told.back(), AllOf(HasSubstr(c.error), HasSubstr("going direct")));
  }
}

TEST_F(ScriptResolverTest, MessagesLeaveOutTheUrlsCredentials) {
  server_->serve("credentials.pac", kScript);
  const auto scripts = resolver(server_->url("/credentials.pac"));
  EXPECT_FALSE(scripts->resolve("http://user:s3cret@empty.example/").ok);
  const std::vector<std::string> told = reports.taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], AllOf(HasSubstr("for http://empty.example/"), Not(HasSubstr("s3cret"))));
}

TEST_F(ScriptResolverTest, KeepsTheReadableItemsOfAnAnswer) {
  server_->serve("partly.pac", kScript);
  const auto scripts = resolver(server_->url("/partly.pac"));
  const ScriptAnswer answer = scripts->resolve("http://partly.example/");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(answer.items,
              ElementsAre(Item(ProxyKind::Proxy, "a.example", 1),
                          Item(ProxyKind::Socks5, "::1", 1080), Item(ProxyKind::Direct, "", 0)));
  EXPECT_THAT(reports.taken(),
              ElementsAre(HasSubstr("left out what could not be read: \"BOGUS\"")));
}

TEST_F(ScriptResolverTest, PassesAlertsOn) {
  server_->serve("alert.pac", kScript);
  const auto scripts = resolver(server_->url("/alert.pac"));
  EXPECT_TRUE(scripts->resolve("http://alert.example/x").ok);
  EXPECT_THAT(reports.taken(), ElementsAre(HasSubstr("asked for http://alert.example/x")));
}

// Each failure goes direct; the next lookups give the same failure without fetching again.
TEST_F(ScriptResolverTest, FailedFetchesAndScriptsWaitForTheBackOff) {
  server_->serve("garbage.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; \n");
  server_->serve("no-function.pac", "var x = 1;\n");
  struct Case {
    const char* path;
    const char* error;
  };
  const Case kCases[] = {
      {"/missing.pac", "HTTP status 404"},    {"/loop", "more than 5 redirects"},
      {"/huge", "larger than 1048576 bytes"}, {"/slow", "not done within 2000 ms"},
      {"/garbage.pac", "loading the script"}, {"/no-function.pac", "loading the script"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto scripts = resolver(server_->url(c.path));
    const int before = server_->hits(c.path);
    for (int i = 0; i < 3; ++i) {
      const ScriptAnswer answer = scripts->resolve("http://www.proxied.example/");
      EXPECT_FALSE(answer.ok);
      EXPECT_THAT(answer.error, HasSubstr(c.error));
    }
    EXPECT_THAT(reports.taken(), ElementsAre(AllOf(HasSubstr(c.error),
                                                   HasSubstr("going direct, next try in 30 s"))));
    const int fetches = server_->hits(c.path) - before;
    // A loop is one fetch of six requests, a slow one may still be counted late.
    EXPECT_TRUE(fetches == 1 || (std::string(c.path) == "/loop" && fetches == 6)) << fetches;
  }
}

TEST_F(ScriptResolverTest, TriesAgainAfterTheBackOffDoublingToItsEnd) {
  const std::string url = server_->url("/later.pac");
  const auto scripts = resolver(url, std::chrono::milliseconds(20));
  for (const char* delay : {"20 ms", "40 ms", "60 ms", "60 ms"}) {
    EXPECT_FALSE(scripts->resolve("http://www.proxied.example/").ok);
    EXPECT_THAT(reports.taken(), ElementsAre(HasSubstr(std::string("next try in ") + delay)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1070));  // lookups run it 1 s late
  }
  EXPECT_EQ(server_->hits("/later.pac"), 4);
  server_->serve("later.pac", kScript);
  const ScriptAnswer answer = scripts->resolve("http://www.proxied.example/");
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(server_->hits("/later.pac"), 5);
}

// An empty script URL asks for auto-detection (found for real in wpad_namespace_test.cc).
TEST_F(ScriptResolverTest, AutoDetectionThatFindsNothingGoesDirect) {
  WpadOptions wpad;
  wpad.domain = "co.uk";  // a public suffix: no wpad host to try, nothing sent
  const ScriptResolver scripts("", webproxy::pac::Options{}, reports.hook(), wpad);
  for (int i = 0; i < 2; ++i) {
    const ScriptAnswer answer = scripts.resolve("http://www.proxied.example/");
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, HasSubstr("the domain co.uk gives no wpad host to try"));
  }
  EXPECT_THAT(reports.taken(), ElementsAre(HasSubstr("going direct, next try in 30 s")));
}

TEST_F(ScriptResolverTest, ReadsFileAndDataUrls) {
  server_->serve("file.pac", kScript);
  for (const std::string& url :
       {"file://" + server_->root() + "/file.pac",
        std::string("data:,function%20FindProxyForURL(u,h){return%20%22PROXY%20d.example:8%22}")}) {
    SCOPED_TRACE(url);
    const ScriptAnswer answer = resolver(url)->resolve("http://www.proxied.example/");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.items.front().kind, ProxyKind::Proxy);
  }
}

// ---- The life cycle: fetches over time, with the clock in the test's hands. ----

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Heard {
  std::mutex mutex;
  std::vector<Diagnostic> diagnostics;
  int changes = 0;
  std::vector<Diagnostic> taken() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<Diagnostic> taken;
    taken.swap(diagnostics);
    return taken;
  }
  int changed() {
    const std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(changes, 0);
  }
};

MATCHER_P2(Says, kind, text, "") {
  return arg.kind == kind && arg.message.find(text) != std::string::npos;
}

class ScriptLifeTest : public ScriptResolverTest {
 protected:
  using Clock = ScriptResolver::Clock;

  ScriptResolverOptions options(bool fakeClock = true) {
    ScriptResolverOptions options;
    options.diagnostics = [this](const Diagnostic& diagnostic) {
      const std::lock_guard<std::mutex> lock(told.mutex);
      told.diagnostics.push_back(diagnostic);
    };
    options.changed = [this] {
      const std::lock_guard<std::mutex> lock(told.mutex);
      ++told.changes;
    };
    if (fakeClock) options.clock = [this] { return now; };
    options.limits.timeout = milliseconds(2000);
    return options;
  }
  std::unique_ptr<ScriptResolver> life(const std::string& url, ScriptResolverOptions options,
                                       const webproxy::pac::Options& pac = {}) {
    return std::make_unique<ScriptResolver>(url, pac, std::move(options));
  }

  Clock::time_point now = Clock::now();
  Heard told;
};

// A script whose answers count its evaluations: a reload starts the count again.
constexpr const char* kCounting =
    "var n = 0;\nfunction FindProxyForURL(url, host) { n++; return 'PROXY p' + n + '.example:1'; "
    "}\n";

std::string firstHost(const ScriptAnswer& answer) {
  return answer.ok && !answer.items.empty() ? answer.items.front().host : "(" + answer.error + ")";
}

TEST_F(ScriptLifeTest, RetriesAFailedFetchAfter8s32s2minThenEvery4h) {
  const std::string path = "/retried.pac";
  const auto scripts = life(server_->url(path), options());
  EXPECT_EQ(scripts->nextDue(), Clock::time_point::max());  // nothing before the first lookup
  ScriptAnswer answer = scripts->resolve("http://a.example/");
  EXPECT_EQ(answer.failure, FailureKind::FetchFailed);
  EXPECT_EQ(answer.scriptUrl, server_->url(path));
  EXPECT_THAT(answer.items, ElementsAre(Item(ProxyKind::Direct, "", 0)));
  EXPECT_THAT(told.taken(), ElementsAre(AllOf(Says(FailureKind::FetchFailed, "HTTP status 404"),
                                              Says(FailureKind::FetchFailed, "next try in 8 s"))));
  const struct {
    milliseconds delay;
    const char* next;
  } kTries[] = {{seconds(8), "32 s"},
                {seconds(32), "2 min"},
                {minutes(2), "4 h"},
                {hours(4), "4 h"},
                {hours(4), "4 h"}};
  int fetches = 1;
  for (const auto& attempt : kTries) {
    SCOPED_TRACE(attempt.next);
    ASSERT_EQ(scripts->nextDue(), now + attempt.delay);
    now += attempt.delay - milliseconds(1);
    scripts->runDue();  // not yet due
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(scripts->resolve("http://a.example/").failure, FailureKind::FetchFailed);
    }
    EXPECT_EQ(server_->hits(path), fetches);
    EXPECT_THAT(told.taken(), ElementsAre());  // lookups meanwhile tell nothing new
    now += milliseconds(1);
    scripts->runDue();
    EXPECT_EQ(server_->hits(path), ++fetches);
    EXPECT_THAT(told.taken(), ElementsAre(Says(FailureKind::FetchFailed,
                                               std::string("next try in ") + attempt.next)));
  }
  EXPECT_EQ(told.changed(), 0);  // the same failure each time

  server_->serve("retried.pac", kScript);
  now += hours(4);
  scripts->runDue();
  answer = scripts->resolve("http://www.proxied.example/");
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.failure, FailureKind::None);
  EXPECT_EQ(told.changed(), 1);
  EXPECT_EQ(scripts->nextDue(), now + hours(12));
}

TEST_F(ScriptLifeTest, RefetchesEvery12hAndLoadsOnlyANewText) {
  server_->serve("refetched.pac", kCounting);
  const auto scripts = life(server_->url("/refetched.pac"), options());
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p1.example");
  const std::shared_ptr<const webproxy::pac::Engine> engine = scripts->engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(scripts->nextDue(), now + hours(12));

  now += hours(12) - milliseconds(1);
  scripts->runDue();
  EXPECT_EQ(server_->hits("/refetched.pac"), 1);
  now += milliseconds(1);
  scripts->runDue();
  EXPECT_EQ(server_->hits("/refetched.pac"), 2);
  // The same text: the same engine, whose script kept its state.
  EXPECT_EQ(scripts->engine(), engine);
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p2.example");
  EXPECT_EQ(told.changed(), 0);
  EXPECT_EQ(scripts->nextDue(), now + hours(12));

  server_->serve("refetched.pac", std::string("var n = 100;\n") + kCounting + "n = 100;\n");
  now += hours(12);
  scripts->runDue();
  EXPECT_NE(scripts->engine(), engine);
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p101.example");
  EXPECT_EQ(told.changed(), 1);

  // A refetch that fails puts its failure in effect, and retries from the first delay.
  std::remove((server_->root() + "/refetched.pac").c_str());
  now += hours(12);
  scripts->runDue();
  EXPECT_EQ(scripts->engine(), nullptr);
  EXPECT_EQ(scripts->resolve("http://a.example/").failure, FailureKind::FetchFailed);
  EXPECT_EQ(told.changed(), 1);
  EXPECT_EQ(scripts->nextDue(), now + seconds(8));
  EXPECT_THAT(told.taken(), ElementsAre(Says(FailureKind::FetchFailed, "HTTP status 404")));
}

TEST_F(ScriptLifeTest, ANetworkChangeFetchesAgainAndForgetsCachedNames) {
  // A resolver whose answer the "network" changes; the engine caches what it said.
  struct Network : webproxy::pac::ResolverIntf {
    std::mutex mutex;
    std::string address = "10.0.0.1";
    std::vector<std::string> resolve(const std::string&) override {
      const std::lock_guard<std::mutex> lock(mutex);
      return {address};
    }
  };
  const auto network = std::make_shared<Network>();
  webproxy::pac::Options pac;
  pac.resolver = network;
  server_->serve("network.pac",
                 "function FindProxyForURL(url, host) {\n"
                 "  return 'PROXY ' + dnsResolve('proxy.corp.example') + ':3128'; }\n");
  const auto scripts = life(server_->url("/network.pac"), options(), pac);
  scripts->networkChanged();  // before the first lookup: nothing to do
  EXPECT_EQ(server_->hits("/network.pac"), 0);
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "10.0.0.1");
  const std::shared_ptr<const webproxy::pac::Engine> engine = scripts->engine();
  {
    const std::lock_guard<std::mutex> lock(network->mutex);
    network->address = "10.0.0.2";
  }
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "10.0.0.1");  // cached
  now += minutes(5) - seconds(1);
  scripts->networkChanged();
  EXPECT_EQ(server_->hits("/network.pac"), 2);
  EXPECT_EQ(scripts->engine(), engine);  // the same text
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "10.0.0.2");
  EXPECT_EQ(scripts->nextDue(), now + hours(12));

  // Retries start over on a new network.
  std::remove((server_->root() + "/network.pac").c_str());
  scripts->networkChanged();
  EXPECT_EQ(scripts->nextDue(), now + seconds(8));
  now += seconds(8);
  scripts->runDue();
  EXPECT_EQ(scripts->nextDue(), now + seconds(32));
  scripts->networkChanged();
  EXPECT_EQ(scripts->nextDue(), now + seconds(8));
  EXPECT_EQ(server_->hits("/network.pac"), 5);
}

TEST_F(ScriptLifeTest, AutoDetectionRunsAgainOnANetworkChange) {
  ScriptResolverOptions detecting = options();
  detecting.wpad.domain = "co.uk";  // a public suffix: nothing to try, nothing sent
  const auto scripts = life("", std::move(detecting));
  EXPECT_EQ(scripts->resolve("http://a.example/").failure, FailureKind::FetchFailed);
  scripts->networkChanged();
  EXPECT_THAT(told.taken(),
              ElementsAre(Says(FailureKind::FetchFailed, "co.uk gives no wpad host to try"),
                          Says(FailureKind::FetchFailed, "co.uk gives no wpad host to try")));
}

TEST_F(ScriptLifeTest, AServerDownAtFirstIsBroughtInByRunDue) {
  testing::LocalHttpServer late({}, {"--listen-after", "2"});
  late.serve("late.pac", kScript);
  ScriptResolverOptions quick = options(/*fakeClock=*/false);
  quick.schedule.retries = {milliseconds(300)};
  quick.schedule.retryAfterwards = milliseconds(300);
  quick.lookupsRunDue = false;
  const auto scripts = life(late.url("/late.pac"), std::move(quick));
  const ScriptAnswer first = scripts->resolve("http://www.proxied.example/");
  EXPECT_EQ(first.failure, FailureKind::FetchFailed);
  EXPECT_THAT(first.error, HasSubstr("onnect"));
  // The host's thread, in short: wait for what is due, run it.
  const Clock::time_point giveUp = Clock::now() + seconds(15);
  while (!scripts->engine() && Clock::now() < giveUp) {
    std::this_thread::sleep_until(std::min(scripts->nextDue(), giveUp));
    scripts->runDue();
  }
  const ScriptAnswer answer = scripts->resolve("http://www.proxied.example/");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.items.front().host, "p.example");
  EXPECT_EQ(told.changed(), 1);
  EXPECT_EQ(late.hits("/late.pac"), 1);
}

TEST_F(ScriptLifeTest, LookupsDoNotWaitForARefetch) {
  server_->serve("kept.pac", kScript);
  const auto scripts = life(server_->url("/first-then-slow/kept.pac"), options());
  ASSERT_TRUE(scripts->resolve("http://www.proxied.example/").ok);
  now += hours(12) + seconds(5);                    // overdue, so that lookups would run it too
  std::thread refetch([&] { scripts->runDue(); });  // the slow one: 2 s to its time limit
  std::this_thread::sleep_for(milliseconds(200));
  const Clock::time_point before = Clock::now();
  // Overdue as it is, the lookup leaves the fetch under way to the other thread.
  const ScriptAnswer answer = scripts->resolve("http://www.proxied.example/");
  const auto waited = Clock::now() - before;
  refetch.join();
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_LT(waited, milliseconds(1500));  // the fetch takes its 2 s
  EXPECT_EQ(scripts->resolve("http://www.proxied.example/").failure, FailureKind::FetchFailed);
}

TEST_F(ScriptLifeTest, AnOverdueLookupRunsTheFetchUnlessTheHostDoes) {
  for (const bool lookupsRunDue : {true, false}) {
    SCOPED_TRACE(lookupsRunDue);
    const std::string path = lookupsRunDue ? "/overdue-on.pac" : "/overdue-off.pac";
    ScriptResolverOptions host = options();
    host.lookupsRunDue = lookupsRunDue;
    const auto scripts = life(server_->url(path), std::move(host));
    EXPECT_FALSE(scripts->resolve("http://a.example/").ok);
    server_->serve(path.substr(1), kScript);
    now += seconds(8) + milliseconds(500);  // due, but the host's thread may still come
    EXPECT_FALSE(scripts->resolve("http://a.example/").ok);
    EXPECT_EQ(server_->hits(path), 1);
    now += seconds(1);
    EXPECT_EQ(scripts->resolve("http://a.example/").ok, lookupsRunDue);
    EXPECT_EQ(server_->hits(path), lookupsRunDue ? 2 : 1);
  }
}

TEST_F(ScriptLifeTest, EachFailureHasItsKindAndFailClosedAllowsNothing) {
  server_->serve("syntax.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; \n");
  server_->serve("no-function.pac", "var x = 1;\n");
  server_->serve("throws.pac", "function FindProxyForURL(u, h) { throw new Error('boom'); }\n");
  server_->serve("loops.pac", "function FindProxyForURL(u, h) { for (;;) {} }\n");
  server_->serve("garbage.pac", "function FindProxyForURL(u, h) { return 'FAST a.example:1'; }\n");
  server_->serve("null.pac", "function FindProxyForURL(u, h) { return null; }\n");
  server_->serve("empty.pac", "function FindProxyForURL(u, h) { return ''; }\n");
  server_->serve(
      "greedy.pac",
      "function FindProxyForURL(u, h) { var a = []; for (;;) a.push(new Array(1e5)); }\n");
  const struct {
    const char* path;
    FailureKind kind;
    const char* text;
  } kCases[] = {
      {"/missing.pac", FailureKind::FetchFailed, "HTTP status 404"},
      {"/syntax.pac", FailureKind::LoadFailed, "SyntaxError"},
      {"/no-function.pac", FailureKind::LoadFailed, "FindProxyForURL"},
      {"/throws.pac", FailureKind::EvaluationError, "boom"},
      {"/greedy.pac", FailureKind::EvaluationError, "memory"},
      {"/loops.pac", FailureKind::EvaluationTimeout, "timeout"},
      {"/garbage.pac", FailureKind::BadAnswer, "\"FAST a.example:1\""},
      {"/null.pac", FailureKind::BadAnswer, "null.pac failed for http://a.example/"},
      {"/empty.pac", FailureKind::BadAnswer, "no proxy in it"},
  };
  webproxy::pac::Options pac;
  pac.evaluationTimeout = milliseconds(300);
  pac.memoryLimitBytes = 32u << 20;
  for (const bool failClosed : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.path) + (failClosed ? " fail-closed" : ""));
      ScriptResolverOptions strict = options();
      strict.failClosed = failClosed;
      const auto scripts = life(server_->url(c.path), std::move(strict), pac);
      const ScriptAnswer answer = scripts->resolve("http://a.example/");
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.failure, c.kind) << answer.error;
      EXPECT_THAT(answer.error, HasSubstr(c.text));
      EXPECT_EQ(answer.scriptUrl, server_->url(c.path));
      if (failClosed) {
        EXPECT_THAT(answer.items, ElementsAre());
      } else {
        EXPECT_THAT(answer.items, ElementsAre(Item(ProxyKind::Direct, "", 0)));
      }
      const std::vector<Diagnostic> diagnostics = told.taken();
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_THAT(diagnostics[0],
                  Says(c.kind, failClosed ? "allowing no connection" : "going direct"));
      EXPECT_EQ(diagnostics[0].scriptUrl, server_->url(c.path));
    }
  }
}

TEST_F(ScriptLifeTest, AlertsAreNotesNamingTheScript) {
  server_->serve("alerts.pac", kScript);
  const auto scripts = life(server_->url("/alerts.pac"), options());
  EXPECT_TRUE(scripts->resolve("http://alert.example/x").ok);
  const std::vector<Diagnostic> diagnostics = told.taken();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_THAT(diagnostics[0], Says(FailureKind::None, "asked for http://alert.example/x"));
  EXPECT_EQ(diagnostics[0].scriptUrl, server_->url("/alerts.pac"));
}

TEST_F(ScriptLifeTest, AFileScriptIsReadAgainOnRefresh) {
  const std::string file = server_->root() + "/local file.pac";
  server_->serve("local file.pac", kCounting);
  const auto scripts = life("file://" + server_->root() + "/local%20file.pac", options());
  EXPECT_EQ(scripts->filePath(), file);
  scripts->refresh();  // before the first lookup: nothing to do
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p1.example");
  scripts->refresh();  // the same text: kept, state and all
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p2.example");
  EXPECT_EQ(told.changed(), 0);
  server_->serve("local file.pac",
                 "function FindProxyForURL(u, h) { return 'PROXY new.example:1'; }");
  scripts->refresh();
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "new.example");
  EXPECT_EQ(told.changed(), 1);
  EXPECT_EQ(scripts->nextDue(), now + hours(12));
}

TEST_F(ScriptLifeTest, TheHooksMayCallBackIn) {
  server_->serve("reentrant.pac", kCounting);
  ScriptResolverOptions hooks = options();
  ScriptResolver* self = nullptr;
  std::vector<std::string> seen;
  hooks.changed = [&] {
    self->runDue();
    seen.push_back(firstHost(self->resolve("http://a.example/")));
  };
  hooks.diagnostics = [&](const Diagnostic&) { self->refresh(); };
  const auto scripts = life(server_->url("/reentrant.pac"), std::move(hooks));
  self = scripts.get();
  EXPECT_EQ(firstHost(scripts->resolve("http://a.example/")), "p1.example");
  server_->serve("reentrant.pac",
                 "function FindProxyForURL(u, h) { return 'PROXY new.example:1'; }");
  now += hours(12);
  scripts->runDue();
  EXPECT_THAT(seen, ElementsAre("new.example"));
}

TEST_F(ScriptLifeTest, ADelayBeyondTheClockMeansNever) {
  server_->serve("never.pac", kScript);
  ScriptResolverOptions never = options();
  never.schedule.refetch = milliseconds::max();
  never.schedule.retries = {};
  never.schedule.retryAfterwards = milliseconds::max();
  for (const char* path : {"/never.pac", "/never-there.pac"}) {
    SCOPED_TRACE(path);
    const auto scripts = life(server_->url(path), never);
    scripts->resolve("http://a.example/");
    EXPECT_EQ(scripts->nextDue(), Clock::time_point::max());
  }
  EXPECT_THAT(told.taken(), ElementsAre(Says(FailureKind::FetchFailed,
                                             "going direct, tried again only after a change")));
}

TEST(ScriptFilePathTest, OnlyLocalFilesHaveOne) {
  const struct {
    const char* url;
    const char* path;
  } kCases[] = {
      {"file:///etc/proxy.pac", "/etc/proxy.pac"},
      {"FILE://localhost/a%20b/c.pac", "/a b/c.pac"},
      {"file:///x.pac?query#fragment", "/x.pac"},
      {"file://server/share/x.pac", ""},
      {"http://example.com/x.pac", ""},
      {"data:,function%20FindProxyForURL(){}", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ScriptResolver(c.url, webproxy::pac::Options{}, ScriptResolverOptions{}).filePath(),
              c.path);
  }
}

}  // namespace
}  // namespace webproxy::system::detail
