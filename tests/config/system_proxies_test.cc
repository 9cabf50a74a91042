// SPDX-License-Identifier: MIT
// How SystemProxies meets the core's chain: the settings it reports, the records a provider
// makes from them, typed answers beside them, and concurrent lookups on shared settings.
#include "webproxy/system/system_proxies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/describe.h"
#include "config/temp_dir.h"
#include "webproxy/system/system.h"

namespace webproxy::system {
namespace {

using testing::describe;
using Environment = std::map<std::string, std::string>;

// Drives SystemProxies from made-up environments and checks its answers by three routes: the
// wide-string methods it has as a SystemProxiesIntf, the records a provider builds from those, and
// the typed list from proxiesFor. The routes differ on purpose, since a SOCKS proxy or a password
// appears in the typed list but not in the records. Script tests serve a PAC file from a temporary
// directory through a file URL. The last two tests share one object among threads that each own a
// provider.
static_assert(std::is_base_of_v<webproxy::SystemProxiesIntf, SystemProxies>);
// Users hold the one object through the shared_ptr that create returns; a copy would be a second
// set of settings.
static_assert(!std::is_copy_constructible_v<SystemProxies>);

// The callback keeps the raw pointer, so the vector must outlive the returned object. It appends
// without a lock, which is why the threaded tests pass no vector.
std::shared_ptr<SystemProxies> fromEnvironment(Environment environment,
                                               std::vector<std::string>* told = nullptr) {
  Options options;
  options.environment = std::move(environment);
  if (told != nullptr) {
    options.diagnostics = [told](const Diagnostic& diagnostic) {
      told->push_back(diagnostic.message);
    };
  }
  return SystemProxies::create(options);
}

// Flattens the list to text so that one comparison covers count, order and content. A direct
// answer is a record with an empty host and port 0, which prints as "[ 0 ]"; an empty list would
// print as nothing. The password is not printed.
template <typename Provider>
std::wstring records(const Provider& provider, const std::wstring& url) {
  std::wstring text;
  for (const webproxy::ProxyInfo& info : provider.getProxyListForUrl(url)) {
    text += L"[" + info.getHost() + L" " + std::to_wstring(info.getPort()) + L" " +
            info.getUserName() + L"]";
  }
  return text;
}

TEST(SystemProxies, ReportsOneSettingPerKindOfConfiguration) {
  struct Case {
    Environment environment;
    const wchar_t* autoConfig;
    const wchar_t* autoDetect;
  };
  // The rows fix the precedence: auto_proxy beats http_proxy, and an auto_proxy that is set but
  // empty asks for auto-detection. A no_proxy on its own names no proxy, so it does not count as a
  // manual configuration.
  const Case cases[] = {
      {{}, L"", L""},
      {{{"no_proxy", "*"}}, L"", L""},
      {{{"http_proxy", "h:1"}}, SystemProxies::kManualConfigUrl, L""},
      {{{"SOCKS_SERVER", "s:1"}}, SystemProxies::kManualConfigUrl, L""},
      {{{"auto_proxy", "http://cfg.example/p.pac"}, {"http_proxy", "h:1"}},
       L"http://cfg.example/p.pac",
       L""},
      {{{"auto_proxy", ""}, {"http_proxy", "h:1"}}, L"", SystemProxies::kAutoDetectUrl},
  };
  for (const Case& c : cases) {
    auto proxies = fromEnvironment(c.environment);
    EXPECT_EQ(proxies->getAutoConfigURL(), c.autoConfig);
    EXPECT_EQ(proxies->getAutoDetectURL(), c.autoDetect);
    EXPECT_EQ(proxies->getManualServerList(), L"");
  }
}

TEST(SystemProxies, GivesAProviderOneRecordPerUrlWithBypassesHeld) {
  Options options;
  options.environment = Environment{{"http_proxy", "http://user:pw@proxy.example:3128"},
                                    {"https_proxy", "[2001:db8::1]:443"},
                                    {"ftp_proxy", "socks5://s.example:1080"},
                                    {"no_proxy", "skip.example"}};
  auto provider = createSystemProxyProvider(options);
  // The blank after the port is the empty user name: the record drops the user:pw that the
  // variable carries. In the next case the IPv6 address loses its brackets.
  EXPECT_EQ(records(*provider, L"http://a.example/"), L"[proxy.example 3128 ]");
  EXPECT_EQ(records(*provider, L"https://a.example/"), L"[2001:db8::1 443 ]");
  // What the core's records cannot say goes direct: a SOCKS proxy, a bypassed host, no proxy.
  EXPECT_EQ(records(*provider, L"ftp://a.example/"), L"[ 0 ]");
  EXPECT_EQ(records(*provider, L"http://www.skip.example/"), L"[ 0 ]");
  EXPECT_EQ(records(*provider, L"http://localhost/"), L"[ 0 ]");
  EXPECT_EQ(records(*provider, L"gopher://a.example/"), L"[ 0 ]");

  // The typed answers carry what the records leave out.
  auto proxies = SystemProxies::create(options);
  EXPECT_EQ(describe(proxies->proxiesFor("http://a.example/")), "PROXY user:pw@proxy.example:3128");
  EXPECT_EQ(describe(proxies->proxiesFor("ftp://a.example/")), "SOCKS5 s.example:1080");
}

TEST(SystemProxies, AnswersForItsOwnConfigurationUrlOnly) {
  auto proxies = fromEnvironment({{"http_proxy", "h.example:1"}});
  EXPECT_EQ(proxies->findProxyForURL(L"http://a/", SystemProxies::kManualConfigUrl),
            L"h.example:1");
  // The second argument must be the URL this object reported for itself. The same lookup that gave
  // h.example:1 gives an empty string under a foreign or empty one.
  EXPECT_EQ(proxies->findProxyForURL(L"http://a/", L"http://other.example/p.pac"), L"");
  EXPECT_EQ(proxies->findProxyForURL(L"http://a/", L""), L"");
  EXPECT_EQ(fromEnvironment({})->findProxyForURL(L"http://a/", L""), L"");
}

TEST(SystemProxies, ComparesHostsLowerCasedWhateverTheUrlText) {
  auto proxies = fromEnvironment({{"http_proxy", "h.example:1"}, {"no_proxy", "skip.example"}});
  EXPECT_EQ(proxies->findProxyForURL(L"HTTP://WWW.SKIP.EXAMPLE/", SystemProxies::kManualConfigUrl),
            L"");
  // The path holds a lone surrogate, which has no valid UTF-8 form. Such text must not make the
  // lookup fail, because the host alone decides here.
  EXPECT_EQ(proxies->findProxyForURL(L"http://b\u00fccher.example/\xd800",
                                     SystemProxies::kManualConfigUrl),
            L"h.example:1");
}

TEST(SystemProxies, GoesDirectAndSaysWhyWhenAScriptFails) {
  std::vector<std::string> told;
  // The test relies on the fetch from this loopback address failing; a server that answered there
  // with a script would change the outcome.
  auto proxies = fromEnvironment({{"auto_proxy", "http://127.0.0.1:9/none.pac"}}, &told);
  EXPECT_EQ(describe(proxies->proxiesFor("http://a.example/")), "DIRECT");
  EXPECT_EQ(proxies->findProxyForURL(L"http://a.example/", L"http://127.0.0.1:9/none.pac"), L"");
  EXPECT_FALSE(told.empty());
  // Always-direct hosts never reach the script.
  told.clear();
  EXPECT_EQ(describe(proxies->proxiesFor("http://localhost/")), "DIRECT");
  EXPECT_TRUE(told.empty());
}

TEST(SystemProxies, TypesAScriptsAnswerAndKeepsAlwaysDirectHostsFromIt) {
  // Declared before the proxies, so it is destroyed after them: the script file has to exist when
  // a lookup first fetches it.
  testing::TempDir dir;
  dir.write("proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  if (host == 'socks.example') return 'SOCKS s:2; SOCKS5 t:3';\n"
            "  return 'PROXY a.example:1; SOCKS s:2; SOCKS5 [2001:db8::3]:3; HTTPS b.example:4; "
            "DIRECT';\n"
            "}\n");
  const std::string url = "file://" + dir.path() + "/proxy.pac";
  std::vector<std::string> told;
  auto proxies = fromEnvironment({{"auto_proxy", url}}, &told);
  EXPECT_EQ(describe(proxies->proxiesFor("http://www.example.com/")),
            "PROXY a.example:1; SOCKS4 s:2; SOCKS5 [2001:db8::3]:3; HTTPS b.example:4; DIRECT");
  const std::wstring configUrl = proxies->getAutoConfigURL();
  // Only the PROXY and HTTPS entries survive in this form, joined by a space. The two SOCKS
  // entries and DIRECT are left out, so an answer made of SOCKS entries alone becomes an empty
  // string.
  EXPECT_EQ(proxies->findProxyForURL(L"http://www.example.com/", configUrl),
            L"a.example:1 b.example:4");
  EXPECT_EQ(proxies->findProxyForURL(L"http://socks.example/", configUrl), L"");
  // The script would answer this host with its long PROXY list, so a plain DIRECT shows that the
  // script had no say. The link-local address after it is held back in the same way.
  EXPECT_EQ(describe(proxies->proxiesFor("http://localhost:8080/")), "DIRECT");
  EXPECT_EQ(describe(proxies->proxiesFor("http://[fe80::1]/")), "DIRECT");
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(told.empty()) << told.front();
}

TEST(SystemProxies, NamesItsSources) {
  EXPECT_STREQ(name(Source::None), "none");
  EXPECT_STREQ(name(Source::Environment), "environment");
  EXPECT_STREQ(name(Source::Gnome), "gnome");
  EXPECT_STREQ(name(Source::Kde), "kde");
}

// Several providers, one per thread, over one shared SystemProxies. Under ThreadSanitizer a
// data race in the shared settings fails the test.
TEST(SystemProxies, SharedSettingsBearConcurrentProviders) {
  auto shared = fromEnvironment({{"http_proxy", "h.example:1"},
                                 {"https_proxy", "s.example:2"},
                                 {"all_proxy", "socks5://f.example:3"},
                                 {"no_proxy", "skip.example,10.0.0.0/8"}});
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"http://a.example/", L"[h.example 1 ]"}, {L"https://a.example/", L"[s.example 2 ]"},
      {L"ftp://a.example/", L"[ 0 ]"},           {L"http://www.skip.example/", L"[ 0 ]"},
      {L"http://10.0.0.1/", L"[ 0 ]"},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The threads only count; the one assertion runs after the joins, when nobody writes any more.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      webproxy::ProxyProvider provider(shared, {});
      for (int round = 0; round < kRounds; ++round) {
        // Adding t shifts the starting row, so that threads tend to ask different questions at the
        // same time: of the five rows, thread 0 starts at row 0, thread 3 at row 3 and thread 5 at
        // row 0 again.
        const auto& [url, expected] = cases[static_cast<std::size_t>(round + t) % std::size(cases)];
        // A new URL text every round, so that each lookup reaches the settings.
        std::wstring unique = std::wstring(url) + L"?" + std::to_wstring(round);
        if (records(provider, unique) != expected) {
          ++mismatches;
        }
        // Mixes typed lookups with the provider's on the same object, so both paths run against
        // each other.
        if (shared->proxiesFor("https://a.example/").front().host != "s.example") {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

// The same with a script: its fetch on first use and its evaluations come from several threads.
TEST(SystemProxies, SharedScriptSettingsBearConcurrentProviders) {
  testing::TempDir dir;
  dir.write("proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  return host.slice(-13) == '.skip.example' ? 'DIRECT' : 'PROXY h.example:1';\n"
            "}\n");
  auto shared = fromEnvironment({{"auto_proxy", "file://" + dir.path() + "/proxy.pac"}});
  const std::wstring configUrl = shared->getAutoConfigURL();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      webproxy::ProxyProvider provider(shared, {});
      for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads are out of step: in round 0 thread 0 asks for the skipped host and
        // thread 1 for the proxied one.
        bool skip = (round + t) % 2 == 0;
        std::wstring url = std::wstring(skip ? L"http://www.skip.example/" : L"http://a.example/") +
                           std::to_wstring(round);
        if (records(provider, url) != (skip ? L"[ 0 ]" : L"[h.example 1 ]")) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  // With a start position of 0, rfind can match only at the front, so this is a prefix test.
  EXPECT_EQ(configUrl.rfind(L"file://", 0), 0u);
}

}  // namespace
}  // namespace webproxy::system
