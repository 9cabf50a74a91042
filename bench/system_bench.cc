// SPDX-License-Identifier: MIT
// The system companion's lookups beside two peers, libproxy and pacparser, in the same run.
//
// Environment configuration (http_proxy and no_proxy set, no desktop session):
//   env/create_source/qvwebproxy     SystemProxies::create(): reading the configuration
//   env/first_lookup/qvwebproxy      a fresh ProxyProvider over a source made once, and its
//                                    first (uncached) getProxyListForUrl
//   env/proxies_for/qvwebproxy       SystemProxies::proxiesFor: the typed answer
//   env/get_proxies/libproxy         px_proxy_factory_get_proxies (and free) on a factory made
//                                    once; libproxy reads its configuration at every call
//   env/create_and_lookup/qvwebproxy create_source + first_lookup in one
//   env/create_and_lookup/libproxy   px_proxy_factory_new + get_proxies + free
// PAC configuration (auto_proxy, a script served over HTTP on loopback):
//   pac/first_lookup/qvwebproxy      SystemProxies::create() and its first proxiesFor: the
//                                    script fetched, a helper started, the script loaded and run
//   pac/first_lookup/pacparser       the same script fetched with libcurl (the same options),
//                                    pacparser_init, parse, find_proxy, cleanup
//   pac/lookup/qvwebproxy            proxiesFor on a source whose script is loaded
//   pac/lookup/pacparser             pacparser_find_proxy on a loaded script
// The script uses plain JavaScript only, so that both engines run the same code.
// A live source (a KDE session over a kioslaverc of its own, the companion's thread watching):
//   live/first_lookup/qvwebproxy     as env/first_lookup, over the live source
//   live/proxies_for/qvwebproxy      as env/proxies_for, over the live source
//   live/create_and_destroy/...      create, then destroy: the thread started and stopped
//   live/lookup_during_changes/...   proxiesFor and a SystemProxyProvider lookup while another
//                                    thread changes kioslaverc and reads it 100 times a second
//   live/change_to_lookup/kioslaverc a rename of a new kioslaverc to the first lookup seeing it
//   live/change_to_lookup/gsettings  `gsettings set` (keyfile backend) to the first lookup
//                                    seeing it
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webproxy/proxy_provider.h"
#include "webproxy/system/system.h"

#ifdef QVWEBPROXY_BENCH_LIBPROXY
#include <proxy.h>
#endif
#ifdef QVWEBPROXY_BENCH_PACPARSER
#include <pacparser.h>
#endif

namespace {

constexpr const char* kScript = R"(function FindProxyForURL(url, host) {
  if (host == "localhost" || host.indexOf(".") < 0) return "DIRECT";
  if (/\.internal\.example$/.test(host)) return "DIRECT";
  if (url.substring(0, 6) == "https:") return "PROXY secure.example:8443; DIRECT";
  return "PROXY proxy.example:3128; DIRECT";
}
)";

struct Target {
  const char* url;
  const char* host;
};
const Target kTargets[] = {
    {"http://www.example.com/index.html", "www.example.com"},
    {"https://mail.example.org/inbox?id=42", "mail.example.org"},
    {"http://docs.example.net/guide/chapter-3.html", "docs.example.net"},
    {"http://build.example.com:8080/job/nightly/", "build.example.com"},
};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// The process environment both libraries read: proxy variables, no desktop session.
void setEnvironment() {
  static const bool done = [] {
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
          "auto_proxy", "AUTO_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      unsetenv(name);
    }
    setenv("http_proxy", "http://proxy.example:3128", 1);
    setenv("no_proxy", "localhost,127.0.0.1,.internal.example", 1);
    return true;
  }();
  (void)done;
}

// Serves kScript over HTTP/1.0 on 127.0.0.1, one connection at a time, for the process's life.
class ScriptServer {
 public:
  static const ScriptServer& get() {
    static const ScriptServer server;
    return server;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  ScriptServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("script server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([listener = listener_] {
      const std::string response =
          "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-"
          "autoconfig\r\nContent-Length: " +
          std::to_string(std::strlen(kScript)) + "\r\n\r\n" + kScript;
      for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        char request[4096];
        std::string seen;
        while (seen.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = read(client, request, sizeof request);
          if (got <= 0) break;
          seen.append(request, static_cast<std::size_t>(got));
        }
        std::size_t sent = 0;
        while (sent < response.size()) {
          const ssize_t wrote = write(client, response.data() + sent, response.size() - sent);
          if (wrote <= 0) break;
          sent += static_cast<std::size_t>(wrote);
        }
        close(client);
      }
    }).detach();
  }

  int listener_ = -1;
  int port_ = 0;
};

webproxy::system::Options pacOptions() {
  webproxy::system::Options options;
  options.environment =
      std::map<std::string, std::string>{{"auto_proxy", ScriptServer::get().url()}};
  options.diagnostics = [](const webproxy::system::Diagnostic& diagnostic) {
    std::fprintf(stderr, "diagnostic: %s\n", diagnostic.message.c_str());
  };
  return options;
}

void BM_EnvCreateSource(benchmark::State& state) {
  setEnvironment();
  for (auto _ : state) {
    benchmark::DoNotOptimize(webproxy::system::SystemProxies::create());
  }
}
BENCHMARK(BM_EnvCreateSource)->Name("env/create_source/qvwebproxy");

void BM_EnvFirstLookup(benchmark::State& state) {
  setEnvironment();
  const std::shared_ptr<webproxy::SystemProxiesIntf> source =
      webproxy::system::SystemProxies::create();
  std::vector<std::wstring> urls;
  for (const Target& target : kTargets)
    urls.emplace_back(target.url, target.url + std::strlen(target.url));
  std::size_t i = 0;
  for (auto _ : state) {
    const webproxy::ProxyProvider provider(source, {});
    benchmark::DoNotOptimize(provider.getProxyListForUrl(urls[i++ % kTargetCount]).data());
  }
}
BENCHMARK(BM_EnvFirstLookup)->Name("env/first_lookup/qvwebproxy");

void BM_EnvProxiesFor(benchmark::State& state) {
  setEnvironment();
  const auto source = webproxy::system::SystemProxies::create();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->proxiesFor(kTargets[i++ % kTargetCount].url));
  }
}
BENCHMARK(BM_EnvProxiesFor)->Name("env/proxies_for/qvwebproxy");

void BM_EnvCreateAndLookup(benchmark::State& state) {
  setEnvironment();
  const std::wstring url = L"http://www.example.com/index.html";
  for (auto _ : state) {
    const webproxy::ProxyProvider provider(webproxy::system::SystemProxies::create(), {});
    benchmark::DoNotOptimize(provider.getProxyListForUrl(url).data());
  }
}
BENCHMARK(BM_EnvCreateAndLookup)->Name("env/create_and_lookup/qvwebproxy");

#ifdef QVWEBPROXY_BENCH_LIBPROXY
void BM_EnvLibproxy(benchmark::State& state) {
  setEnvironment();
  pxProxyFactory* factory = px_proxy_factory_new();
  std::size_t i = 0;
  for (auto _ : state) {
    char** proxies = px_proxy_factory_get_proxies(factory, kTargets[i++ % kTargetCount].url);
    benchmark::DoNotOptimize(proxies);
    px_proxy_factory_free_proxies(proxies);
  }
  px_proxy_factory_free(factory);
}
BENCHMARK(BM_EnvLibproxy)->Name("env/get_proxies/libproxy");

void BM_EnvLibproxyCreate(benchmark::State& state) {
  setEnvironment();
  for (auto _ : state) {
    pxProxyFactory* factory = px_proxy_factory_new();
    char** proxies = px_proxy_factory_get_proxies(factory, kTargets[0].url);
    benchmark::DoNotOptimize(proxies);
    px_proxy_factory_free_proxies(proxies);
    px_proxy_factory_free(factory);
  }
}
BENCHMARK(BM_EnvLibproxyCreate)->Name("env/create_and_lookup/libproxy");
#endif

void BM_PacFirstLookup(benchmark::State& state) {
  const webproxy::system::Options options = pacOptions();
  std::size_t i = 0;
  for (auto _ : state) {
    auto source = webproxy::system::SystemProxies::create(options);
    const auto answer = source->proxiesFor(kTargets[i++ % kTargetCount].url);
    if (answer.empty() || answer.front().kind != webproxy::pac::ProxyKind::Proxy) {
      state.SkipWithError("the script did not answer");
      break;
    }
    state.PauseTiming();  // ending the helper process is not part of the lookup
    source.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PacFirstLookup)->Name("pac/first_lookup/qvwebproxy")->Unit(benchmark::kMillisecond);

void BM_PacLookup(benchmark::State& state) {
  const auto source = webproxy::system::SystemProxies::create(pacOptions());
  source->proxiesFor(kTargets[0].url);  // fetches and loads
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->proxiesFor(kTargets[i++ % kTargetCount].url));
  }
}
BENCHMARK(BM_PacLookup)->Name("pac/lookup/qvwebproxy")->Unit(benchmark::kMicrosecond);

#ifdef QVWEBPROXY_BENCH_PACPARSER
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The script as the library fetches it: libcurl, no proxy, limits set.
std::string fetchWithCurl(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

int quiet(const char*, va_list) { return 0; }

void BM_PacFirstLookupPacparser(benchmark::State& state) {
  pacparser_set_error_printer(quiet);
  const std::string url = ScriptServer::get().url();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string script = fetchWithCurl(url);
    const Target& target = kTargets[i++ % kTargetCount];
    if (!pacparser_init() || !pacparser_parse_pac_string(script.c_str())) {
      state.SkipWithError("pacparser failed");
      break;
    }
    const char* answer = pacparser_find_proxy(target.url, target.host);
    if (answer == nullptr || std::strncmp(answer, "PROXY", 5) != 0) {
      state.SkipWithError("the script did not answer");
      break;
    }
    pacparser_cleanup();
  }
}
BENCHMARK(BM_PacFirstLookupPacparser)
    ->Name("pac/first_lookup/pacparser")
    ->Unit(benchmark::kMillisecond);

void BM_PacLookupPacparser(benchmark::State& state) {
  pacparser_set_error_printer(quiet);
  if (!pacparser_init() || !pacparser_parse_pac_string(kScript)) {
    state.SkipWithError("pacparser failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const Target& target = kTargets[i++ % kTargetCount];
    benchmark::DoNotOptimize(pacparser_find_proxy(target.url, target.host));
  }
  pacparser_cleanup();
}
BENCHMARK(BM_PacLookupPacparser)->Name("pac/lookup/pacparser")->Unit(benchmark::kMicrosecond);
#endif

// A live source: a KDE session over a kioslaverc in a directory of its own, so that the
// companion's thread runs and watches it.
class KdeHome {
 public:
  KdeHome() {
    char pattern[] = "/tmp/webproxy-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    write("proxy.example:3128");
  }
  ~KdeHome() {
    std::remove((path_ + "/kioslaverc").c_str());
    rmdir(path_.c_str());
  }
  // Writes a new kioslaverc and renames it over the old one, as KConfig does.
  void write(const std::string& proxy) const {
    const std::string temporary = path_ + "/kioslaverc.new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) std::abort();
    std::fprintf(file,
                 "[Proxy Settings]\nProxyType=1\nhttpProxy=http://%s\nhttpsProxy=http://%s\n"
                 "NoProxyFor=localhost,127.0.0.1,.internal.example\n",
                 proxy.c_str(), proxy.c_str());
    std::fclose(file);
    std::rename(temporary.c_str(), (path_ + "/kioslaverc").c_str());
  }
  std::shared_ptr<webproxy::system::SystemProxies> source() const {
    webproxy::system::Options options;
    options.environment = std::map<std::string, std::string>{
        {"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_CONFIG_HOME", path_}, {"XDG_CONFIG_DIRS", path_}};
    return webproxy::system::SystemProxies::create(options);
  }

 private:
  std::string path_;
};

std::vector<std::wstring> wideTargets() {
  std::vector<std::wstring> urls;
  for (const Target& target : kTargets)
    urls.emplace_back(target.url, target.url + std::strlen(target.url));
  return urls;
}

void BM_LiveFirstLookup(benchmark::State& state) {
  const KdeHome home;
  const std::shared_ptr<webproxy::SystemProxiesIntf> source = home.source();
  const std::vector<std::wstring> urls = wideTargets();
  std::size_t i = 0;
  for (auto _ : state) {
    const webproxy::ProxyProvider provider(source, {});
    benchmark::DoNotOptimize(provider.getProxyListForUrl(urls[i++ % kTargetCount]).data());
  }
}
BENCHMARK(BM_LiveFirstLookup)->Name("live/first_lookup/qvwebproxy");

void BM_LiveProxiesFor(benchmark::State& state) {
  const KdeHome home;
  const auto source = home.source();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->proxiesFor(kTargets[i++ % kTargetCount].url));
  }
}
BENCHMARK(BM_LiveProxiesFor)->Name("live/proxies_for/qvwebproxy");

// Making a live source and destroying it: the reading, the thread started, its watches made,
// then stopped and joined.
void BM_LiveCreateAndDestroy(benchmark::State& state) {
  const KdeHome home;
  for (auto _ : state) {
    auto source = home.source();
    benchmark::DoNotOptimize(source.get());
    source.reset();
  }
}
BENCHMARK(BM_LiveCreateAndDestroy)->Name("live/create_and_destroy/qvwebproxy");

// Lookups while another thread changes kioslaverc 100 times a second, each change read at once
// (refresh) so that a new snapshot replaces the old one every 10 ms.
void BM_LiveLookupDuringChanges(benchmark::State& state) {
  const KdeHome home;
  const auto source = home.source();
  webproxy::system::SystemProxyProvider provider(source);
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::thread changer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.load(); ++n) {
      home.write(n % 2 == 0 ? "other.example:3128" : "proxy.example:3128");
      source->refresh();
      ++changes;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  const std::vector<std::wstring> urls = wideTargets();
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->proxiesFor(kTargets[i % kTargetCount].url));
    benchmark::DoNotOptimize(provider.getProxyListForUrl(urls[i++ % kTargetCount]).data());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  changer.join();
  state.counters["changes_per_s"] = static_cast<double>(changes.load()) / seconds;
}
BENCHMARK(BM_LiveLookupDuringChanges)->Name("live/lookup_during_changes/qvwebproxy")->UseRealTime();

// From the rename of a new kioslaverc to the first lookup that answers with it: the watch, the
// debounce of 250 ms and the reading.
void BM_LiveChangeToLookupKde(benchmark::State& state) {
  const KdeHome home;
  const auto source = home.source();
  int n = 0;
  for (auto _ : state) {
    const std::string proxy = "p" + std::to_string(++n) + ".example";
    const auto start = std::chrono::steady_clock::now();
    home.write(proxy + ":3128");
    while (source->proxiesFor(kTargets[0].url).front().host != proxy) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_LiveChangeToLookupKde)
    ->Name("live/change_to_lookup/kioslaverc")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// From the start of `gsettings set` (the real tool, GSettings' keyfile backend) to the first
// lookup that answers with the new host. GIO takes its backend from the process environment at
// first use, so the benchmark sets it before any GNOME source is made.
void BM_LiveChangeToLookupGnome(benchmark::State& state) {
  char pattern[] = "/tmp/webproxy-bench-gsettings-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  const std::string home = pattern;
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const std::string tool = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" + home + " gsettings set ";
  if (std::system((tool + "org.gnome.system.proxy mode manual").c_str()) != 0 ||
      std::system((tool + "org.gnome.system.proxy.http port 3128").c_str()) != 0) {
    state.SkipWithError("gsettings set failed (libglib2.0-bin, gsettings-desktop-schemas)");
    return;
  }
  webproxy::system::Options options;
  options.environment = std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "GNOME"}};
  const auto source = webproxy::system::SystemProxies::create(options);
  int n = 0;
  for (auto _ : state) {
    const std::string proxy = "g" + std::to_string(++n) + ".example";
    const auto start = std::chrono::steady_clock::now();
    if (std::system((tool + "org.gnome.system.proxy.http host " + proxy).c_str()) != 0) {
      state.SkipWithError("gsettings set failed");
      break;
    }
    const auto deadline = start + std::chrono::seconds(10);
    while (source->proxiesFor(kTargets[0].url).front().host != proxy &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::system(("rm -rf " + home).c_str());
}
BENCHMARK(BM_LiveChangeToLookupGnome)
    ->Name("live/change_to_lookup/gsettings")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
