// SPDX-License-Identifier: MIT
// KDE's kioslaverc as KDE writes it, read from a temporary configuration home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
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
  std::shared_ptr<SystemProxies> read(const std::string& kioslaverc,
                                      const Environment& extra = {}) {
    if (!kioslaverc.empty()) {
      home.write("kioslaverc", kioslaverc);
    }
    Environment environment{{"XDG_CURRENT_DESKTOP", "KDE"},
                            {"XDG_CONFIG_HOME", home.path()},
                            {"XDG_CONFIG_DIRS", system.path()},
                            {"http_proxy", "environment.example:1"}};
    for (const auto& [name, value] : extra) environment.insert_or_assign(name, value);
    Options options;
    options.environment = environment;
    options.diagnostics = [this](const Diagnostic& diagnostic) {
      told.push_back(diagnostic.message);
    };
    return SystemProxies::create(options);
  }

  TempDir home;
  TempDir system;  // XDG_CONFIG_DIRS, so that the machine's /etc/xdg stays out of the tests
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
  // Into `file`: a path, or a name that KConfig finds in the user's configuration directory.
  void write(const std::string& key, const std::string& value, const char* type = nullptr,
             const std::string& file = "") {
    std::vector<std::string> command{KWRITECONFIG_TOOL,
                                     "--file",
                                     file.empty() ? home.path() + "/kioslaverc" : file,
                                     "--group",
                                     "Proxy Settings",
                                     "--key",
                                     key};
    if (type != nullptr) {
      command.insert(command.end(), {"--type", type});
    }
    command.push_back(value);
    ASSERT_EQ(testing::runTool(command, {{"HOME", home.path()},
                                         {"XDG_CONFIG_HOME", home.path()},
                                         {"XDG_CONFIG_DIRS", system.path()}}),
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

// A system-wide file and the user's, both written by KConfig: kwriteconfig5 given the bare name
// writes the user's file, and the user's keys win over the system's.
TEST_F(KdeWrittenByKConfig, ReadsTheSystemsFileUnderTheUsersKeys) {
  const std::string systemFile = system.path() + "/kioslaverc";
  write("ProxyType", "1", nullptr, systemFile);
  write("httpProxy", "http://fleet.example 8080", nullptr, systemFile);
  write("httpsProxy", "fleet.example:3129", nullptr, systemFile);
  auto proxies = read("");
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY fleet.example:8080");
  write("httpProxy", "user.example:3128", nullptr, "kioslaverc");
  ASSERT_TRUE(std::filesystem::exists(home.path() + "/kioslaverc"));
  proxies = read("");
  EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), "PROXY user.example:3128");
  EXPECT_EQ(describe(proxies->proxiesFor("https://a/")), "PROXY fleet.example:3129");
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

// What `command` writes to its standard output (its last newline dropped), run with exactly
// `variables` as its environment; "(failed)" when it does not exit 0.
std::string output(const std::vector<std::string>& command, const testing::Variables& variables) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "(failed)";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const pid_t pid = testing::spawnTool(command, variables, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; pid > 0 && (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "(failed)";
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// kioslaverc cascaded as KDE cascades it: the user's file over those of XDG_CONFIG_DIRS (the
// first listed over the later ones), with [$i] immutability. KDE's own reader of the cascade,
// kreadconfig5, reads every case too and must agree.
TEST_F(Kde, CascadesTheUsersFileOverTheSystems) {
  struct Case {
    const char* name;
    const char* user;    // nullptr: no file
    const char* first;   // the first directory of XDG_CONFIG_DIRS
    const char* second;  // the second
    bool swapped;        // XDG_CONFIG_DIRS lists the second directory first
    const char* http;    // the httpProxy in effect ("" for none)
    const char* https;   // the httpsProxy in effect
  };
  const Case cases[] = {
      {"a system-wide file alone", nullptr,
       "[Proxy Settings]\nProxyType=1\nhttpProxy=fleet.example:1\n", nullptr, false,
       "fleet.example:1", ""},
      {"the user's keys over the system's, the others from the system",
       "[Proxy Settings]\nhttpProxy=user.example:3\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=fleet.example:1\nhttpsProxy=fleet.example:2\n",
       nullptr, false, "user.example:3", "fleet.example:2"},
      {"an immutable group keeps the user's entries out",
       "[Proxy Settings]\nProxyType=0\nhttpProxy=user.example:3\nhttpsProxy=user.example:4\n",
       "[Proxy Settings][$i]\nProxyType=1\nhttpProxy=fleet.example:1\n", nullptr, false,
       "fleet.example:1", ""},
      {"an immutable key keeps its value, the others give way",
       "[Proxy Settings]\nhttpProxy=user.example:3\nhttpsProxy=user.example:4\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy[$i]=fleet.example:1\nhttpsProxy=fleet.example:2\n",
       nullptr, false, "fleet.example:1", "user.example:4"},
      {"an immutable file", "[Proxy Settings]\nhttpProxy=user.example:3\n",
       "[$i]\n[Proxy Settings]\nProxyType=1\nhttpProxy=fleet.example:1\n", nullptr, false,
       "fleet.example:1", ""},
      {"the first of XDG_CONFIG_DIRS over the second", nullptr,
       "[Proxy Settings]\nhttpProxy=first.example:1\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=second.example:2\nhttpsProxy=second.example:3\n",
       false, "first.example:1", "second.example:3"},
      {"listed the other way round", nullptr, "[Proxy Settings]\nhttpProxy=first.example:1\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=second.example:2\nhttpsProxy=second.example:3\n",
       true, "second.example:2", "second.example:3"},
      {"an immutable group of a lower system file over a higher one",
       "[Proxy Settings]\nhttpProxy=user.example:3\n",
       "[Proxy Settings]\nhttpProxy=first.example:1\nhttpsProxy=first.example:2\n",
       "[Proxy Settings][$i]\nProxyType=1\nhttpProxy=second.example:2\n", false, "second.example:2",
       ""},
      {"a subgroup is another group", "[Proxy Settings][Sub]\nhttpProxy=user.example:3\n",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=fleet.example:1\n", nullptr, false,
       "fleet.example:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir first, second;
    if (c.first != nullptr) first.write("kioslaverc", c.first);
    if (c.second != nullptr) second.write("kioslaverc", c.second);
    std::filesystem::remove(home.path() + "/kioslaverc");
    if (c.user != nullptr) home.write("kioslaverc", c.user);
    const std::string dirs =
        c.swapped ? second.path() + ":" + first.path() : first.path() + ":" + second.path();
    auto proxies = read("", {{"XDG_CONFIG_DIRS", dirs}});
    EXPECT_EQ(proxies->source(), Source::Kde);
    auto answer = [](const char* proxy) {
      return *proxy == '\0' ? std::string("DIRECT") : std::string("PROXY ") + proxy;
    };
    EXPECT_EQ(describe(proxies->proxiesFor("http://a/")), answer(c.http));
    EXPECT_EQ(describe(proxies->proxiesFor("https://a/")), answer(c.https));
    if (std::string(KREADCONFIG_TOOL).empty()) {
      if (testing::toolsRequired()) {
        FAIL() << "kreadconfig5 not found (Debian package libkf5config-bin)";
      }
      continue;  // this reader's side checked all the same
    }
    const testing::Variables variables{
        {"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"XDG_CONFIG_DIRS", dirs}};
    for (const auto& [key, expected] : {std::pair{"httpProxy", c.http}, {"httpsProxy", c.https}}) {
      EXPECT_EQ(output({KREADCONFIG_TOOL, "--file", "kioslaverc", "--group", "Proxy Settings",
                        "--key", key},
                       variables),
                expected)
          << "kreadconfig5 --key " << key;
    }
  }
}

}  // namespace
}  // namespace webproxy::system
