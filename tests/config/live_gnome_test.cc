// SPDX-License-Identifier: MIT
// A live SystemProxies in a GNOME session following gsettings writes through the real GSettings
// keyfile backend. GIO reads its backend from the process environment at first use, so the
// source lives in a forked child that sets it, and reports what it saw through a pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "config/describe.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"
#include "webproxy/system/system_proxies.h"

// Under ThreadSanitizer: GLib is not instrumented, and its own locks are invisible to it, so what
// GLib's threads do among themselves would be reported as races. The library stays checked.
extern "C" const char* __tsan_default_suppressions();   // NOLINT
extern "C" const char* __tsan_default_suppressions() {  // NOLINT
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libdconfsettings.so\n";
}

namespace webproxy::system {
namespace {

using testing::describe;
using testing::runTool;
using testing::TempDir;
using testing::Variables;

constexpr const char* kHttp = "org.gnome.system.proxy.http";

std::string inChild(const Variables& variables, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    const std::string text = body();
    const bool whole = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(whole ? 0 : 2);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return text + "child failed (status " + std::to_string(status) + ")";
  }
  return text;
}

class LiveGnome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* missing = nullptr;
    if (std::string(GSETTINGS_TOOL).empty()) {
      missing = "gsettings not found (Debian package libglib2.0-bin)";
    } else if (runTool({GSETTINGS_TOOL, "list-keys", "org.gnome.system.proxy"}, backend()) != 0) {
      missing = "schema org.gnome.system.proxy not installed (gsettings-desktop-schemas)";
    }
    if (missing != nullptr && testing::toolsRequired()) FAIL() << missing;
    if (missing != nullptr) GTEST_SKIP() << missing;
  }

  Variables backend() const {
    return {
        {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path()}, {"HOME", home.path()}};
  }
  bool set(const std::string& schema, const std::string& key, const std::string& value) const {
    return runTool({GSETTINGS_TOOL, "set", schema, key, value}, backend()) == 0;
  }

  TempDir home;
};

TEST_F(LiveGnome, FollowsGsettingsWritesAndTellsSubscribers) {
  ASSERT_TRUE(set("org.gnome.system.proxy", "mode", "manual"));
  ASSERT_TRUE(set(kHttp, "host", "first.example"));
  ASSERT_TRUE(set(kHttp, "port", "3128"));
  const std::string seen = inChild(backend(), [&] {
    Options options;
    options.environment = std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "GNOME"}};
    auto proxies = SystemProxies::create(options);
    SystemProxyProvider provider(proxies);
    std::string text = "before " + describe(proxies->proxiesFor("http://a.example/")) + "\n";
    std::mutex mutex;
    std::condition_variable told;
    std::string heard;
    Subscription subscription = proxies->subscribe([&] {
      const std::string now = describe(proxies->proxiesFor("http://a.example/"));
      std::lock_guard<std::mutex> lock(mutex);
      heard = now;
      told.notify_all();
    });
    provider.getProxyListForUrl(L"http://a.example/");  // cached before the change
    if (!set(kHttp, "host", "second.example")) return text + "gsettings set failed";
    {
      std::unique_lock<std::mutex> lock(mutex);
      told.wait_for(lock, std::chrono::seconds(20),
                    [&] { return heard == "PROXY second.example:3128"; });
      text += "told " + heard + "\n";
    }
    const std::wstring host = provider.getProxyListForUrl(L"http://a.example/").front().getHost();
    text += "provider " + std::string(host.begin(), host.end()) + "\n";
    return text;
  });
  EXPECT_EQ(seen,
            "before PROXY first.example:3128\n"
            "told PROXY second.example:3128\n"
            "provider second.example\n");
}

}  // namespace
}  // namespace webproxy::system
