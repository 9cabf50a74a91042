// SPDX-License-Identifier: MIT
// Bypass rules as tables: curl's no_proxy, Chromium's host patterns, KDE's suffix reading, the
// always-direct hosts, and the host they match being the one a script is handed.
#include "config/bypass_rules.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/temp_dir.h"
#include "pac/pac_test.h"
#include "url/url.h"
#include "webproxy/system/system.h"

namespace webproxy::system::detail {
namespace {

struct Case {
  const char* rules;
  const char* url;
  bool bypassed;
};

url::Url url(const char* text) {
  std::optional<url::Url> parsed = url::parseUrl(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(url::Url{});
}

// Host patterns are written one per line, as GSettings and KDE hand them over as a list.
std::vector<std::string> lines(const char* text) {
  std::vector<std::string> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, '|');) {
    entries.push_back(line);
  }
  return entries;
}

TEST(NoProxy, MatchesAsCurlDoes) {
  const Case cases[] = {
      {"*", "http://anything.example/", true},
      {" * ", "ftp://192.0.2.1/", true},
      {"a.example, *", "http://b.example/", false},  // "*" in a list is no wildcard
      {"example.org", "http://example.org/", true},
      {"example.org", "http://www.example.org/", true},
      {"example.org", "http://notexample.org/", false},
      {"example.org", "http://example.org.evil/", false},
      {".corp.example", "http://corp.example/", true},  // the leading dot is dropped
      {".corp.example", "http://a.b.corp.example/", true},
      {"EXAMPLE.org", "http://Www.Example.ORG/", true},
      {"example.org", "http://example.org./", true},
      {" ,, a.example ,b.example\t", "http://b.example/", true},
      {"192.0.2.1", "http://192.0.2.1:8080/", true},
      {"192.0.2.1", "http://192.0.2.10/", false},
      {"0.2.1", "http://192.0.2.1/", false},  // addresses are not names
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"2001:db8::/32", "http://[2001:db8:0:1::5]/", true},
      {"2001:db8::/32", "http://[2001:db9::1]/", false},
      {"2001:db8::1", "http://[2001:DB8:0::1]/", true},
      {"example.org:8080", "http://example.org:8080/", false},  // an entry with a port
      {"192.0.2.1:80", "http://192.0.2.1/", false},
      {"", "http://example.org/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.url);
    EXPECT_EQ(BypassRules::fromNoProxy(c.rules).matches(url(c.url)), c.bypassed);
  }
}

TEST(HostPatterns, MatchAsChromiumReadsGnomeIgnoreHosts) {
  const Case cases[] = {
      {"example.com", "http://example.com/", true},
      {"example.com", "http://www.example.com/", false},  // no suffix rewriting
      {"EXAMPLE.com", "http://example.COM/", true},
      {".corp.example", "http://a.corp.example/", true},
      {".corp.example", "http://corp.example/", false},
      {"*.corp.example", "http://x.y.corp.example/", true},
      {"*.corp.example", "http://corp.example/", false},
      {"*example*", "http://myexample.net/", true},
      {"?.example", "http://a.example/", true},
      {"?.example", "http://ab.example/", false},
      {"*", "https://anything/", true},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"https://secure.example", "https://secure.example/", true},
      {"https://secure.example", "http://secure.example/", false},
      {"192.0.2.1", "http://192.0.2.1/", true},
      {"192.0.2.1:81", "http://192.0.2.1/", false},
      {"[2001:db8::1]", "http://[2001:db8:0::1]:8080/", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]/", false},
      {"2001:db8::1", "http://[2001:db8::1]/", true},
      {"10.0.0.0/8", "http://10.1.1.1/", true},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"2001:db8::/32", "http://[2001:db8::9]/", true},
      {"<local>", "http://intranet/", true},
      {"<local>", "http://intranet.corp/", false},
      {"<local>", "http://[2001:db8::1]/", false},
      {"a.example|  |b.example ", "http://b.example/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.url);
    EXPECT_EQ(BypassRules::fromHostPatterns(lines(c.rules), false).matches(url(c.url)), c.bypassed);
  }
}

TEST(HostPatterns, MatchAsSuffixesForKde) {
  const Case cases[] = {
      {"printer", "http://laserprinter/", true},  // a plain suffix, as KDE itself matches
      {"printer", "http://printer/", true},
      {"printer", "http://printer.example/", false},
      {"example.com", "http://www.example.com/", true},
      {"example.com", "http://notexample.com/", true},
      {".example.com", "http://example.com/", false},
      {".example.com", "http://a.example.com/", true},
      {"10.0.0.0/8", "http://10.9.9.9/", true},
      {"<local>", "http://intranet/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.url);
    EXPECT_EQ(BypassRules::fromHostPatterns(lines(c.rules), true).matches(url(c.url)), c.bypassed);
  }
}

// A rule written with an internationalised name matches the host in its ASCII form, which is
// how every URL's host is read.
TEST(BypassRules, ReadNamesInAsciiForm) {
  const Case noProxy[] = {
      {"bücher.ch", "http://www.Bücher.ch/", true},
      {"BÜCHER.ch", "http://xn--bcher-kva.ch/", true},
      {".bücher.ch", "http://a.b%C3%BCcher.ch/", true},
      {"xn--bcher-kva.ch", "http://bücher.ch/", true},
      {"bücher.ch", "http://buecher.ch/", false},
  };
  for (const Case& c : noProxy) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.url);
    EXPECT_EQ(BypassRules::fromNoProxy(c.rules).matches(url(c.url)), c.bypassed);
  }
  const Case patterns[] = {
      {"bücher.ch", "http://BÜCHER.CH/", true},
      {"*.bücher.ch", "http://a.bücher.ch/", true},
      {"*.bücher.ch", "http://bücher.ch/", false},
      {".faß.de", "http://www.xn--fa-hia.de/", true},
      {"http://bücher.ch:8080", "http://bücher.ch:8080/", true},
  };
  for (const Case& c : patterns) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.url);
    EXPECT_EQ(BypassRules::fromHostPatterns(lines(c.rules), false).matches(url(c.url)), c.bypassed);
  }
  EXPECT_TRUE(
      BypassRules::fromHostPatterns({"bücher.ch"}, true).matches(url("http://x.bücher.ch/")));
}

TEST(HostPatterns, ReportsEntriesTheyCannotRead) {
  BypassRules rules = BypassRules::fromHostPatterns(
      {"10.0.0.0/33", "host:port", "[2001:db8::1", "://x", "fine.example"}, false);
  EXPECT_EQ(rules.rejected(),
            (std::vector<std::string>{"10.0.0.0/33", "host:port", "[2001:db8::1", "://x"}));
  EXPECT_TRUE(rules.matches(url("http://fine.example/")));
}

TEST(AlwaysDirect, CoversLoopbackAndLinkLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost/", true},
      {"http://LOCALHOST:8080/", true},
      {"http://localhost./", true},
      {"http://app.localhost/", true},
      {"http://127.0.0.1/", true},
      {"http://127.255.255.254/", true},
      {"http://127.1/", true},  // the short form browsers accept
      {"http://0x7f000001/", true},
      {"http://[::1]:3128/", true},
      {"http://169.254.10.20/", true},
      {"http://[fe80::1]/", true},
      {"http://[febf::1]/", true},
      {"http://[fe80::1%25eth0]/", true},
      {"http://128.0.0.1/", false},
      {"http://169.255.0.1/", false},
      {"http://[fec0::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://localhost.example/", false},
      {"http://mylocalhost/", false},
  };
  for (const auto& [text, direct] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isAlwaysDirect(url(text)), direct);
  }
}

// The host a script is handed and the host the rules match are one reading of the URL.
TEST(ScriptAndRules, SeeOneHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@Example.COM:8080/a?b#c", "example.com"},
      {"http://a.example#@b.example/", "a.example"},
      {"http://Bücher.ch/", "xn--bcher-kva.ch"},
      {"http://B%C3%BCcher.CH/", "xn--bcher-kva.ch"},
      {"http://faß.de/", "xn--fa-hia.de"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1:3128/", "127.0.0.1"},
      {"http://１２７.0.0.1/", "127.0.0.1"},  // full-width digits
      {"http://%6C%6Fcalhost/", "localhost"},
      {"http://%31%30.1.2.3/", "10.1.2.3"},
      {"https://[2001:DB8:0::1]/x", "2001:db8::1"},
      {"http://evil.example\\@localhost/", "evil.example"},
  };
  std::unique_ptr<pac::Engine> engine =
      pac::testing::mustLoad("function FindProxyForURL(url, host) { return host; }");
  ASSERT_NE(engine, nullptr);
  for (const auto& [text, host] : cases) {
    SCOPED_TRACE(text);
    const pac::Evaluation seen = engine->evaluate(text);
    ASSERT_TRUE(seen.ok()) << seen.error;
    EXPECT_EQ(seen.answer, host);
    const url::Url parsed = url(text);
    EXPECT_EQ(parsed.host, seen.answer);
    EXPECT_TRUE(BypassRules::fromHostPatterns({seen.answer}, false).matches(parsed));
    EXPECT_TRUE(BypassRules::fromNoProxy(seen.answer).matches(parsed));
  }
}

// The same through the companion's own API: a script by URL answers with the host it was
// handed, and a no_proxy rule naming that host sends the URL direct.
TEST(ScriptAndRules, AgreeThroughTheSystemCompanion) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@Example.COM:8080/a?b#c", "example.com"},
      {"http://a.example#@b.example/", "a.example"},
      {"http://www.Bücher.ch/", "www.xn--bcher-kva.ch"},
      {"https://B%C3%BCcher.CH/x", "xn--bcher-kva.ch"},
      {"http://10.1/", "10.0.0.1"},
      {"http://%31%30.1.2.3/", "10.1.2.3"},
      {"http://\u2603.example/", "\u2603.example"},
  };
  testing::TempDir dir;
  dir.write("proxy.pac",
            "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':3128'; }");
  Options scripted;
  scripted.environment = {{"auto_proxy", "file://" + dir.path() + "/proxy.pac"}};
  const std::shared_ptr<SystemProxies> script = SystemProxies::create(scripted);
  for (const auto& [text, host] : cases) {
    SCOPED_TRACE(text);
    const std::vector<Proxy> answer = script->proxiesFor(text);
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].kind, webproxy::pac::ProxyKind::Proxy);
    EXPECT_EQ(answer[0].host, host);
    Options manual;
    manual.environment = {{"http_proxy", "proxy.example:3128"},
                          {"https_proxy", "proxy.example:3128"},
                          {"no_proxy", host}};
    const std::vector<Proxy> bypassed = SystemProxies::create(manual)->proxiesFor(text);
    ASSERT_EQ(bypassed.size(), 1U);
    EXPECT_EQ(bypassed[0].kind, webproxy::pac::ProxyKind::Direct);
  }
}

}  // namespace
}  // namespace webproxy::system::detail
