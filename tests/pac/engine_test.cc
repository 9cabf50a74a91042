// SPDX-License-Identifier: MIT
// Tests of the engine's main paths through a real helper: what a script sees, its answers,
// DNS through the host, the host's addresses, diagnostics, and where the helper is found.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>

#include "pac/pac_test.h"

namespace webproxy::pac {
namespace {

using testing::answerOf;
using testing::Diagnostics;
using testing::mustLoad;
using testing::quickOptions;
using testing::StuckResolver;

TEST(Engine, ScriptSeesTheUrlAsBrowsersPassIt) {
  struct Case {
    const char* url;
    bool fullUrls;
    const char* seen;  // url + " " + host
  } const kCases[] = {
      {"http://www.example.com/a/b?c=d#e", false, "http://www.example.com/a/b?c=d www.example.com"},
      {"http://user:secret@Example.COM:8080/x", false, "http://example.com:8080/x example.com"},
      {"https://bank.example/account?id=7#top", false, "https://bank.example/ bank.example"},
      {"HTTPS://u:p@bank.example:8443/path", false, "https://bank.example:8443/ bank.example"},
      {"wss://chat.example/room/1", false, "wss://chat.example/ chat.example"},
      {"https://bank.example/account?id=7", true, "https://bank.example/account?id=7 bank.example"},
      {"https://u:p@bank.example/x", true, "https://bank.example/x bank.example"},
      {"http://[2001:DB8::1]:8080/", false, "http://[2001:db8::1]:8080/ 2001:db8::1"},
      {"https://[::1]/x", false, "https://[::1]/ ::1"},
      {"ftp://files.example", false, "ftp://files.example/ files.example"},
      {"http://a@b@c.example/", false, "http://c.example/ c.example"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Options options = quickOptions();
    options.fullUrls = c.fullUrls;
    EXPECT_EQ(answerOf("url + ' ' + host", c.url, options), c.seen);
  }
}

TEST(Engine, ReturnsTheAnswerVerbatimAndParsed) {
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) { return ' PROXY  a.example:3128 ;socks5 s:1080;; "
      "bogus;DIRECT;'; }");
  ASSERT_NE(engine, nullptr);
  const Evaluation e = engine->evaluate("http://x.example/");
  ASSERT_TRUE(e.ok()) << e.error;
  EXPECT_EQ(e.answer, " PROXY  a.example:3128 ;socks5 s:1080;; bogus;DIRECT;");
  ASSERT_EQ(e.parsed.items.size(), 3u);
  EXPECT_EQ(e.parsed.items[0].kind, ProxyKind::Proxy);
  EXPECT_EQ(e.parsed.items[1].kind, ProxyKind::Socks5);
  EXPECT_EQ(e.parsed.items[2].kind, ProxyKind::Direct);
  EXPECT_EQ(e.parsed.skipped, std::vector<std::string>{"bogus"});
  EXPECT_EQ(toProxyList(e.parsed), L"a.example:3128");
  EXPECT_TRUE(e.error.empty());
  EXPECT_EQ(engine->name(), "test.pac");
}

TEST(Engine, PrefersFindProxyForURLExAndKeepsStateBetweenEvaluations) {
  auto engine = mustLoad(
      "var calls = 0;"
      "function FindProxyForURL(url, host) { return 'PROXY plain:1'; }"
      "function FindProxyForURLEx(url, host) { ++calls; return 'PROXY ex:' + calls; }");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY ex:1");
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY ex:2");
}

TEST(Engine, DistinguishesDirectFromFailure) {
  auto direct = mustLoad("function FindProxyForURL() { return 'DIRECT'; }");
  auto failing = mustLoad("function FindProxyForURL() { throw new Error('no'); }");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(failing, nullptr);
  const Evaluation d = direct->evaluate("http://a/");
  const Evaluation f = failing->evaluate("http://a/");
  EXPECT_EQ(d.status, Status::Ok);
  EXPECT_EQ(f.status, Status::ScriptError);
  EXPECT_TRUE(f.answer.empty());
  EXPECT_TRUE(f.parsed.items.empty());
  EXPECT_EQ(f.error, "test.pac:1:37: Error: no");
}

// Counts its questions; answers from a table.
class CountingResolver : public ResolverIntf {
 public:
  std::vector<std::string> resolve(const std::string& host) override {
    ++calls;
    if (host == "both.example") {
      return {"2001:db8::5", "192.0.2.5"};
    }
    if (host == "v6.example") {
      return {"2001:db8::6"};
    }
    return {};
  }
  std::atomic<int> calls{0};
};

TEST(Engine, ResolvesThroughTheHostAndCachesAnswers) {
  auto resolver = std::make_shared<CountingResolver>();
  Options options = quickOptions();
  options.resolver = resolver;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  return [dnsResolve(host), dnsResolveEx(host), isResolvable(host)].join(' '); }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->evaluate("http://both.example/").answer,
            "192.0.2.5 2001:db8::5;192.0.2.5 true");
  EXPECT_EQ(engine->evaluate("http://v6.example/").answer, " 2001:db8::6 false");
  EXPECT_EQ(engine->evaluate("http://none.example/").answer, "  false");
  const int asked = resolver->calls;
  EXPECT_EQ(asked, 3);
  // Again, and in another case: from the cache.
  EXPECT_EQ(engine->evaluate("http://BOTH.example/").answer,
            "192.0.2.5 2001:db8::5;192.0.2.5 true");
  EXPECT_EQ(engine->evaluate("http://none.example/").answer, "  false");
  EXPECT_EQ(resolver->calls, asked);
  // A cleared cache asks the resolver again.
  engine->clearDnsCache();
  engine->evaluate("http://none.example/");
  EXPECT_EQ(resolver->calls, asked + 1);
}

TEST(Engine, ASlowResolverEndsTheEvaluationAtItsDeadline) {
  auto resolver = std::make_shared<StuckResolver>();
  Options options = quickOptions();
  options.resolver = resolver;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  return host == 'quick' ? 'DIRECT' : 'PROXY ' + dnsResolve(host) + ':1'; }",
      options);
  ASSERT_NE(engine, nullptr);
  const Evaluation stuck = engine->evaluate("http://slow.example/");
  EXPECT_EQ(stuck.status, Status::Timeout);
  EXPECT_NE(stuck.error.find("resolving slow.example"), std::string::npos) << stuck.error;
  // The engine carries on with a fresh helper while the lookup still hangs.
  EXPECT_EQ(engine->evaluate("http://quick/").answer, "DIRECT");
  resolver->release();
}

TEST(Engine, ResolverThatThrowsMeansTheNameDoesNotResolve) {
  class Throwing : public ResolverIntf {
   public:
    std::vector<std::string> resolve(const std::string&) override {
      throw std::runtime_error("resolver down");
    }
  };
  Options options = quickOptions();
  options.resolver = std::make_shared<Throwing>();
  EXPECT_EQ(answerOf("String(dnsResolve(host))", "http://a.example/", options), "null");
}

TEST(Engine, GivesTheHostsAddressesAsConfiguredOrFound) {
  Options options = quickOptions();
  options.myIpAddress = "192.0.2.44";
  EXPECT_EQ(answerOf("myIpAddress() + ' ' + myIpAddressEx()", "http://a/", options),
            "192.0.2.44 192.0.2.44");
  // Found without sending anything: some address, 127.0.0.1 at worst.
  const std::string found = answerOf("myIpAddress()", "http://a/");
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(found.find('('), std::string::npos) << found;
}

TEST(Engine, PassesAlertsAndErrorsToTheDiagnosticsHook) {
  Options options = quickOptions();
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(
      "alert('loading');"
      "function FindProxyForURL(url, host) { alert('for ' + host);"
      "  if (host == 'bad') throw new TypeError('bad host'); return 'DIRECT'; }",
      options);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->evaluate("http://good/").ok());
  EXPECT_FALSE(engine->evaluate("http://bad/").ok());
  const std::vector<Diagnostic> seen = diagnostics.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, Diagnostic::Kind::Alert);
  EXPECT_EQ(seen[0].message, "loading");
  EXPECT_EQ(seen[1].message, "for good");
  EXPECT_EQ(seen[2].message, "for bad");
  EXPECT_EQ(seen[3].kind, Diagnostic::Kind::Error);
  EXPECT_NE(seen[3].message.find("TypeError: bad host"), std::string::npos);
  for (const Diagnostic& d : seen) {
    EXPECT_EQ(d.script, "test.pac");
  }
}

TEST(Engine, DatesInScriptsFollowTheHostsTimeZone) {
  ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
  EXPECT_EQ(answerOf("String(new Date(0).getHours())", "http://a/"), "9");
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  EXPECT_EQ(answerOf("String(new Date(0).getHours())", "http://a/"), "0");
  unsetenv("TZ");
}

TEST(Engine, FindsTheHelperFromOptionsOrEnvironment) {
  Options options = quickOptions();
  options.helperPath = "/nonexistent/webproxy-pac-helper";
  std::string error;
  EXPECT_EQ(Engine::load("function FindProxyForURL() { return 'DIRECT'; }", "x", options, &error),
            nullptr);
  EXPECT_NE(error.find("/nonexistent/webproxy-pac-helper"), std::string::npos) << error;

  // The test helper has natives of its own: seeing them proves which helper ran.
  ASSERT_EQ(setenv("QVWEBPROXY_PAC_HELPER", WEBPROXY_PAC_TEST_ESCAPE_HELPER, 1), 0);
  EXPECT_EQ(answerOf("typeof escapeOpen", "http://a/"), "function");
  unsetenv("QVWEBPROXY_PAC_HELPER");
  EXPECT_EQ(answerOf("typeof escapeOpen", "http://a/"), "undefined");
}

}  // namespace
}  // namespace webproxy::pac
