// SPDX-License-Identifier: MIT
// The C interface against the process environment: its answers, the inputs that go direct, one
// handle shared by threads (run under ThreadSanitizer by the tsan preset), and one handle that
// follows a KDE session's kioslaverc as it changes.
#include "webproxy/system/capi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/temp_dir.h"

namespace {

// The answer as one string, items joined by blanks; "(null)" for no array.
std::string answer(qvwebproxy_system* self, const char* url) {
  char** proxies = qvwebproxy_system_get_proxies(self, url);
  if (proxies == nullptr) {
    return "(null)";
  }
  std::string text;
  for (char** item = proxies; *item != nullptr; ++item) {
    text += (text.empty() ? "" : " ") + std::string(*item);
  }
  qvwebproxy_system_free_proxies(proxies);
  return text;
}

class CapiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
          "all_proxy", "ALL_PROXY", "auto_proxy", "AUTO_PROXY", "HTTPS_PROXY", "SOCKS_SERVER"}) {
      unsetenv(name);
    }
    setenv("http_proxy", "http://us%3Aer:p%40ss@proxy.example:3128", 1);
    setenv("https_proxy", "socks5h://[2001:db8::1]:1080", 1);
    setenv("no_proxy", "intranet.example", 1);
  }

  std::unique_ptr<qvwebproxy_system, decltype(&qvwebproxy_system_free)> handle{
      qvwebproxy_system_new(), qvwebproxy_system_free};
};

TEST_F(CapiTest, AnswersWithProxyUrlsAndCredentials) {
  ASSERT_NE(handle, nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"http://www.example.com/", "http://us%3Aer:p%40ss@proxy.example:3128"},
      {"https://www.example.com/", "socks5h://[2001:db8::1]:1080"},
      {"ftp://www.example.com/", "direct://"},
      {"http://www.intranet.example/", "direct://"},
      {"http://localhost/", "direct://"},
      {"http://[::1]:8080/", "direct://"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(answer(handle.get(), url), want) << url;
  }
}

TEST_F(CapiTest, GoesDirectForWhatIsNoUrl) {
  const char* const cases[] = {
      nullptr,
      "",
      "not a URL",
      "http://\xff.example/",
      "http://a.example/\xc0\xaf",
      "http://\xed\xa0\x80.example/",  // a surrogate
  };
  for (const char* url : cases) {
    EXPECT_EQ(answer(handle.get(), url), "direct://") << (url != nullptr ? url : "(null)");
  }
  EXPECT_EQ(answer(nullptr, "http://www.example.com/"), "direct://");
  qvwebproxy_system_free(nullptr);
  qvwebproxy_system_free_proxies(nullptr);
}

TEST_F(CapiTest, OneHandleServesManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool bypassed = (i + static_cast<int>(t)) % 2 == 0;
        const std::string got = answer(
            handle.get(), bypassed ? "http://www.intranet.example/" : "http://www.example.com/");
        wrong[t] += got != (bypassed ? "direct://" : "http://us%3Aer:p%40ss@proxy.example:3128");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

// The handle reads the environment once, when made: a KDE session over a configuration home of
// the test's own, its kioslaverc replaced by rename as KConfig does.
TEST(CapiLive, OneHandleFollowsKioslaverc) {
  webproxy::system::testing::TempDir home;
  webproxy::system::testing::TempDir systemDirs;
  auto replace = [&](const std::string& settings) {
    const std::string path = home.path() + "/kioslaverc";
    std::ofstream(path + ".new") << "[Proxy Settings]\n" << settings;
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  replace("ProxyType=1\nhttpProxy=http://first.example 3128\n");
  // Put back only once the handle and its thread are gone (declared first, destroyed last).
  struct Session {
    Session(const std::string& home, const std::string& dirs) {
      setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
      setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
    }
    ~Session() {
      for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        unsetenv(name);
      }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
  } session(home.path(), systemDirs.path());
  std::unique_ptr<qvwebproxy_system, decltype(&qvwebproxy_system_free)> handle{
      qvwebproxy_system_new(), qvwebproxy_system_free};
  ASSERT_NE(handle, nullptr);
  const char* url = "http://www.example.com/";
  EXPECT_EQ(answer(handle.get(), url), "http://first.example:3128");

  // Each change shows within 5 s; the companion's own tests measure how fast.
  auto becomes = [&](const std::string& want) {
    for (int i = 0; i < 500 && answer(handle.get(), url) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer(handle.get(), url);
  };
  replace("ProxyType=1\nhttpProxy=http://us%3Aer:pw@second.example 8080\n");
  EXPECT_EQ(becomes("http://us%3Aer:pw@second.example:8080"),
            "http://us%3Aer:pw@second.example:8080");
  replace("ProxyType=0\n");
  EXPECT_EQ(becomes("direct://"), "direct://");
}

}  // namespace
