// SPDX-License-Identifier: MIT
// The GIO module's lookup through GIO beside glib-networking's resolvers on the same
// configuration, in the same run.
//
// Configuration: a GNOME session (XDG_CURRENT_DESKTOP=GNOME) whose org.gnome.system.proxy
// settings, in GSettings' keyfile backend under a temporary configuration home, name manual
// HTTP and HTTPS proxies and three ignore-hosts. Every resolver is an instance of its GIO
// extension, made once, and asked through g_proxy_resolver_lookup (the answer freed each time):
//   gio_lookup/<url>/qvwebproxy   this module (loaded from the build tree by GIO_EXTRA_MODULES)
//   gio_lookup/<url>/gnome        glib-networking's GNOME resolver, when installed
//   gio_lookup/<url>/libproxy     glib-networking's libproxy resolver, when installed
// <url> is `proxied` (http://www.example.com/index.html, through the HTTP proxy) or `bypassed`
// (http://build.internal.example/, matching *.internal.example). Before timing, every resolver's
// answer is printed and checked against this module's: a resolver that answers otherwise is left
// out with a note, since a comparison of different answers says nothing.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Url {
  const char* name;
  const char* url;
};
constexpr Url kUrls[] = {{"proxied", "http://www.example.com/index.html"},
                         {"bypassed", "http://build.internal.example/"}};

std::string answer(GProxyResolver* resolver, const char* url) {
  GError* error = nullptr;
  gchar** uris = g_proxy_resolver_lookup(resolver, url, nullptr, &error);
  if (uris == nullptr) {
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  std::string text;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    text += (text.empty() ? "" : " ") + std::string(*uri);
  }
  g_strfreev(uris);
  return text;
}

void lookup(benchmark::State& state, GProxyResolver* resolver, const char* url) {
  for (auto _ : state) {
    gchar** uris = g_proxy_resolver_lookup(resolver, url, nullptr, nullptr);
    benchmark::DoNotOptimize(uris);
    g_strfreev(uris);
  }
}

void writeSettings() {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(proxy, "http");
  GSettings* https = g_settings_get_child(proxy, "https");
  g_settings_set_string(proxy, "mode", "manual");
  const gchar* ignore[] = {"localhost", "127.0.0.0/8", "*.internal.example", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignore);
  g_settings_set_string(http, "host", "proxy.example");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(https, "host", "secure.example");
  g_settings_set_int(https, "port", 8443);
  g_settings_sync();
  g_object_unref(https);
  g_object_unref(http);
  g_object_unref(proxy);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home =
      (std::filesystem::temp_directory_path() / "webproxy-gio-bench-XXXXXX").string();
  if (mkdtemp(home.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY", "auto_proxy", "GIO_USE_PROXY_RESOLVER"}) {
    unsetenv(name);
  }
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("DESKTOP_SESSION", "gnome", 1);  // what libproxy looks for
  setenv("GIO_EXTRA_MODULES", QVWEBPROXY_GIO_MODULE_DIR, 1);
  writeSettings();

  g_proxy_resolver_get_default();  // loads the modules of the extension point
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
  std::vector<std::pair<std::string, GProxyResolver*>> resolvers;
  for (const char* name : {"qvwebproxy", "gnome", "libproxy"}) {
    GIOExtension* extension = g_io_extension_point_get_extension_by_name(point, name);
    if (extension == nullptr) {
      std::fprintf(stderr, "%s: not installed, left out\n", name);
      continue;
    }
    auto* resolver = G_PROXY_RESOLVER(g_object_new(g_io_extension_get_type(extension), nullptr));
    resolvers.emplace_back(name, resolver);
  }
  if (resolvers.empty() || resolvers.front().first != "qvwebproxy") {
    std::fprintf(stderr, "the qvwebproxy module did not load from %s\n", QVWEBPROXY_GIO_MODULE_DIR);
    return 1;
  }
  for (const auto& [name, resolver] : resolvers) {
    bool same = true;
    for (const Url& url : kUrls) {
      std::string text = answer(resolver, url.url);
      same = same && text == answer(resolvers.front().second, url.url);
      std::fprintf(stderr, "%-10s %-8s %s\n", name.c_str(), url.name, text.c_str());
    }
    if (!same) {
      std::fprintf(stderr, "%s: answers differ from qvwebproxy's, left out\n", name.c_str());
      continue;
    }
    for (const Url& url : kUrls) {
      benchmark::RegisterBenchmark(("gio_lookup/" + std::string(url.name) + "/" + name).c_str(),
                                   lookup, resolver, url.url);
    }
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& entry : resolvers) g_object_unref(entry.second);
  std::filesystem::remove_all(home);
  return 0;
}
