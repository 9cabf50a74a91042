// SPDX-License-Identifier: MIT
// GNOME's settings through the real GSettings, under Debian's org.gnome.system.proxy schema and
// both storage backends: the keyfile one and dconf (dconf-service on a session bus of the test's
// own), written with the gsettings tool into a temporary configuration home.
//
// GIO picks its backend and schema directories from the process environment at first use, so
// each reading runs in a forked child that sets them (no thread runs in the child, so setenv is
// safe there) and reports what it read through a pipe; this process never loads GIO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "config/describe.h"
#include "config/gnome_watch.h"
#include "config/in_child.h"
#include "config/memory_in_use.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"
#include "webproxy/system/system.h"

extern char** environ;  // NOLINT

namespace webproxy::system {
namespace {

using testing::describe;
using testing::inChild;
using testing::kilobytesInUse;
using testing::runTool;
using testing::TempDir;
using testing::Variables;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// What a GNOME session reads, with an environment proxy that must show only as a fallback.
std::string readAsGnome(const std::vector<const char*>& urls) {
  Options options;
  options.environment = std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                                                           {"http_proxy", "environment.example:1"}};
  auto proxies = SystemProxies::create(options);
  std::string text = std::string("source ") + name(proxies->source()) + "\n";
  text += "auto-config " + narrow(proxies->getAutoConfigURL()) + "\n";
  text += "auto-detect " + narrow(proxies->getAutoDetectURL()) + "\n";
  for (const char* url : urls) {
    text += std::string(url) + " " + describe(proxies->proxiesFor(url)) + "\n";
  }
  return text;
}

// A session bus of the test's own (dbus-daemon), on which dconf-service is started on demand
// with the test's configuration and runtime directories.
class SessionBus {
 public:
  SessionBus(const std::string& tool, const Variables& variables) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_ = testing::spawnTool({tool, "--session", "--nofork", "--nopidfile", "--print-address=1"},
                              variables, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      address_.push_back(c);
    }
    close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Every test under both of GSettings' storage backends: the keyfile and dconf.
class Gnome : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* missing = nullptr;
    if (std::string(GSETTINGS_TOOL).empty()) {
      missing = "gsettings not found (Debian package libglib2.0-bin)";
    } else if (dconf() && std::string(DBUS_DAEMON_TOOL).empty()) {
      missing = "dbus-daemon not found (Debian package dbus-daemon)";
    } else if (dconf() && access("/usr/libexec/dconf-service", X_OK) != 0) {
      missing = "dconf-service not found (Debian package dconf-service)";
    }
    if (missing == nullptr && dconf()) {
      bus = std::make_unique<SessionBus>(DBUS_DAEMON_TOOL, directories());
      if (bus->address().empty()) {
        FAIL() << "dbus-daemon gave no address";
      }
    }
    if (missing == nullptr &&
        runTool({GSETTINGS_TOOL, "list-keys", "org.gnome.system.proxy"}, backend()) != 0) {
      missing = "schema org.gnome.system.proxy not installed (gsettings-desktop-schemas)";
    }
    if (missing != nullptr && testing::toolsRequired()) {
      FAIL() << missing;
    }
    if (missing != nullptr) {
      GTEST_SKIP() << missing;
    }
  }

  bool dconf() const { return GetParam() == "dconf"; }

  Variables directories() const {
    return {
        {"XDG_CONFIG_HOME", home.path()}, {"HOME", home.path()}, {"XDG_RUNTIME_DIR", run.path()}};
  }

  Variables backend() const {
    Variables variables = directories();
    variables.emplace_back("GSETTINGS_BACKEND", GetParam());
    if (bus) {
      variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
    }
    return variables;
  }

  void set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_EQ(runTool({GSETTINGS_TOOL, "set", schema, key, value}, backend()), 0)
        << "gsettings set " << schema << " " << key << " " << value;
  }

  std::string read(const std::vector<const char*>& urls, Variables extra = {}) {
    Variables variables = backend();
    variables.insert(variables.end(), extra.begin(), extra.end());
    return inChild(variables, [&] { return readAsGnome(urls); });
  }

  TempDir home, run;
  std::unique_ptr<SessionBus> bus;
};

INSTANTIATE_TEST_SUITE_P(Backends, Gnome, ::testing::Values("keyfile", "dconf"),
                         [](const ::testing::TestParamInfo<std::string>& backend) {
                           return backend.param;
                         });

constexpr const char* kProxy = "org.gnome.system.proxy";

TEST_P(Gnome, ReadsManualProxiesWithAuthenticationAndIgnoreHosts) {
  set(kProxy, "mode", "manual");
  set(std::string(kProxy) + ".http", "host", "Proxy.Example");
  set(std::string(kProxy) + ".http", "port", "8080");
  set(std::string(kProxy) + ".http", "use-authentication", "true");
  set(std::string(kProxy) + ".http", "authentication-user", "alice");
  set(std::string(kProxy) + ".http", "authentication-password", "s3cret");
  set(std::string(kProxy) + ".https", "host", "secure.example");
  set(std::string(kProxy) + ".https", "port", "3129");
  set(std::string(kProxy) + ".socks", "host", "socks.example");
  set(std::string(kProxy) + ".socks", "port", "1080");
  set(kProxy, "ignore-hosts",
      "['exact.example', '.corp.example', '10.0.0.0/8', '[2001:db8::1]', '<local>']");
  EXPECT_EQ(read({"http://a.example/", "https://a.example/", "ftp://a.example/", "wss://a.example/",
                  "http://exact.example/", "http://www.exact.example/", "http://x.corp.example/",
                  "http://corp.example/", "http://10.2.3.4/", "http://[2001:db8::1]:8080/",
                  "http://intranet/", "http://localhost/"}),
            "source gnome\n"
            "auto-config x-webproxy-manual:\n"
            "auto-detect \n"
            "http://a.example/ PROXY alice:s3cret@proxy.example:8080\n"
            "https://a.example/ PROXY secure.example:3129\n"
            "ftp://a.example/ SOCKS5 socks.example:1080\n"
            "wss://a.example/ SOCKS5 socks.example:1080\n"
            "http://exact.example/ DIRECT\n"
            "http://www.exact.example/ PROXY alice:s3cret@proxy.example:8080\n"
            "http://x.corp.example/ DIRECT\n"
            "http://corp.example/ PROXY alice:s3cret@proxy.example:8080\n"
            "http://10.2.3.4/ DIRECT\n"
            "http://[2001:db8::1]:8080/ DIRECT\n"
            "http://intranet/ DIRECT\n"
            "http://localhost/ DIRECT\n");
}

TEST_P(Gnome, ServesEverySchemeFromALoneSocksProxy) {
  set(kProxy, "mode", "manual");
  set(std::string(kProxy) + ".socks", "host", "socks.example");
  EXPECT_EQ(read({"http://a/", "https://a/"}),
            "source gnome\nauto-config x-webproxy-manual:\nauto-detect \n"
            "http://a/ SOCKS5 socks.example:1080\nhttps://a/ SOCKS5 socks.example:1080\n");
}

TEST_P(Gnome, HttpsDoesNotFallBackToTheHttpProxy) {
  set(kProxy, "mode", "manual");
  set(kProxy, "use-same-proxy", "true");
  set(std::string(kProxy) + ".http", "host", "h.example");  // the schema's port: 8080
  EXPECT_EQ(read({"http://a/", "https://a/", "ws://a/"}),
            "source gnome\nauto-config x-webproxy-manual:\nauto-detect \n"
            "http://a/ PROXY h.example:8080\nhttps://a/ DIRECT\nws://a/ PROXY h.example:8080\n");
}

TEST_P(Gnome, ModeNoneIsDirectWhateverTheEnvironmentSays) {
  set(kProxy, "mode", "none");
  set(std::string(kProxy) + ".http", "host", "h.example");
  EXPECT_EQ(read({"http://a/"}), "source gnome\nauto-config \nauto-detect \nhttp://a/ DIRECT\n");
}

TEST_P(Gnome, ReadsScriptUrlsAndAutoDetection) {
  set(kProxy, "mode", "auto");
  set(kProxy, "autoconfig-url", "http://cfg.example/proxy.pac");
  EXPECT_EQ(read({}), "source gnome\nauto-config http://cfg.example/proxy.pac\nauto-detect \n");
  set(kProxy, "autoconfig-url", "/etc/proxy.pac");
  EXPECT_EQ(read({}), "source gnome\nauto-config file:///etc/proxy.pac\nauto-detect \n");
  set(kProxy, "autoconfig-url", "");
  EXPECT_EQ(read({}), "source gnome\nauto-config \nauto-detect http://wpad/wpad.dat\n");
}

TEST_P(Gnome, FallsBackToTheEnvironmentWhenUnusable) {
  const std::string environment =
      "source environment\nauto-config x-webproxy-manual:\nauto-detect \n"
      "http://a/ PROXY environment.example:1\n";
  set(kProxy, "mode", "manual");  // manual, but no proxy set
  EXPECT_EQ(read({"http://a/"}), environment);
  set(std::string(kProxy) + ".http", "host", "h.example");
  // No schema installed where GIO looks, and a backend that stores nothing: never an abort.
  EXPECT_EQ(
      read({"http://a/"}, {{"XDG_DATA_DIRS", home.path()}, {"GSETTINGS_SCHEMA_DIR", home.path()}}),
      environment);
  EXPECT_EQ(read({"http://a/"}, {{"GSETTINGS_BACKEND", "memory"}}), environment);
}

// Foreign schemas under GNOME's name, compiled with glib-compile-schemas: one relocatable (no
// path, which g_settings_new_full aborts on), one with keys of other types (which the typed
// getters abort on). Neither may abort; both count as unreadable.
TEST_P(Gnome, SurvivesForeignSchemasOfTheSameName) {
  const std::string children =
      "<schema id='org.gnome.system.proxy.http'%P1/><schema id='org.gnome.system.proxy.https'%P2/>"
      "<schema id='org.gnome.system.proxy.ftp'%P3/><schema id='org.gnome.system.proxy.socks'%P4/>";
  struct Foreign {
    const char* name;
    std::string xml;
  };
  auto withPaths = [&](bool paths) {
    std::string text = children;
    const char* keys[] = {"%P1", "%P2", "%P3", "%P4"};
    const char* names[] = {"http", "https", "ftp", "socks"};
    for (int i = 0; i < 4; ++i) {
      std::string path = paths ? std::string(" path='/system/proxy/") + names[i] + "/'" : "";
      text.replace(text.find(keys[i]), 3, path);
    }
    return text;
  };
  const Foreign foreign[] = {
      {"relocatable",
       "<schemalist><schema id='org.gnome.system.proxy'><key name='mode' type='s'>"
       "<default>'manual'</default></key></schema>" +
           withPaths(false) + "</schemalist>"},
      {"mistyped",
       "<schemalist><schema id='org.gnome.system.proxy' path='/system/proxy/'>"
       "<key name='mode' type='i'><default>1</default></key>"
       "<key name='ignore-hosts' type='s'><default>'x'</default></key></schema>" +
           withPaths(true) + "</schemalist>"},
  };
  const std::string compiler = "/usr/bin/glib-compile-schemas";
  if (access(compiler.c_str(), X_OK) != 0) {
    if (testing::toolsRequired()) {
      FAIL() << "glib-compile-schemas not found (Debian package libglib2.0-bin)";
    }
    GTEST_SKIP() << "glib-compile-schemas not found (Debian package libglib2.0-bin)";
  }
  for (const Foreign& schema : foreign) {
    SCOPED_TRACE(schema.name);
    TempDir schemas;
    schemas.write("foreign.gschema.xml", schema.xml);
    ASSERT_EQ(runTool({compiler, schemas.path()}, {}), 0);
    EXPECT_EQ(read({"http://a/"},
                   {{"XDG_DATA_DIRS", schemas.path()}, {"GSETTINGS_SCHEMA_DIR", schemas.path()}}),
              "source environment\nauto-config x-webproxy-manual:\nauto-detect \n"
              "http://a/ PROXY environment.example:1\n");
  }
}

// A watch's deliveries as a child records them.
class Deliveries {
 public:
  void add(const std::string& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_.push_back(mode);
    arrived_.notify_all();
  }
  // The modes `changed` read, once `count` have come or after `patience`.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return modes_.size() >= count; });
    return modes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> modes_;
};

std::string modeNow() {
  std::optional<detail::GnomeSettings> settings = detail::readGsettings(nullptr);
  return settings ? settings->mode : "unread";
}

// The keys the watch test writes, as a reading sees them.
std::string snapshot() {
  std::optional<detail::GnomeSettings> settings = detail::readGsettings(nullptr);
  if (!settings) {
    return "unread";
  }
  return settings->mode + " " + settings->http.host + " " + std::to_string(settings->socks.port);
}

using Setter = std::function<bool(const std::string& schema, const std::string& key,
                                  const std::string& value)>;

// A watch lives while gsettings writes keys of the schema and of its children: `changed` comes,
// a reading inside it and after it sees the new value, and none comes after the watch is gone,
// also when it ended itself from inside its callback.
std::string watchWhileSetting(const Setter& set) {
  const std::string proxy = "org.gnome.system.proxy";
  std::string text = "before " + snapshot() + "\n";
  Deliveries deliveries;
  auto watch = detail::GnomeWatch::start([&] { deliveries.add(snapshot()); });
  if (!watch) {
    return text + "no watch";
  }
  const std::vector<std::vector<std::string>> writes = {
      {"", "mode", "manual"}, {".http", "host", "h.example"}, {".socks", "port", "1081"}};
  for (const std::vector<std::string>& write : writes) {
    std::size_t already = deliveries.wait(0, {}).size();
    if (!set(proxy + write[0], write[1], write[2])) {
      return text + "gsettings set failed";
    }
    std::vector<std::string> seen = deliveries.wait(already + 1, std::chrono::seconds(20));
    text += "set " + write[0] + write[1] + ": changed " +
            (seen.size() > already ? "read " + seen.back() : std::string("never came")) +
            ", after " + snapshot() + "\n";
  }
  watch.reset();
  std::size_t before = deliveries.wait(0, {}).size();

  // One watch ends itself in its first callback; one made after it hears of every write after
  // it, so by then the first would have been told too.
  std::mutex mutex;
  int selfCalls = 0;
  std::unique_ptr<detail::GnomeWatch> self;
  {
    std::lock_guard<std::mutex> lock(mutex);
    self = detail::GnomeWatch::start([&] {
      std::lock_guard<std::mutex> inside(mutex);
      ++selfCalls;
      self.reset();
    });
  }
  Deliveries later;
  auto observer = detail::GnomeWatch::start([&] { later.add(snapshot()); });
  if (!set(proxy, "mode", "auto") || later.wait(1, std::chrono::seconds(20)).size() != 1 ||
      !set(proxy, "mode", "none") || later.wait(2, std::chrono::seconds(20)).size() != 2) {
    return text + "the observing watch heard nothing";
  }
  observer.reset();
  std::lock_guard<std::mutex> lock(mutex);
  text += "after reset: " + std::to_string(deliveries.wait(0, {}).size() - before) +
          " more; the watch that ended itself was called " + std::to_string(selfCalls) +
          " time(s) and is " + (self ? "still there" : "gone") + "; reading " + snapshot() + "\n";
  return text;
}

const char* const kWatched =
    "before none  0\n"
    "set mode: changed read manual  0, after manual  0\n"
    "set .httphost: changed read manual h.example 0, after manual h.example 0\n"
    "set .socksport: changed read manual h.example 1081, after manual h.example 1081\n"
    "after reset: 0 more; the watch that ended itself was called 1 time(s) and is gone; "
    "reading none h.example 1081\n";

TEST_P(Gnome, WatchHearsOfChanges) {
  EXPECT_EQ(
      inChild(backend(),
              [&] {
                return watchWhileSetting([&](const std::string& schema, const std::string& key,
                                             const std::string& value) {
                  return runTool({GSETTINGS_TOOL, "set", schema, key, value}, backend()) == 0;
                });
              }),
      kWatched);
}

// Readings reuse the process's settings objects: a thousand of them leave the resident set
// within a small bound (settings objects made for each reading leaked about 11 kB each).
TEST_P(Gnome, ReadingsReuseTheirSettingsObjects) {
  set(kProxy, "mode", "manual");
  set(std::string(kProxy) + ".http", "host", "h.example");
  EXPECT_EQ(inChild(backend(),
                    [] {
                      for (int i = 0; i < 50; ++i) modeNow();
                      long before = kilobytesInUse();
                      for (int i = 0; i < 1000; ++i) {
                        std::optional<detail::GnomeSettings> read = detail::readGsettings(nullptr);
                        if (!read || read->http.host != "h.example") return std::string("unread");
                      }
                      long grown = kilobytesInUse() - before;
                      return grown < 512 ? std::string("bounded")
                                         : "grew by " + std::to_string(grown) + " kB";
                    }),
            "bounded");
}

// GLib's threads do not survive fork: a child of a process that has read the settings refuses,
// with a diagnostic, and the parent reads on.
TEST_P(Gnome, AChildForkedAfterReadingRefusesWithADiagnostic) {
  set(kProxy, "mode", "auto");
  EXPECT_EQ(inChild(backend(),
                    [] {
                      std::string text = "parent " + modeNow() + "\n";
                      text += inChild({}, [] {
                        std::string told;
                        std::optional<detail::GnomeSettings> read =
                            detail::readGsettings([&](const std::string& m) { told = m; });
                        bool watched = detail::GnomeWatch::start([] {}) != nullptr;
                        return std::string(read ? "child read\n" : "child refused\n") +
                               (watched ? "child watches\n" : "child has no watch\n") +
                               (told.find("fork") != std::string::npos ? "told why\n" : told);
                      });
                      return text + "parent " + modeNow() + "\n";
                    }),
            "parent auto\nchild refused\nchild has no watch\ntold why\nparent auto\n");
}

}  // namespace
}  // namespace webproxy::system
