// SPDX-License-Identifier: MIT
// The GIO module through GLib's own client: a GSocketClient with proxy resolution on reaches an
// origin by name through real proxies (tinyproxy for HTTP CONNECT, microsocks for SOCKS5), with
// the configuration in the environment and in GNOME's settings (the keyfile backend, written with
// the gsettings tool, also while a resolver runs), the module loaded from the build tree by
// GIO_EXTRA_MODULES.
//
// Runs inside in_namespace.sh: origin.test and pac.corp.example are 127.0.0.1, where an HTTP
// server on port 80 serves $QVWEBPROXY_WPAD_ROOT/<host>/. GIO picks its modules and settings
// backend from the environment at first use, so every case runs in a forked child; this process
// never calls into GLib and runs no thread, so the children may set their environment.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/in_child.h"
#include "config/run_tool.h"
#include "config/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GLib is not built for ThreadSanitizer and passes work between its threads through futexes it
// cannot see: what GLib does inside itself is left out, the module's own accesses are checked.
// The module orders its hand-offs with one atomic; a report on that atomic itself can only be
// about memory GLib freed out of its sight and the allocator gave back.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "race:AsyncLookup::handOff\n";
}
#endif
#endif

namespace {

using webproxy::system::testing::inForkedChild;
using webproxy::system::testing::runTool;
using webproxy::system::testing::TempDir;
using webproxy::system::testing::Variables;

constexpr const char* kOriginUrl = "http://origin.test/hello.txt";
constexpr const char* kOriginBody = "hello from origin.test";
constexpr const char* kUser = "qvuser";
constexpr const char* kPassword = "s3cret";

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no free port";
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A proxy server in the foreground, its output in a log file; stopped by its id.
class Server {
 public:
  Server(const std::vector<std::string>& command, std::string log, int port)
      : log_(std::move(log)), port_(port), pid_(fork()) {
    if (pid_ == 0) {
      std::ofstream(log_).close();
      FILE* out = std::freopen(log_.c_str(), "a", stdout);
      if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
      std::vector<std::string> args = command;
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !listening(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  bool up() const { return listening(port_); }
  std::string log() const { return readFile(log_); }

 private:
  std::string log_;
  int port_;
  pid_t pid_;
};

std::unique_ptr<Server> tinyproxy(const TempDir& dir, const std::string& name, bool withAuth) {
  int port = freePort();
  std::string config = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Connect\nTimeout 10\n"
                       "LogFile \"" +
                       dir.path() + "/" + name + ".log\"\n";
  if (withAuth) config += std::string("BasicAuth ") + kUser + " " + kPassword + "\n";
  dir.write(name + ".conf", config);
  return std::make_unique<Server>(
      std::vector<std::string>{TINYPROXY, "-d", "-c", dir.path() + "/" + name + ".conf"},
      dir.path() + "/" + name + ".out", port);
}

std::unique_ptr<Server> microsocks(const TempDir& dir, const std::string& name, bool withAuth) {
  int port = freePort();
  std::vector<std::string> command{MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (withAuth) command.insert(command.end(), {"-u", kUser, "-P", kPassword});
  return std::make_unique<Server>(command, dir.path() + "/" + name + ".log", port);
}

struct Proxies {
  TempDir dir;
  std::unique_ptr<Server> http = tinyproxy(dir, "tinyproxy", false);
  std::unique_ptr<Server> httpAuth = tinyproxy(dir, "tinyproxy-auth", true);
  std::unique_ptr<Server> socks = microsocks(dir, "microsocks", false);
  std::unique_ptr<Server> socksAuth = microsocks(dir, "microsocks-auth", true);
  std::string httpLog() const { return readFile(dir.path() + "/tinyproxy.log"); }
  bool up() const { return http->up() && httpAuth->up() && socks->up() && socksAuth->up(); }
};

Proxies* proxies = nullptr;

// The proxies and the origin's file, set up once for every case.
class GioModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* root = std::getenv("QVWEBPROXY_WPAD_ROOT");
    ASSERT_NE(root, nullptr) << "run inside in_namespace.sh";
    std::filesystem::create_directories(std::string(root) + "/origin.test");
    std::ofstream(std::string(root) + "/origin.test/hello.txt") << kOriginBody;
    proxies = new Proxies;
    ASSERT_TRUE(proxies->up()) << proxies->http->log() << proxies->socks->log();
  }
  static void TearDownTestSuite() {
    delete proxies;
    proxies = nullptr;
  }
};

std::string httpProxy(int port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string socksProxy(int port) { return "socks5://127.0.0.1:" + std::to_string(port); }

// Runs `body` in a forked child whose environment has no proxy setting or session of its own,
// loads the module from the build tree and chooses it, reads GSettings from `configHome`
// through the keyfile backend, and has `variables` on top ("" unsets). What `body` returned, or
// how the child failed.
std::string inChild(const std::string& configHome, const Variables& variables,
                    const std::function<std::string()>& body) {
  return inForkedChild([&] {
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY", "SOCKS_SERVER",
                             "SOCKS_VERSION", "auto_proxy", "XDG_CURRENT_DESKTOP",
                             "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"}) {
      unsetenv(name);
    }
    setenv("GIO_EXTRA_MODULES", GIO_MODULE_DIR, 1);
    setenv("GIO_USE_PROXY_RESOLVER", "qvwebproxy", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    for (const auto& [name, value] : variables) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    return body();
  });
}

// GNOME's proxy settings written into a new configuration home with the gsettings tool.
struct GnomeSettings {
  TempDir home;
  explicit GnomeSettings(const std::vector<std::vector<std::string>>& writes) {
    for (const auto& write : writes) {
      std::vector<std::string> command{GSETTINGS_TOOL, "set"};
      command.insert(command.end(), write.begin(), write.end());
      EXPECT_EQ(runTool(command, {{"GSETTINGS_BACKEND", "keyfile"},
                                  {"XDG_CONFIG_HOME", home.path()},
                                  {"HOME", home.path()}}),
                0)
          << write[0] << " " << write[1];
    }
  }
};

std::string joined(gchar** items) {
  std::string text;
  for (gchar** item = items; item != nullptr && *item != nullptr; ++item) {
    text += (text.empty() ? "" : " ") + std::string(*item);
  }
  return text;
}

std::string errorText(GError* error) {
  std::string text = std::string("error ") + g_quark_to_string(error->domain) + " " +
                     std::to_string(error->code) + ": " + error->message;
  g_error_free(error);
  return text;
}

// The default resolver's answer for the origin.
std::string lookupText(const char* url) {
  GError* error = nullptr;
  gchar** uris = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url, nullptr, &error);
  if (uris == nullptr) return errorText(error);
  std::string text = joined(uris);
  g_strfreev(uris);
  return text;
}

// GET over an established connection; the body of the answer, or the status line of another.
std::string get(GSocketConnection* connection) {
  std::string request = "GET /hello.txt HTTP/1.0\r\nHost: origin.test\r\n\r\n";
  GError* error = nullptr;
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                 request.data(), request.size(), nullptr, nullptr, &error)) {
    return errorText(error);
  }
  std::string response;
  char buffer[4096];
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  for (gssize got; (got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(got));
  }
  if (error != nullptr) return errorText(error);
  std::string status = response.substr(0, response.find('\r'));
  if (status.rfind("HTTP/1.", 0) != 0 || status.find(" 200 ") == std::string::npos) return status;
  return response.substr(response.find("\r\n\r\n") + 4);
}

// The port of the peer a connection reached: the proxy's, or 80 when it went direct.
std::string peerPort(GSocketConnection* connection) {
  GSocketAddress* peer = g_socket_connection_get_remote_address(connection, nullptr);
  if (peer == nullptr) return "?";
  std::string port = std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer)));
  g_object_unref(peer);
  return port;
}

// In the child: which resolver GIO chose, its answer for the origin, then the origin fetched
// with GLib's client through whatever that answer says.
std::string fetchOrigin() {
  std::string text = std::string("resolver ") + G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()) +
                     "\nlookup " + lookupText(kOriginUrl) + "\n";
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, TRUE);
  g_socket_client_set_timeout(client, 20);
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_uri(client, kOriginUrl, 80, nullptr, &error);
  if (connection == nullptr) {
    text += errorText(error) + "\n";
  } else {
    text += "peer " + peerPort(connection) + "\nbody " + get(connection) + "\n";
    g_object_unref(connection);
  }
  g_object_unref(client);
  return text;
}

std::string expected(const std::string& lookup, int peer) {
  return "resolver QvWebproxyResolver\nlookup " + lookup + "\npeer " + std::to_string(peer) +
         "\nbody " + kOriginBody + "\n";
}

TEST_F(GioModule, ConnectsThroughTheEnvironmentsProxies) {
  TempDir home;
  const int http = proxies->http->port(), auth = proxies->httpAuth->port();
  const int socks = proxies->socks->port(), socksAuth = proxies->socksAuth->port();
  struct Case {
    Variables variables;
    std::string expected;
  } cases[] = {
      {{{"http_proxy", httpProxy(http)}}, expected(httpProxy(http), http)},
      // GLib's socks5 hands the name to the proxy, as socks5h means.
      {{{"all_proxy", "socks5h://127.0.0.1:" + std::to_string(socks)}},
       expected(socksProxy(socks), socks)},
      {{{"http_proxy", "http://qvuser:s3cret@127.0.0.1:" + std::to_string(auth)}},
       expected("http://qvuser:s3cret@127.0.0.1:" + std::to_string(auth), auth)},
      {{{"all_proxy", "socks5h://qvuser:s3cret@127.0.0.1:" + std::to_string(socksAuth)}},
       expected("socks5://qvuser:s3cret@127.0.0.1:" + std::to_string(socksAuth), socksAuth)},
      {{{"http_proxy", httpProxy(http)}, {"no_proxy", "origin.test"}}, expected("direct://", 80)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inChild(home.path(), c.variables, fetchOrigin), c.expected) << c.variables[0].second;
  }
  EXPECT_NE(proxies->httpLog().find("CONNECT origin.test:80"), std::string::npos)
      << proxies->httpLog();
  EXPECT_NE(proxies->socks->log().find("connected to origin.test:80"), std::string::npos)
      << proxies->socks->log();
}

TEST_F(GioModule, WhatCannotBeFetchedIsToldInGlibsLog) {
  TempDir home;
  auto logged = [] {
    static std::string log;
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
          std::string domain, message;
          for (gsize i = 0; i < count; ++i) {
            std::string key = fields[i].key;
            if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
            if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
          }
          if (domain == "qvwebproxy") log += message + "\n";
          return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    std::string text = "lookup " + lookupText(kOriginUrl) + "\n";
    return text + log;
  };
  // Nothing listens on port 1: the fetch fails, the lookup goes direct and says why.
  std::string text = inChild(home.path(), {{"auto_proxy", "http://127.0.0.1:1/proxy.pac"}}, logged);
  EXPECT_EQ(text.rfind("lookup direct://\n", 0), 0U) << text;
  EXPECT_NE(text.find("http://127.0.0.1:1/proxy.pac"), std::string::npos) << text;
}

TEST_F(GioModule, WrongCredentialsAreRefusedByTheProxy) {
  TempDir home;
  for (const Variables& variables :
       {Variables{{"http_proxy",
                   "http://qvuser:wrong@127.0.0.1:" + std::to_string(proxies->httpAuth->port())}},
        Variables{{"all_proxy", "socks5://qvuser:wrong@127.0.0.1:" +
                                    std::to_string(proxies->socksAuth->port())}}}) {
    std::string text = inChild(home.path(), variables, fetchOrigin);
    EXPECT_NE(text.find("\nerror g-io-error-quark "), std::string::npos) << text;
    EXPECT_EQ(text.find("body"), std::string::npos) << text;
  }
}

TEST_F(GioModule, ConnectsThroughGnomeSettings) {
  const int http = proxies->http->port(), auth = proxies->httpAuth->port();
  const int socks = proxies->socks->port();
  const std::string pac =
      "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + std::to_string(http) +
      "; DIRECT\"; }\n";
  const char* root = std::getenv("QVWEBPROXY_WPAD_ROOT");
  std::filesystem::create_directories(std::string(root) + "/pac.corp.example");
  std::ofstream(std::string(root) + "/pac.corp.example/proxy.pac") << pac;
  const std::string proxy = "org.gnome.system.proxy";
  struct Case {
    std::vector<std::vector<std::string>> writes;
    std::string expected;
  } cases[] = {
      {{{proxy, "mode", "manual"},
        {proxy + ".http", "host", "127.0.0.1"},
        {proxy + ".http", "port", std::to_string(http)}},
       expected(httpProxy(http), http)},
      {{{proxy, "mode", "manual"},
        {proxy + ".socks", "host", "127.0.0.1"},
        {proxy + ".socks", "port", std::to_string(socks)}},
       expected(socksProxy(socks), socks)},
      {{{proxy, "mode", "manual"},
        {proxy + ".http", "host", "127.0.0.1"},
        {proxy + ".http", "port", std::to_string(auth)},
        {proxy + ".http", "use-authentication", "true"},
        {proxy + ".http", "authentication-user", kUser},
        {proxy + ".http", "authentication-password", kPassword}},
       expected("http://qvuser:s3cret@127.0.0.1:" + std::to_string(auth), auth)},
      {{{proxy, "mode", "manual"},
        {proxy + ".http", "host", "127.0.0.1"},
        {proxy + ".http", "port", std::to_string(http)},
        {proxy, "ignore-hosts", "['origin.test']"}},
       expected("direct://", 80)},
      {{{proxy, "mode", "auto"}, {proxy, "autoconfig-url", "http://pac.corp.example/proxy.pac"}},
       expected(httpProxy(http) + " direct://", http)},
  };
  for (const Case& c : cases) {
    GnomeSettings settings(c.writes);
    // The environment's proxy would fail: only GNOME's settings may be read.
    EXPECT_EQ(inChild(settings.home.path(),
                      {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", "http://127.0.0.1:1"}},
                      fetchOrigin),
              c.expected)
        << c.writes.back()[1];
  }
}

// One resolver follows the settings as they change under it: the HTTP proxy taken away by
// `gsettings set` while the process runs, the SOCKS proxy answers and carries the connection.
TEST_F(GioModule, FollowsGnomeSettingsChangedWhileRunning) {
  const int http = proxies->http->port(), socks = proxies->socks->port();
  const std::string proxy = "org.gnome.system.proxy";
  GnomeSettings settings({{proxy, "mode", "manual"},
                          {proxy + ".http", "host", "127.0.0.1"},
                          {proxy + ".http", "port", std::to_string(http)},
                          {proxy + ".socks", "host", "127.0.0.1"},
                          {proxy + ".socks", "port", std::to_string(socks)}});
  const std::string home = settings.home.path();
  std::string text = inChild(home, {{"XDG_CURRENT_DESKTOP", "GNOME"}}, [&] {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    std::string seen = "before " + lookupText(kOriginUrl) + "\n";
    if (runTool({GSETTINGS_TOOL, "set", proxy + ".http", "host", ""},
                {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home}, {"HOME", home}}) !=
        0) {
      return seen + "gsettings set failed\n";
    }
    // Within 5 s; how fast is the companion's benchmarks' business.
    for (int i = 0; i < 500 && lookupText(kOriginUrl) == httpProxy(http); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool same = resolver == g_proxy_resolver_get_default();
    return seen + (same ? "" : "another resolver\n") + fetchOrigin();
  });
  EXPECT_EQ(text, "before " + httpProxy(http) + "\n" + expected(socksProxy(socks), socks));
}

TEST_F(GioModule, PriorityAmongGlibsResolvers) {
  TempDir home;
  auto chosen = [] { return std::string(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default())); };
  // Chosen by name anywhere; by priority above libproxy's and the environment's outside GNOME;
  // GNOME's own stays in charge of a GNOME session.
  EXPECT_EQ(inChild(home.path(), {{"XDG_CURRENT_DESKTOP", "GNOME"}}, chosen), "QvWebproxyResolver");
  EXPECT_EQ(inChild(home.path(), {{"GIO_USE_PROXY_RESOLVER", ""}, {"XDG_CURRENT_DESKTOP", "KDE"}},
                    chosen),
            "QvWebproxyResolver");
  EXPECT_EQ(inChild(home.path(), {{"GIO_USE_PROXY_RESOLVER", ""}}, chosen), "QvWebproxyResolver");
  EXPECT_EQ(inChild(home.path(), {{"GIO_USE_PROXY_RESOLVER", ""}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
                    chosen),
            "GProxyResolverGnome");
}

TEST_F(GioModule, UrisAreInGlibsForms) {
  TempDir home;
  struct Case {
    Variables variables;
    std::string expected;
  } cases[] = {
      {{{"all_proxy", "socks5h://proxy.example:1080"}}, "socks5://proxy.example:1080"},
      {{{"all_proxy", "socks5://proxy.example:1080"}}, "socks5://proxy.example:1080"},
      {{{"all_proxy", "socks4://proxy.example:1080"}}, "socks4://proxy.example:1080"},
      {{{"all_proxy", "socks4a://proxy.example:1080"}}, "socks4a://proxy.example:1080"},
      {{{"http_proxy", "https://proxy.example"}}, "https://proxy.example:443"},
      {{{"http_proxy", "[2001:db8::1]:3128"}}, "http://[2001:db8::1]:3128"},
      {{{"http_proxy", "proxy.example:3128"}, {"no_proxy", "example.org"}}, "direct://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inChild(home.path(), c.variables, [] { return lookupText("http://example.org/"); }),
              c.expected)
        << c.variables[0].second;
  }
  // Credentials with the characters a URI reserves come back unchanged through GLib's parser.
  auto parsed = [] {
    GError* error = nullptr;
    gchar** uris = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), "http://a.example/",
                                           nullptr, &error);
    if (uris == nullptr) return errorText(error);
    GUri* uri = g_uri_parse(uris[0], G_URI_FLAGS_HAS_PASSWORD, &error);
    g_strfreev(uris);
    if (uri == nullptr) return errorText(error);
    auto part = [](const char* text) { return std::string(text != nullptr ? text : "(none)"); };
    std::string text = part(g_uri_get_user(uri)) + "|" + part(g_uri_get_password(uri)) + "|" +
                       part(g_uri_get_host(uri)) + "|" + std::to_string(g_uri_get_port(uri));
    g_uri_unref(uri);
    return text;
  };
  EXPECT_EQ(
      inChild(home.path(),
              {{"http_proxy", "http://us%40er%3Ax:p%3A%2F%40%20w%25@proxy.example:3128"}}, parsed),
      "us@er:x|p:/@ w%|proxy.example|3128");
}

// In the child: a script server on the child's own main context, which answers only while
// that context runs, then lookup_async and a connection through its answer from the loop.
std::string lookupAsyncFromMainLoop(int scriptPort, const std::string& scriptProxy) {
  struct State {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string script;
    int served = 0;
    std::string text;
  } state;
  state.script = "function FindProxyForURL(u, h) { return \"PROXY " + scriptProxy + "\"; }\n";
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_inet_port(G_SOCKET_LISTENER(service), static_cast<guint16>(scriptPort),
                                       nullptr, &error)) {
    return errorText(error);
  }
  auto serve = +[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string request;
    char buffer[1024];
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    for (gssize got;
         request.find("\r\n\r\n") == std::string::npos &&
         (got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0;) {
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string response =
        "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
        "Content-Length: " +
        std::to_string(s->script.size()) + "\r\n\r\n" + s->script;
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                              response.data(), response.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    ++s->served;
    return TRUE;
  };
  g_signal_connect(service, "incoming", G_CALLBACK(serve), &state);
  g_socket_service_start(service);

  auto looked = +[](GObject* source, GAsyncResult* result, gpointer data) {
    auto* s = static_cast<State*>(data);
    GError* e = nullptr;
    gchar** uris = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &e);
    s->text += "served " + std::to_string(s->served) + "\nlookup " +
               (uris != nullptr ? joined(uris) : errorText(e)) + "\n";
    g_strfreev(uris);
    g_main_loop_quit(s->loop);
  };
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), kOriginUrl, nullptr, looked,
                                &state);
  auto giveUp = +[](gpointer data) {
    auto* s = static_cast<State*>(data);
    s->text += "timed out\n";
    g_main_loop_quit(s->loop);
    return G_SOURCE_REMOVE;
  };
  guint timeout = g_timeout_add_seconds(30, giveUp, &state);
  g_main_loop_run(state.loop);

  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, TRUE);
  auto connected = +[](GObject* source, GAsyncResult* result, gpointer data) {
    auto* s = static_cast<State*>(data);
    GError* e = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, &e);
    if (connection == nullptr) {
      s->text += errorText(e) + "\n";
    } else {
      s->text += "peer " + peerPort(connection) + "\nbody " + get(connection) + "\n";
      g_object_unref(connection);
    }
    g_main_loop_quit(s->loop);
  };
  g_socket_client_connect_to_uri_async(client, kOriginUrl, 80, nullptr, connected, &state);
  g_main_loop_run(state.loop);
  g_source_remove(timeout);
  g_object_unref(client);
  g_socket_service_stop(service);
  g_object_unref(service);
  g_main_loop_unref(state.loop);
  return state.text;
}

TEST_F(GioModule, LookupAsyncLeavesTheMainLoopRunning) {
  TempDir home;
  const int http = proxies->http->port();
  const int scriptPort = freePort();
  std::string text = inChild(
      home.path(),
      {{"auto_proxy", "http://127.0.0.1:" + std::to_string(scriptPort) + "/proxy.pac"}},
      [&] { return lookupAsyncFromMainLoop(scriptPort, "127.0.0.1:" + std::to_string(http)); });
  EXPECT_EQ(text, "served 1\nlookup " + httpProxy(http) + "\npeer " + std::to_string(http) +
                      "\nbody " + kOriginBody + "\n");
}

TEST_F(GioModule, CancelledLookupsFail) {
  TempDir home;
  auto cancelled = [] {
    GCancellable* cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    GError* error = nullptr;
    gchar** uris = g_proxy_resolver_lookup(resolver, kOriginUrl, cancellable, &error);
    std::string text = "sync " + (uris != nullptr ? joined(uris) : errorText(error)) + "\n";
    g_strfreev(uris);
    struct State {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      std::string text;
    } state;
    auto done = +[](GObject* source, GAsyncResult* result, gpointer data) {
      auto* s = static_cast<State*>(data);
      GError* e = nullptr;
      gchar** answer = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &e);
      s->text = "async " + (answer != nullptr ? joined(answer) : errorText(e)) + "\n";
      g_strfreev(answer);
      g_main_loop_quit(s->loop);
    };
    g_proxy_resolver_lookup_async(resolver, kOriginUrl, cancellable, done, &state);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    g_object_unref(cancellable);
    return text + state.text;
  };
  const std::string error = "error g-io-error-quark " + std::to_string(G_IO_ERROR_CANCELLED) +
                            ": Operation was cancelled";
  EXPECT_EQ(inChild(home.path(), {{"http_proxy", httpProxy(proxies->http->port())}}, cancelled),
            "sync " + error + "\nasync " + error + "\n");
}

}  // namespace

// Skipped (77) without the proxies or the gsettings tool; the CI stage that runs this program
// outside CTest fails on a skip.
int main(int argc, char** argv) {
  for (const char* tool : {TINYPROXY, MICROSOCKS, GSETTINGS_TOOL}) {
    if (tool[0] == '\0' || access(tool, X_OK) != 0) {
      std::printf(
          "SKIP: tinyproxy, microsocks and gsettings are needed (Debian: tinyproxy "
          "microsocks libglib2.0-bin)\n");
      return 77;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
