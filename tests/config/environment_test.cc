// SPDX-License-Identifier: MIT
// The environment as curl reads it, through SystemProxies with an environment map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/describe.h"
#include "webproxy/system/system.h"

namespace webproxy::system {
namespace {

using testing::describe;
using Environment = std::map<std::string, std::string>;

struct Case {
  Environment environment;
  const char* url;
  const char* answer;
};

std::string trace(const Case& c) {
  std::string text = c.url;
  for (const auto& [name, value] : c.environment) {
    text.append(" ").append(name).append("=").append(value);
  }
  return text;
}

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(trace(*c));
    Options options;
    options.environment = c->environment;
    EXPECT_EQ(describe(SystemProxies::create(options)->proxiesFor(c->url)), c->answer);
  }
}

TEST(Environment, ChoosesTheVariableForTheScheme) {
  const Case cases[] = {
      {{{"http_proxy", "proxy.example:3128"}}, "http://a.example/", "PROXY proxy.example:3128"},
      {{{"http_proxy", "proxy.example:3128"}}, "https://a.example/", "DIRECT"},
      {{{"HTTP_PROXY", "proxy.example:3128"}}, "http://a.example/", "DIRECT"},  // as curl
      {{{"HTTPS_PROXY", "s.example:1"}}, "https://a.example/", "PROXY s.example:1"},
      {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}}, "https://a/", "PROXY lower:1"},
      {{{"FTP_PROXY", "f:21"}}, "ftp://a.example/", "PROXY f:21"},
      {{{"gopher_proxy", "g:70"}}, "gopher://a.example/", "PROXY g:70"},
      {{{"http_proxy", ""}, {"all_proxy", "all:1"}}, "http://a/", "PROXY all:1"},  // empty: unset
      {{{"http_proxy", "h:1"}, {"all_proxy", "socks5://s:1080"}}, "http://a/", "PROXY h:1"},
      {{{"http_proxy", "h:1"}, {"ALL_PROXY", "socks5://s:1080"}}, "ftp://a/", "SOCKS5 s:1080"},
      {{{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}}, "https://x/", "PROXY a:1"},
      {{{"http_proxy", "h:1"}}, "ws://a/", "PROXY h:1"},
      {{{"HTTP_PROXY", "h:1"}}, "ws://a/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "wss://a/", "DIRECT"},
      {{{"HTTPS_PROXY", "s:2"}}, "wss://a/", "PROXY s:2"},
      {{{"ws_proxy", "w:3"}, {"http_proxy", "h:1"}}, "ws://a/", "PROXY w:3"},
      {{{"http_proxy", "h:1"}, {"all_proxy", "all:9"}}, "wss://a/", "PROXY all:9"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Environment, ReadsProxiesInTheFormsPeopleWrite) {
  const Case cases[] = {
      {{{"http_proxy", "http://proxy.example:3128/"}}, "http://a/", "PROXY proxy.example:3128"},
      {{{"http_proxy", "Proxy.EXAMPLE"}}, "http://a/", "PROXY proxy.example:1080"},
      {{{"http_proxy", "[::1]:3128"}}, "http://a/", "PROXY [::1]:3128"},
      {{{"http_proxy", "http://[2001:db8::5]/"}}, "http://a/", "PROXY [2001:db8::5]:1080"},
      {{{"http_proxy", "http://user:p%40ss@proxy.example:3128"}},
       "http://a/",
       "PROXY user:p@ss@proxy.example:3128"},
      {{{"http_proxy", "user@proxy.example:8080"}}, "http://a/", "PROXY user:@proxy.example:8080"},
      {{{"https_proxy", "https://tls.example"}}, "https://a/", "HTTPS tls.example:443"},
      {{{"all_proxy", "socks5://s:1080"}}, "http://a/", "SOCKS5 s:1080"},
      {{{"all_proxy", "socks5h://s:1080"}}, "http://a/", "SOCKS5H s:1080"},
      {{{"all_proxy", "socks4://s:1081"}}, "http://a/", "SOCKS4 s:1081"},
      {{{"all_proxy", "socks4a://s"}}, "http://a/", "SOCKS4A s:1080"},
      {{{"all_proxy", "socks://s:9"}}, "http://a/", "SOCKS4 s:9"},
      {{{"http_proxy", "ftp://proxy.example:21"}}, "http://a/", "DIRECT"},  // unsupported scheme
      {{{"http_proxy", "proxy.example:99999"}}, "http://a/", "DIRECT"},
      {{{"http_proxy", "http://:3128"}}, "http://a/", "DIRECT"},
      {{{"http_proxy", "bad:port"}, {"all_proxy", "all:1"}}, "http://a/", "DIRECT"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Environment, UsesSocksServerOnlyWithoutOtherProxies) {
  const Case cases[] = {
      {{{"SOCKS_SERVER", "socks.example:1080"}}, "http://a/", "SOCKS5 socks.example:1080"},
      {{{"SOCKS_SERVER", "socks.example:1080"}}, "ftp://a/", "SOCKS5 socks.example:1080"},
      {{{"SOCKS_SERVER", "socks.example"}, {"SOCKS_VERSION", "4"}},
       "https://a/",
       "SOCKS4 socks.example:1080"},
      {{{"SOCKS_SERVER", "s:1"}, {"http_proxy", "h:2"}}, "https://a/", "DIRECT"},
      {{{"SOCKS_SERVER", "s:1"}, {"http_proxy", "h:2"}}, "http://a/", "PROXY h:2"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Environment, BypassesNoProxyAndAlwaysDirectHosts) {
  const Environment proxy{{"http_proxy", "h:1"}, {"no_proxy", "example.org, .corp.example"}};
  const Case cases[] = {
      {proxy, "http://www.example.org/", "DIRECT"},
      {proxy, "http://WWW.EXAMPLE.ORG/", "DIRECT"},
      {proxy, "http://corp.example/", "DIRECT"},
      {proxy, "http://notexample.org/", "PROXY h:1"},
      {{{"http_proxy", "h:1"}, {"NO_PROXY", "example.org"}}, "http://example.org/", "DIRECT"},
      {{{"http_proxy", "h:1"}, {"no_proxy", ""}, {"NO_PROXY", "a"}}, "http://a/", "DIRECT"},
      {{{"http_proxy", "h:1"}, {"no_proxy", "*"}}, "http://anything/", "DIRECT"},
      {{{"all_proxy", "socks5://s:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "http://localhost:8080/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "http://127.0.0.1/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "http://[::1]/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "http://169.254.169.254/latest/", "DIRECT"},
      {{{"http_proxy", "h:1"}}, "not a url", "DIRECT"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Environment, ReportsWhatItIgnores) {
  std::vector<std::string> told;
  Options options;
  options.environment = Environment{{"HTTP_PROXY", "h:1"}, {"https_proxy", "gopher://x:1"}};
  options.diagnostics = [&](const Diagnostic& diagnostic) { told.push_back(diagnostic.message); };
  auto proxies = SystemProxies::create(options);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("HTTP_PROXY"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("https_proxy=\"gopher://x:1\""), std::string::npos) << told[1];
}

TEST(Environment, NamesItsSource) {
  Options options;
  options.environment = Environment{{"PATH", "/usr/bin"}, {"HTTP_PROXY", "ignored:1"}};
  EXPECT_EQ(SystemProxies::create(options)->source(), Source::None);
  options.environment = Environment{{"no_proxy", "*"}};
  EXPECT_EQ(SystemProxies::create(options)->source(), Source::Environment);
  options.environment = Environment{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"http_proxy", "h:1"}};
  EXPECT_EQ(SystemProxies::create(options)->source(), Source::Environment);
}

}  // namespace
}  // namespace webproxy::system
