// SPDX-License-Identifier: MIT
// webproxy-fetch: fetches a URL with libcurl through the proxies a provider lists for it.
//
// The proxy settings come from the command line; the automatic URLs are never
// fetched, evaluating either one gives the --answer text. The records are tried
// in list order; the first fetch that completes wins. A record with an empty
// host (the list had no entry for the URL's scheme) or a port outside 1..65535
// cannot be used and is skipped. With no usable record the fetch goes direct,
// unless --proxy-only is given. With --system, the system companion's typed
// answer is followed instead, item by item: HTTP, HTTPS and SOCKS proxies and
// DIRECT. The body goes to stdout, everything else to stderr.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command_line_settings.h"
#include "support/escape.h"
#include "support/utf8.h"
#include "webproxy/webproxy.h"
#ifdef QVWEBPROXY_WITH_SYSTEM
#include "webproxy/system/system.h"
#endif

namespace {

constexpr const char* kName = "webproxy-fetch";

enum ExitCode : int {
  kFetched = 0,
  kInternalError = 1,
  kUsage = 2,
  kEveryProxyFailed = 3,
  kDirectFailed = 4,
  kOutputFailed = 5,  // standard output or memory failed; 3 already means every proxy failed
};

// How one attempt reaches the URL: direct when proxyUrl is empty.
struct Route {
  std::string proxyUrl;  // scheme://host:port, the scheme saying the kind
  long type = CURLPROXY_HTTP;
  std::string user;
  std::string password;
};

constexpr const char* kUsageText =
    "Usage: webproxy-fetch [options] URL\n"
    "Fetches URL (http or https) through the proxies that a webproxy::ProxyProvider\n"
    "lists for it, trying them in order, and goes direct when none is usable. The\n"
    "body goes to stdout; the proxy used (\"via proxy HOST:PORT\" or \"direct\") and\n"
    "every proxy skipped or failed go to stderr. libcurl never reads the proxy\n"
    "environment variables (--system reads them as the machine's configuration),\n"
    "and redirects are not followed.\n"
    "\n"
    "Options (arguments are UTF-8):\n"
    "  --manual LIST       manual server list, a proxy list string such as\n"
    "                      \"http=127.0.0.1:8888 https=[::1]:8888\"\n"
    "  --auto-detect URL   auto-detect URL; what evaluating it gives is --answer\n"
    "  --auto-config URL   auto-config URL; what evaluating it gives is --answer\n"
    "  --answer LIST       the proxy list string either automatic URL evaluates to\n"
    "                      (no script is fetched or run)\n"
    "  --system            this machine's proxy configuration instead (environment,\n"
    "                      GNOME or KDE; PAC scripts and auto-detection included):\n"
    "                      its answer's items are tried in order, HTTP, HTTPS and\n"
    "                      SOCKS proxies and DIRECT (a direct attempt); what goes\n"
    "                      wrong reading the configuration goes to stderr\n"
    "  --proxy-only        fail rather than go direct when no proxy is usable\n"
    "                      (with --system: DIRECT items are skipped)\n"
    "  --timeout SECONDS   time limit of each attempt (default 30)\n"
    "  -h, --help          show this text\n"
    "  --version           show the library's version\n"
    "\n"
    "The provider lists the auto-detect proxy, then the auto-config proxy, then the\n"
    "manual one, each only when its setting is given.\n"
    "\n"
    "Exit status: 0 fetched, 1 internal error, 2 usage error, 3 every proxy failed\n"
    "(or none was usable with --proxy-only), 4 the direct fetch failed, 5 the body\n"
    "or this text could not be written, or memory ran out.\n";

struct Options {
  std::string url;  // as given: libcurl takes UTF-8
  cli::SettingsArguments settings;
  bool answerGiven = false;
  bool proxyOnly = false;
  bool system = false;
  bool settingsGiven = false;
  long timeoutSeconds = 30;
  bool help = false;
  bool version = false;
};

// True when `text` is valid UTF-8; then `out` holds it decoded.
bool decodeUtf8(std::string_view text, std::wstring& out) {
  cli::Utf8Error error;
  return cli::utf8ToWide(text, out, error);
}

// Every message is one line whatever the arguments hold: it is escaped as
// webproxy-lookup escapes its output (bytes that are not UTF-8 as \xHH).
void complain(const std::string& message) {
  std::string shown;
  std::wstring wide;
  if (decodeUtf8(message, wide)) {
    cli::appendEscaped(shown, wide);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : message) {
      const auto byte = static_cast<unsigned char>(ch);
      if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
        shown.push_back(ch);
      } else {
        shown += "\\x";
        shown.push_back(kHex[byte >> 4]);
        shown.push_back(kHex[byte & 0xF]);
      }
    }
  }
  std::fprintf(stderr, "%s: %s\n", kName, shown.c_str());
}

// Fills `options` from the arguments; returns an error message, or an empty
// string when they are all right.
std::string parseArguments(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::wstring wide;
    if (!decodeUtf8(argument, wide)) {
      return "argument " + std::to_string(i) + " is not valid UTF-8";
    }
    if (argument == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
      break;
    }
    if (argument.empty() || argument.front() != '-') {
      positional.push_back(std::move(argument));
      continue;
    }
    if (argument == "-h") argument = "--help";
    std::string name = argument;
    std::string value;
    bool hasValue = false;
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    }
    if (name == "--help" || name == "--version" || name == "--proxy-only" || name == "--system") {
      if (hasValue) return name + " takes no value";
      (name == "--help"      ? options.help
       : name == "--version" ? options.version
       : name == "--system"  ? options.system
                             : options.proxyOnly) = true;
      continue;
    }
    std::wstring* target = options.settings.forOption(name);
    if (target == &options.settings.answer) options.answerGiven = true;
    if (target == nullptr && name != "--timeout") return "unknown option '" + name + "'";
    if (target != nullptr) options.settingsGiven = true;
    if (!hasValue) {
      if (i + 1 >= argc) return name + " needs a value";
      value = argv[++i];
    }
    if (target == nullptr) {  // --timeout
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400) {
        return "--timeout needs a whole number of seconds from 1 to 86400, not \"" + value + "\"";
      }
      options.timeoutSeconds = seconds;
    } else if (!decodeUtf8(value, *target)) {
      return "the value of " + name + " is not valid UTF-8";
    }
  }
  if (options.help || options.version) return {};
  if (positional.size() != 1) {
    return positional.empty() ? "no URL given" : "more than one URL given";
  }
  options.url = positional.front();
  std::wstring wide;
  if (!decodeUtf8(options.url, wide)) return "the URL is not valid UTF-8";
  if (options.system && options.settingsGiven) {
    return "--system reads this machine's settings: it takes no settings options";
  }
  if (options.answerGiven && options.settings.autoDetect.empty() &&
      options.settings.autoConfig.empty()) {
    return "--answer is only read with --auto-detect or --auto-config";
  }
  return {};
}

// libcurl's verdict on the URL: empty when it is an http or https URL.
std::string checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) throw std::bad_alloc();
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "\"" + url + "\" is not a URL libcurl accepts";
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return "\"" + url + "\" has no scheme";
  }
  const std::string lower = scheme;
  curl_free(scheme);
  if (lower != "http" && lower != "https") return "only http and https URLs are fetched";
  return {};
}

// Why a record cannot be handed to libcurl, or nullptr when it can.
const char* unusableReason(const webproxy::ProxyInfo& proxy) {
  const std::wstring& host = proxy.getHost();
  if (host.empty()) return "empty host";
  if (proxy.getPort() <= 0 || proxy.getPort() > 65535) return "port outside 1..65535";
  for (const wchar_t unit : host) {
    // These would change the meaning of the proxy URL built from the host.
    if (unit <= L' ' || unit == 0x7F || std::wcschr(L"/?#@[]\\", unit) != nullptr) {
      return "host holds a character that no host name has";
    }
  }
  return nullptr;
}

// "host:port", with an IPv6 address in brackets. In a URL the "%" before an
// IPv6 zone must be written "%25".
std::string authority(const webproxy::ProxyInfo& proxy, bool forUrl) {
  std::string host = cli::wideToUtf8(proxy.getHost());
  if (host.find(':') != std::string::npos) {
    std::string bracketed = "[";
    for (const char c : host)
      bracketed += (forUrl && c == '%') ? std::string("%25") : std::string(1, c);
    host = bracketed + "]";
  }
  return host + ":" + std::to_string(proxy.getPort());
}

// A record for a message: its host quoted, control characters shown as '?'.
std::string describe(const webproxy::ProxyInfo& proxy) {
  std::string host = cli::wideToUtf8(proxy.getHost());
  for (char& c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return "host \"" + host + "\", port " + std::to_string(proxy.getPort());
}

size_t appendBody(char* data, size_t size, size_t count, void* sink) {
  try {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

struct Outcome {
  bool fetched = false;
  long status = 0;
  std::string body;
  std::string error;
};

// The route through an HTTP proxy record of the core's.
Route httpRoute(const webproxy::ProxyInfo& proxy) {
  Route route;
  route.proxyUrl = "http://" + authority(proxy, true);
  route.user = cli::wideToUtf8(proxy.getUserName());
  if (!route.user.empty()) route.password = cli::wideToUtf8(proxy.getPassword());
  return route;
}

// One attempt, along `route`. Each attempt has a handle of its own, so no
// connection is reused from an earlier attempt.
Outcome fetchOnce(const std::string& url, const Route& route, long timeoutSeconds) {
  Outcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::bad_alloc();
  char errorText[CURL_ERROR_SIZE] = "";
  const std::string userAgent = std::string(kName) + "/" + WEBPROXY_VERSION_STRING;
  CURL* handle = curl.get();
  bool set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeoutSeconds) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_WRITEDATA, &outcome.body) == CURLE_OK;
  if (!route.proxyUrl.empty()) {
    // An empty no-proxy list overrides no_proxy from the environment, which
    // would otherwise send some hosts around the chosen proxy.
    set = set && curl_easy_setopt(handle, CURLOPT_PROXY, route.proxyUrl.c_str()) == CURLE_OK &&
          curl_easy_setopt(handle, CURLOPT_PROXYTYPE, route.type) == CURLE_OK &&
          curl_easy_setopt(handle, CURLOPT_NOPROXY, "") == CURLE_OK;
    if (!route.user.empty()) {
      set = set &&
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, route.user.c_str()) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, route.password.c_str()) == CURLE_OK;
    }
  } else {
    // An empty proxy keeps libcurl from taking one from http_proxy and the like.
    set = set && curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK;
  }
  if (!set) {
    outcome.error = "libcurl refused an option";
    return outcome;
  }
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    outcome.error = curl_easy_strerror(result);
    if (errorText[0] != '\0') outcome.error += std::string(" (") + errorText + ")";
    return outcome;
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  outcome.fetched = true;
  return outcome;
}

int deliver(const Outcome& outcome, const std::string& route) {
  std::fprintf(stderr, "%s: %s: HTTP %ld\n", kName, route.c_str(), outcome.status);
  if (std::fwrite(outcome.body.data(), 1, outcome.body.size(), stdout) != outcome.body.size() ||
      std::fflush(stdout) != 0) {
    complain("cannot write the body to stdout");
    return kOutputFailed;
  }
  return kFetched;
}

// libcurl's process-wide state, for the life of the program.
class CurlGlobal {
 public:
  CurlGlobal() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ready_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_;
};

#ifdef QVWEBPROXY_WITH_SYSTEM
// Why an item of the system's answer cannot be handed to libcurl, or nullptr.
const char* unusableReason(const webproxy::system::Proxy& proxy) {
  if (proxy.host.empty()) return "empty host";
  if (proxy.port <= 0 || proxy.port > 65535) return "port outside 1..65535";
  for (const char c : proxy.host) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit <= ' ' || unit == 0x7F || std::strchr("/?#@[]\\%", c) != nullptr) {
      return "host holds a character that no host name has";
    }
  }
  return nullptr;
}

// How the item's kind is reached with libcurl, and its name in messages.
Route systemRoute(const webproxy::system::Proxy& proxy, std::string& label) {
  using webproxy::pac::ProxyKind;
  Route route;
  const char* scheme = "http";
  switch (proxy.kind) {
    case ProxyKind::Https:
      scheme = "https";
      route.type = CURLPROXY_HTTPS;
      label = "HTTPS proxy";
      break;
    case ProxyKind::Socks:
    case ProxyKind::Socks4:
      scheme = "socks4";
      route.type = CURLPROXY_SOCKS4;
      label = "SOCKS4 proxy";
      break;
    case ProxyKind::Socks4a:
      scheme = "socks4a";
      route.type = CURLPROXY_SOCKS4A;
      label = "SOCKS4a proxy";
      break;
    case ProxyKind::Socks5:
    case ProxyKind::Socks5h:
      // The proxy resolves the URL's host name, as a SOCKS5 proxy of a browser's does.
      scheme = "socks5h";
      route.type = CURLPROXY_SOCKS5_HOSTNAME;
      label = "SOCKS5 proxy";
      break;
    default:
      route.type = CURLPROXY_HTTP;
      label = "proxy";
      break;
  }
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + proxy.host + "]" : proxy.host;
  label += " " + host + ":" + std::to_string(proxy.port);
  route.proxyUrl = std::string(scheme) + "://" + host + ":" + std::to_string(proxy.port);
  route.user = proxy.user;
  route.password = proxy.password;
  return route;
}

// Follows the system companion's typed answer for the URL, item by item.
int fetchThroughSystem(const Options& options) {
  webproxy::system::Options systemOptions;
  systemOptions.diagnostics = [](const webproxy::system::Diagnostic& diagnostic) {
    complain(diagnostic.message);  // escaped there: one line each
  };
  const auto system = webproxy::system::SystemProxies::create(systemOptions);
  std::vector<webproxy::system::Proxy> items = system->proxiesFor(options.url);
  if (items.empty()) items.emplace_back();  // not expected: an empty answer means direct
  const std::string of = " of " + std::to_string(items.size());
  std::size_t proxiesTried = 0, directTried = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const webproxy::system::Proxy& item = items[i];
    const std::string which = "item " + std::to_string(i + 1) + of;
    if (item.kind == webproxy::pac::ProxyKind::Direct) {
      if (options.proxyOnly) {
        complain("skipping " + which + " (DIRECT): --proxy-only forbids going direct");
        continue;
      }
      ++directTried;
      const Outcome outcome = fetchOnce(options.url, Route(), options.timeoutSeconds);
      if (outcome.fetched) return deliver(outcome, "direct");
      complain("direct fetch failed: " + outcome.error);
      continue;
    }
    if (const char* reason = unusableReason(item)) {
      complain("skipping " + which + " (" + webproxy::pac::keyword(item.kind) + "): " + reason);
      continue;
    }
    std::string label;
    const Route route = systemRoute(item, label);
    ++proxiesTried;
    const Outcome outcome = fetchOnce(options.url, route, options.timeoutSeconds);
    if (outcome.fetched) return deliver(outcome, "via " + label);
    complain(label + " failed: " + outcome.error);
  }
  if (proxiesTried > 0) {
    complain("every proxy failed for " + options.url);
    return kEveryProxyFailed;
  }
  if (directTried > 0) return kDirectFailed;
  complain("no usable proxy for " + options.url + ", and --proxy-only forbids going direct");
  return kEveryProxyFailed;
}
#endif

int run(int argc, char** argv) {
  Options options;
  if (const std::string error = parseArguments(argc, argv, options); !error.empty()) {
    complain(error);
    std::fprintf(stderr, "Try '%s --help'.\n", kName);
    return kUsage;
  }
  if (options.help || options.version) {
    const std::string text =
        options.help ? kUsageText : std::string(kName) + " " + WEBPROXY_VERSION_STRING + "\n";
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      complain("cannot write to stdout");
      return kOutputFailed;
    }
    return kFetched;
  }
  const CurlGlobal curlGlobal;
  if (!curlGlobal.ready()) {
    complain("libcurl failed to initialise");
    return kInternalError;
  }
  if (const std::string error = checkUrl(options.url); !error.empty()) {
    complain(error);
    return kUsage;
  }
  if (options.system) {
#ifdef QVWEBPROXY_WITH_SYSTEM
    return fetchThroughSystem(options);
#else
    complain("--system: this build has no system companion library");
    return kUsage;
#endif
  }

  std::wstring url;
  decodeUtf8(options.url, url);  // checked while parsing
  const webproxy::ProxyProvider provider(
      std::make_shared<cli::CommandLineSettings>(options.settings), {});
  const std::vector<webproxy::ProxyInfo>& proxies = provider.getProxyListForUrl(url);

  std::size_t tried = 0;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const webproxy::ProxyInfo& proxy = proxies[i];
    if (const char* reason = unusableReason(proxy)) {
      complain("skipping proxy record " + std::to_string(i + 1) + " of " +
               std::to_string(proxies.size()) + " (" + describe(proxy) + "): " + reason);
      continue;
    }
    ++tried;
    const Outcome outcome = fetchOnce(options.url, httpRoute(proxy), options.timeoutSeconds);
    if (outcome.fetched) return deliver(outcome, "via proxy " + authority(proxy, false));
    complain("proxy " + authority(proxy, false) + " failed: " + outcome.error);
  }
  if (tried > 0) {
    complain("every proxy failed for " + options.url);
    return kEveryProxyFailed;
  }
  const char* why = proxies.empty() ? "no proxy listed" : "no usable proxy listed";
  if (options.proxyOnly) {
    complain(std::string(why) + " for " + options.url + ", and --proxy-only forbids going direct");
    return kEveryProxyFailed;
  }
  complain(std::string(why) + ", going direct");
  const Outcome outcome = fetchOnce(options.url, Route(), options.timeoutSeconds);
  if (outcome.fetched) return deliver(outcome, "direct");
  complain("direct fetch failed: " + outcome.error);
  return kDirectFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    complain("out of memory");
    return kOutputFailed;
  } catch (const std::exception& error) {
    complain(std::string("internal error: ") + error.what());
  } catch (...) {
    complain("internal error");
  }
  return kInternalError;
}
