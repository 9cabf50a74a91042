// SPDX-License-Identifier: MIT
// KDE's kioslaverc as KDE writes it, read from a temporary configuration home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/describe.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"
#include "webproxy/system/system.h"

namespace webproxy::system {
namespace {

using testing::describe;
using testing::TempDir;
using Environment = std::map<std::string, std::string>;

// As KDE's proxy settings module writes the file for manual proxies.
constexpr const char* kManual = R"([Proxy Settings]
AuthMode=0
NoProxyFor=printer,.corp.example 10.0.0.0/8
Proxy Config Script=
ProxyType=1
ReversedException=false
ftpProxy=
httpProxy=http://proxy.example 8080
httpsProxy=secure.example:3129
socksProxy=
)";

class Kde : public ::testing::Test {
 protected:
  std::shared_ptr<SystemProxies> read(const std::string& kioslaverc, Environment extra = {}) {
    if (!kioslaverc.empty()) {
      home.write("kioslaverc", kioslaverc);
    }
    Environment environment{{"XDG_CURRENT_DESKTOP", "KDE"},
                            {"XDG_CONFIG_HOME", home.path()},
                            {"http_proxy", "environment.example:1"}};
    environment.insert(extra.begin(), extra.end());
    Options options;
    options.environment = environment;
    options.diagnostics = [this](const Diagnostic& diagnostic) {
      told.push_back(diagnostic.message);
    };
    return SystemProxies::create(options);
  }

  TempDir home;
  std::vector<std::string> told;
};

TEST_F(Kde, ReadsManualProxiesAndTheirExceptions) {
  auto proxies = read(kManual);
  EXPECT_EQ(proxies->source(), Source::Kde);
  EXPECT_EQ(proxies->getAutoConfigURL(), SystemProxies::kManualConfigUrl);
  const std::pair<const char*, const char*> cases[] = {
      {"http://a.example/", "PROXY proxy.example:8080"},
      {"https://a.example/", "PROXY secure.example:3129"},
      {"wss://a.example/", "PROXY secure.example:3129"},  // ws and wss: https before http
      {"ftp://a.example/", "DIRECT"},
      {"http://laserprinter/", "DIRECT"},  // a suffix match, as KDE itself makes it
      {"http://x.corp.example/", "DIRECT"},
      {"http://corp.example/", "PROXY proxy.example:8080"},
      {"http://10.1.2.3/", "DIRECT"},
      {"http://localhost/", "DIRECT"},
  };
  for (const auto& [url, answer] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(describe(proxies->proxiesFor(url)), answer);
  }
}

TEST_F(Kde, ReversedExceptionsListTheHostsThatUseTheProxy) {
  for (const char* reversed : {"true", "1"}) {
    SCOPED_TRACE(reversed);
    auto proxies = read(std::string("[Proxy Settings]\nProxyType=1\nhttpProxy=proxy.example:80\n"
                                    "NoProxyFor=intranet.example,localhost\nReversedException=") +
                        reversed + "\n");
    EXPECT_EQ(describe(proxies->proxiesFor("http://www.intranet.example/")),
              "PROXY proxy.example:80");
    EXPECT_EQ(describe(proxies->proxiesFor("http://elsewhere.example/")), "DIRECT");
    EXPECT_EQ(describe(proxies->proxiesFor("http://localhost/")), "DIRECT");  // always direct
  }
}

TEST_F(Kde, ServesEverySchemeFromALoneSocksProxy) {
  auto proxies = read("[Proxy Settings]\nProxyType=1\nsocksProxy=socks://socks.example 1080\n");
  for (const char* url : {"http://a/", "https://a/", "ftp://a/", "wss://a/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(describe(proxies->proxiesFor(url)), "SOCKS5 socks.example:1080");
  }
  proxies = read(
      "[Proxy Settings]\nProxyType=1\nhttpProxy=h.example:1\nsocksProxy=socks4://s.example:2\n");
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY h.example:1");
  EXPECT_EQ(describe(proxies->proxiesFor("https://a/")), "SOCKS4 s.example:2");
  EXPECT_EQ(describe(proxies->proxiesFor("ws://a/")), "SOCKS4 s.example:2");
}

TEST_F(Kde, ReadsScriptAndAutoDetection) {
  auto proxies =
      read("[Proxy Settings]\nProxyType=2\nProxy Config Script=http://cfg.example/p.pac\n");
  EXPECT_EQ(proxies->getAutoConfigURL(), L"http://cfg.example/p.pac");
  EXPECT_EQ(proxies->getAutoDetectURL(), L"");
  proxies = read("[Proxy Settings]\nProxyType=2\nProxy Config Script=/etc/proxy.pac\n");
  EXPECT_EQ(proxies->getAutoConfigURL(), L"file:///etc/proxy.pac");
  for (const char* text : {"[Proxy Settings]\nProxyType=3\n",
                           "[Proxy Settings]\nProxyType=2\nProxy Config Script=\n"}) {
    proxies = read(text);
    EXPECT_EQ(proxies->getAutoConfigURL(), L"");
    EXPECT_EQ(proxies->getAutoDetectURL(), SystemProxies::kAutoDetectUrl);
  }
}

TEST_F(Kde, TakesProxiesFromNamedVariablesForProxyType4) {
  auto proxies = read(
      "[Proxy Settings]\nProxyType=4\nhttpProxy=MY_HTTP\nhttpsProxy=UNSET_VARIABLE\n"
      "NoProxyFor=my_no_proxy\n",
      {{"MY_HTTP", "http://from-env.example:3128"}, {"MY_NO_PROXY", "skip.example"}});
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY from-env.example:3128");
  EXPECT_EQ(describe(proxies->proxiesFor("https://a/")), "DIRECT");
  EXPECT_EQ(describe(proxies->proxiesFor("http://www.skip.example/")), "DIRECT");
}

TEST_F(Kde, NoProxyMeansDirectWhateverTheEnvironmentSays) {
  for (const char* type : {"0", "7", "nonsense"}) {
    auto proxies =
        read(std::string("[Proxy Settings]\nProxyType=") + type + "\nhttpProxy=h.example:1\n");
    EXPECT_EQ(proxies->source(), Source::Kde);
    EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "DIRECT");
  }
}

TEST_F(Kde, FallsBackToTheEnvironmentWhenUnreadable) {
  const char* unreadable[] = {
      "",                                                             // no kioslaverc at all
      "[General]\nProxyType=1\nhttpProxy=h.example:1\n",              // no [Proxy Settings]
      "[Proxy Settings]\nhttpProxy=h.example:1\n",                    // no ProxyType
      "[Proxy Settings]\nProxyType=1\nhttpProxy=\nsocksProxy=//:\n",  // manual without a proxy
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    auto proxies = read(text);
    EXPECT_EQ(proxies->source(), Source::Environment);
    EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY environment.example:1");
  }
  EXPECT_FALSE(told.empty());
}

TEST_F(Kde, ReadsKeysWithFlagsAndOtherGroups) {
  auto proxies = read(
      "# comment\n[General]\nProxyType=0\n\n[Proxy Settings][$i]\n ProxyType = 1 \n"
      "httpProxy[$e]=http://user:secret@flagged.example 81\n[Other]\nhttpProxy=wrong:1\n");
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY user:secret@flagged.example:81");
}

TEST_F(Kde, FindsKioslavercUnderHomeWithoutXdgConfigHome) {
  std::filesystem::create_directories(home.path() + "/.config");
  home.write(".config/kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=home.example:2\n");
  Options options;
  options.environment = Environment{{"KDE_FULL_SESSION", "true"}, {"HOME", home.path()}};
  EXPECT_EQ(describe(SystemProxies::create(options)->proxiesFor("http://a/")),
            "PROXY home.example:2");
}

// The file as KDE's own configuration library writes it (kwriteconfig5, with its escapes).
class KdeWrittenByKConfig : public Kde {
 protected:
  void SetUp() override {
    if (std::string(KWRITECONFIG_TOOL).empty()) {
      if (testing::toolsRequired()) {
        FAIL() << "kwriteconfig5 not found (Debian package libkf5config-bin)";
      }
      GTEST_SKIP() << "kwriteconfig5 not found (Debian package libkf5config-bin)";
    }
  }
  void write(const std::string& key, const std::string& value, const char* type = nullptr) {
    std::vector<std::string> command{
        KWRITECONFIG_TOOL, "--file", home.path() + "/kioslaverc", "--group", "Proxy Settings",
        "--key",           key};
    if (type != nullptr) {
      command.insert(command.end(), {"--type", type});
    }
    command.push_back(value);
    ASSERT_EQ(testing::runTool(command, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}}),
              0)
        << key << "=" << value;
  }
};

TEST_F(KdeWrittenByKConfig, ReadsManualProxiesAndReversedExceptions) {
  write("ProxyType", "1");
  write("httpProxy", "http://proxy.example 8080");
  write("httpsProxy", "secure.example:3129");
  write("socksProxy", "socks://socks.example 1080");
  write("NoProxyFor", "printer,.corp.example");
  write("ReversedException", "false", "bool");
  auto proxies = read("");
  EXPECT_EQ(proxies->source(), Source::Kde);
  EXPECT_EQ(describe(proxies->proxiesFor("http://a.example/")), "PROXY proxy.example:8080");
  EXPECT_EQ(describe(proxies->proxiesFor("https://a.example/")), "PROXY secure.example:3129");
  EXPECT_EQ(describe(proxies->proxiesFor("ftp://a.example/")), "SOCKS5 socks.example:1080");
  EXPECT_EQ(describe(proxies->proxiesFor("http://laserprinter/")), "DIRECT");
  EXPECT_EQ(describe(proxies->proxiesFor("http://x.corp.example/")), "DIRECT");

  write("ReversedException", "true", "bool");
  proxies = read("");
  EXPECT_EQ(describe(proxies->proxiesFor("http://laserprinter/")), "PROXY proxy.example:8080");
  EXPECT_EQ(describe(proxies->proxiesFor("http://a.example/")), "DIRECT");
}

TEST_F(KdeWrittenByKConfig, UndoesKConfigsEscapes) {
  write("ProxyType", "2");
  write("Proxy Config Script", " http://cfg.example/a\\b.pac ");  // written "\shttp://...\\..."
  EXPECT_EQ(read("")->getAutoConfigURL(), L"http://cfg.example/a\\b.pac");
}

TEST_F(KdeWrittenByKConfig, ReadsAutoDetectionAndProxiesFromTheEnvironment) {
  write("ProxyType", "3");
  EXPECT_EQ(read("")->getAutoDetectURL(), SystemProxies::kAutoDetectUrl);
  write("ProxyType", "4");
  write("httpProxy", "MY_HTTP");
  write("NoProxyFor", "MY_NO_PROXY");
  auto proxies =
      read("", {{"MY_HTTP", "http://from-env.example:3128"}, {"MY_NO_PROXY", "skip.example"}});
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY from-env.example:3128");
  EXPECT_EQ(describe(proxies->proxiesFor("http://www.skip.example/")), "DIRECT");
}

}  // namespace
}  // namespace webproxy::system
