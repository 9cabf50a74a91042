// SPDX-License-Identifier: MIT
// A SystemProxies that follows its settings by itself: kioslaverc rewritten by KConfig and by
// rename, a directory made later, a file: script changed, subscriptions, the provider's cache,
// failure kinds, resources over many changes, and fork.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/describe.h"
#include "config/local_http_server.h"
#include "config/memory_in_use.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"
#include "pac/processes.h"
#include "webproxy/system/system_proxies.h"

// Under ThreadSanitizer: the fork test's child starts threads of its own, as a host's child
// would; the sanitizer refuses that after a fork of a threaded process unless told otherwise.
extern "C" const char* __tsan_default_options();   // NOLINT
extern "C" const char* __tsan_default_options() {  // NOLINT
  return "die_after_fork=0";
}

namespace webproxy::system {
namespace {

using testing::describe;
using testing::kilobytesInUse;
using testing::TempDir;
using Environment = std::map<std::string, std::string>;

// Polls `condition` until it holds or 10 s pass: the changes are asynchronous, and how fast
// they take effect is measured by the benchmarks, not here.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string manual(const std::string& proxy) {
  return "[Proxy Settings]\nProxyType=1\nhttpProxy=" + proxy + "\n";
}

// Writes `text` beside `path` and renames it over, as KConfig and editors do.
void replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << path;
}

void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::size_t entriesOf(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

class Live : public ::testing::Test {
 protected:
  // A KDE session whose user configuration is `config` (made when missing unless told not to).
  std::shared_ptr<SystemProxies> kde(const std::string& config, Options options = {}) {
    options.environment = Environment{{"XDG_CURRENT_DESKTOP", "KDE"},
                                      {"XDG_CONFIG_HOME", config},
                                      {"XDG_CONFIG_DIRS", system.path()},
                                      {"http_proxy", "environment.example:1"}};
    return SystemProxies::create(std::move(options));
  }
  std::string answer(const std::shared_ptr<SystemProxies>& proxies,
                     const char* url = "http://a.example/") {
    return describe(proxies->proxiesFor(url));
  }

  TempDir home;
  TempDir system;
};

TEST_F(Live, FollowsKioslavercReplacedByRenameAndByKConfig) {
  replaceFile(home.path() + "/kioslaverc", manual("first.example:1"));
  std::atomic<int> unreadable{0};
  Options options;
  options.diagnostics = [&](const Diagnostic& diagnostic) {
    if (diagnostic.kind == FailureKind::SettingsUnreadable) ++unreadable;
  };
  auto proxies = kde(home.path(), options);
  ASSERT_EQ(answer(proxies), "PROXY first.example:1");

  replaceFile(home.path() + "/kioslaverc", manual("second.example:2"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY second.example:2"; }))
      << answer(proxies);

  if (std::string(KWRITECONFIG_TOOL).empty()) {
    if (testing::toolsRequired()) FAIL() << "kwriteconfig5 not found (libkf5config-bin)";
    GTEST_SKIP() << "kwriteconfig5 not found (libkf5config-bin)";
  }
  ASSERT_EQ(testing::runTool({KWRITECONFIG_TOOL, "--file", home.path() + "/kioslaverc", "--group",
                              "Proxy Settings", "--key", "httpProxy", "third.example:3"},
                             {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}}),
            0);
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY third.example:3"; }))
      << answer(proxies);
  // Removing the file leaves KDE with no settings: the environment answers, and says why.
  std::filesystem::remove(home.path() + "/kioslaverc");
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY environment.example:1"; }));
  EXPECT_EQ(proxies->lookup("http://a.example/").failure, FailureKind::SettingsUnreadable);
  EXPECT_EQ(unreadable.load(), 1);
}

TEST_F(Live, FollowsTheSystemKioslavercUnderTheUsersOwn) {
  replaceFile(system.path() + "/kioslaverc", manual("system.example:1"));
  auto proxies = kde(home.path());
  ASSERT_EQ(answer(proxies), "PROXY system.example:1");
  replaceFile(system.path() + "/kioslaverc", manual("system.example:2"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY system.example:2"; }))
      << answer(proxies);
  // The user's file comes later and wins; the system's changes under it no longer show.
  replaceFile(home.path() + "/kioslaverc", manual("user.example:3"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY user.example:3"; }))
      << answer(proxies);
}

TEST_F(Live, WatchesAConfigurationDirectoryMadeAfterTheSource) {
  const std::string config = home.path() + "/later/config";
  auto proxies = kde(config);
  ASSERT_EQ(answer(proxies), "PROXY environment.example:1");
  std::filesystem::create_directories(config);
  replaceFile(config + "/kioslaverc", manual("made.example:4"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY made.example:4"; }))
      << answer(proxies);
  // Removed with its directory and made again: watched again through the parent.
  std::filesystem::remove_all(home.path() + "/later");
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY environment.example:1"; }));
  std::filesystem::create_directories(config);
  replaceFile(config + "/kioslaverc", manual("again.example:5"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY again.example:5"; }))
      << answer(proxies);
}

TEST_F(Live, FollowsAFileScriptRewrittenInPlaceAndByRename) {
  const std::string script = home.path() + "/proxy.pac";
  writeInPlace(script, "function FindProxyForURL(u, h) { return 'PROXY one.example:1'; }");
  Options options;
  options.environment = Environment{{"auto_proxy", "file://" + script}};
  auto proxies = SystemProxies::create(options);
  ASSERT_EQ(answer(proxies), "PROXY one.example:1");

  writeInPlace(script, "function FindProxyForURL(u, h) { return 'PROXY two.example:2'; }");
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY two.example:2"; }))
      << answer(proxies);
  replaceFile(script, "function FindProxyForURL(u, h) { return 'SOCKS5 three.example:3'; }");
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "SOCKS5 three.example:3"; }))
      << answer(proxies);
  // A script that no longer loads is a failure the host can tell.
  replaceFile(script, "function FindProxyForURL(u, h) {");
  EXPECT_TRUE(eventually(
      [&] { return proxies->lookup("http://a.example/").failure == FailureKind::LoadFailed; }));
  EXPECT_EQ(answer(proxies), "DIRECT");
}

TEST_F(Live, SubscribersHearOfChangesAndProvidersForgetOldAnswers) {
  replaceFile(home.path() + "/kioslaverc", manual("old.example:1"));
  auto proxies = kde(home.path());
  SystemProxyProvider provider(proxies);
  const auto host = [&] {
    return provider.getProxyListForUrl(L"http://a.example/").front().getHost();
  };
  ASSERT_EQ(host(), L"old.example");

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  Subscription subscription = proxies->subscribe([&] {
    const std::string now = answer(proxies);  // the change is in effect when told
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(now);
    changed.notify_all();
  });
  ASSERT_TRUE(subscription.active());
  replaceFile(home.path() + "/kioslaverc", manual("new.example:2"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), "PROXY new.example:2");
  }
  EXPECT_EQ(host(), L"new.example");  // the provider's cached answer is gone

  // refresh() tells on the calling thread, before it returns.
  const std::size_t before = seen.size();
  proxies->refresh();
  EXPECT_EQ(seen.size(), before + 1);
  subscription.reset();
  EXPECT_FALSE(subscription.active());
  proxies->refresh();
  EXPECT_EQ(seen.size(), before + 1);
}

TEST_F(Live, ASubscriptionEndsFromItsOwnCallbackOrWaitsForARunningOne) {
  auto proxies = kde(home.path());
  // Ended from inside: no deadlock, and no second call.
  int calls = 0;
  Subscription self;
  self = proxies->subscribe([&] {
    ++calls;
    self.reset();
  });
  proxies->refresh();
  proxies->refresh();
  EXPECT_EQ(calls, 1);

  // Ended from another thread while a call runs: reset() returns only after it has finished.
  std::atomic<bool> inside{false}, finished{false};
  Subscription slow = proxies->subscribe([&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread refresher([&] { proxies->refresh(); });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  slow.reset();
  EXPECT_TRUE(finished.load());
  refresher.join();

  // A subscription may outlive its source, and a moved-from one is inert.
  Subscription kept = proxies->subscribe([] {});
  Subscription moved = std::move(kept);
  EXPECT_FALSE(kept.active());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(moved.active());
  proxies.reset();
  moved.reset();
}

TEST_F(Live, RunsTheScriptsScheduleOnItsOwnThread) {
  testing::LocalHttpServer server;
  Options options;
  options.environment = Environment{{"auto_proxy", server.url("/proxy.pac")}};
  options.schedule.retries = {std::chrono::milliseconds(200)};
  options.schedule.retryAfterwards = std::chrono::milliseconds(200);
  options.schedule.refetch = std::chrono::milliseconds(300);
  auto proxies = SystemProxies::create(options);
  std::atomic<int> told{0};
  Subscription subscription = proxies->subscribe([&] { ++told; });
  ASSERT_EQ(proxies->lookup("http://a.example/").failure, FailureKind::FetchFailed);

  // Served now: a retry finds it with no lookup's help, and subscribers hear of it.
  server.serve("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY one.example:1'; }");
  EXPECT_TRUE(eventually([&] { return told.load() > 0; }));
  EXPECT_EQ(answer(proxies), "PROXY one.example:1");
  // A refetch that finds a new text puts it in effect.
  server.serve("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY two.example:2'; }");
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY two.example:2"; }))
      << answer(proxies);
}

TEST_F(Live, LookupsOnManyThreadsSeeWholeSnapshotsWhileTheyChange) {
  replaceFile(home.path() + "/kioslaverc", manual("a.example:1"));
  auto proxies = kde(home.path());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      SystemProxyProvider provider(proxies);
      while (!stop.load()) {
        const std::string typed = answer(proxies);
        const std::wstring host =
            provider.getProxyListForUrl(L"http://a.example/").front().getHost();
        if ((typed != "PROXY a.example:1" && typed != "PROXY b.example:2") ||
            (host != L"a.example" && host != L"b.example")) {
          ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    replaceFile(home.path() + "/kioslaverc", manual(i % 2 == 0 ? "b.example:2" : "a.example:1"));
    proxies->refresh();
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(Live, KeepsItsScriptAcrossAReadingThatLeavesItsUrl) {
  testing::LocalHttpServer server;
  server.serve("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY s.example:1'; }");
  const std::string settings =
      "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + server.url("/proxy.pac") + "\n";
  replaceFile(home.path() + "/kioslaverc", settings);
  auto proxies = kde(home.path());
  ASSERT_EQ(answer(proxies), "PROXY s.example:1");
  ASSERT_EQ(server.hits("/proxy.pac"), 1);
  // Another key changes: a new reading, the same script, not fetched again.
  const std::uint64_t before = proxies->generation();
  replaceFile(home.path() + "/kioslaverc", settings + "NoProxyFor=elsewhere.example\n");
  ASSERT_TRUE(eventually([&] { return proxies->generation() > before; }));
  EXPECT_EQ(answer(proxies), "PROXY s.example:1");
  EXPECT_EQ(server.hits("/proxy.pac"), 1);
  // refresh() does fetch it again.
  proxies->refresh();
  EXPECT_EQ(server.hits("/proxy.pac"), 2);
}

TEST_F(Live, FailClosedAnswersWithNoProxyWhenTheScriptFails) {
  const std::string script = home.path() + "/broken.pac";
  writeInPlace(script, "this is not a script");
  Options options;
  options.environment = Environment{{"auto_proxy", "file://" + script}};
  options.failClosed = true;
  std::mutex mutex;
  std::vector<Diagnostic> told;
  options.diagnostics = [&](const Diagnostic& diagnostic) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(diagnostic);
  };
  auto proxies = SystemProxies::create(options);
  const Answer closed = proxies->lookup("http://a.example/");
  EXPECT_TRUE(closed.proxies.empty());
  EXPECT_EQ(closed.failure, FailureKind::LoadFailed);
  EXPECT_EQ(closed.scriptUrl, "file://" + script);
  EXPECT_TRUE(proxies->proxiesFor("http://a.example/").empty());
  // Always-direct hosts never reach the script, failed or not.
  EXPECT_EQ(describe(proxies->proxiesFor("http://localhost/")), "DIRECT");
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front().scriptUrl, "file://" + script);
}

TEST_F(Live, SaysWhenTheDesktopSettingsCouldNotBeRead) {
  std::vector<Diagnostic> told;
  Options options;
  options.diagnostics = [&](const Diagnostic& diagnostic) { told.push_back(diagnostic); };
  auto proxies = kde(home.path(), options);  // no kioslaverc at all
  const Answer answer = proxies->lookup("http://a.example/");
  EXPECT_EQ(answer.failure, FailureKind::SettingsUnreadable);
  EXPECT_TRUE(answer.fallback());
  EXPECT_EQ(describe(answer.proxies), "PROXY environment.example:1");
  bool reported = false;
  for (const Diagnostic& diagnostic : told) {
    reported = reported || diagnostic.kind == FailureKind::SettingsUnreadable;
  }
  EXPECT_TRUE(reported);
  // The environment alone is no failure.
  Options plain;
  plain.environment = Environment{{"http_proxy", "h.example:1"}};
  EXPECT_EQ(SystemProxies::create(plain)->lookup("http://a.example/").failure, FailureKind::None);
}

TEST_F(Live, StaysFlatThroughManyChangesAndStopsItsThreadWhenDestroyed) {
  const std::string script = home.path() + "/proxy.pac";
  writeInPlace(script, "function FindProxyForURL(u, h) { return 'PROXY s.example:1'; }");
  replaceFile(home.path() + "/kioslaverc",
              "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + script + "\n");
  // One source made and destroyed first: what a process keeps for its life once a script has
  // run (the PAC engine's spare helper, a sanitizer's own thread) is there before the counts.
  ASSERT_EQ(answer(kde(home.path())), "PROXY s.example:1");
  // The spare helper starts in the background after a script's first load.
  ASSERT_TRUE(eventually([] { return webproxy::pac::testing::spareChildren().size() == 1; }));
  const std::size_t fdsBefore = entriesOf("/proc/self/fd");
  const std::size_t threadsBefore = entriesOf("/proc/self/task");
  {
    auto proxies = kde(home.path());
    SystemProxyProvider provider(proxies);
    Subscription subscription = proxies->subscribe([] {});
    const auto round = [&](int i) {
      if (i % 10 != 9) {
        replaceFile(home.path() + "/kioslaverc", manual("m" + std::to_string(i) + ".example:1"));
      } else {
        replaceFile(home.path() + "/kioslaverc",
                    "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + script + "\n");
      }
      proxies->refresh();
      ASSERT_FALSE(provider.getProxyListForUrl(L"http://a.example/").empty());
      ASSERT_FALSE(proxies->proxiesFor("http://a.example/").empty());
    };
    // Warm: allocator pools, the engine's helper and its threads.
    for (int i = 0; i < 300; ++i) round(i);
    for (int i = 0; i < 10; ++i) proxies->networkChanged();
    const long rssBefore = kilobytesInUse();
    const std::size_t threadsLive = entriesOf("/proc/self/task");
    const std::size_t fdsLive = entriesOf("/proc/self/fd");
    for (int i = 0; i < 1000; ++i) round(i);
    for (int i = 0; i < 100; ++i) {
      proxies->networkChanged();
      ASSERT_EQ(answer(proxies), "PROXY s.example:1");
    }
    const long grown = kilobytesInUse() - rssBefore;
    RecordProperty("rss_growth_kb", static_cast<int>(grown));
    EXPECT_LE(grown, 2048);
    EXPECT_LE(entriesOf("/proc/self/task"), threadsLive);
    EXPECT_LE(entriesOf("/proc/self/fd"), fdsLive);
  }
  // Destroyed: the thread, its watches and the script's helper are gone.
  EXPECT_TRUE(eventually([&] { return entriesOf("/proc/self/task") <= threadsBefore; }));
  EXPECT_TRUE(eventually([&] { return entriesOf("/proc/self/fd") == fdsBefore; }))
      << entriesOf("/proc/self/fd") << " descriptors, " << fdsBefore << " before";
}

TEST_F(Live, AForkedChildGetsASourceOfItsOwnAndTheParentGoesOn) {
  replaceFile(home.path() + "/kioslaverc", manual("before.example:1"));
  auto proxies = kde(home.path());
  ASSERT_EQ(answer(proxies), "PROXY before.example:1");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own watches see the child's change; exit codes say which step failed.
    int status = answer(proxies) == "PROXY before.example:1" ? 0 : 1;
    replaceFile(home.path() + "/kioslaverc", manual("child.example:2"));
    if (status == 0 && !eventually([&] { return answer(proxies) == "PROXY child.example:2"; })) {
      status = 2;
    }
    proxies.reset();  // leaves the parent's thread and helpers alone
    std::_Exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent saw the same file change through its own watch, and goes on watching.
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY child.example:2"; }));
  replaceFile(home.path() + "/kioslaverc", manual("after.example:3"));
  EXPECT_TRUE(eventually([&] { return answer(proxies) == "PROXY after.example:3"; }));
}

}  // namespace
}  // namespace webproxy::system
