// SPDX-License-Identifier: MIT
// The script resolver with the real PAC engine, its scripts served by a local HTTP server.
#include "config/script_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace webproxy::system::detail
