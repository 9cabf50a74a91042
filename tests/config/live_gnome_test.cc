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
#include "config/in_child.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"
#include "webproxy/system/system_proxies.h"

namespace webproxy::system {
namespace {

using testing::describe;
using testing::inChild;
using testing::runTool;
using testing::TempDir;
using testing::Variables;

constexpr const char* kHttp = "org.gnome.system.proxy.http";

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
