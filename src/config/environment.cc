// SPDX-License-Identifier: MIT
// The proxy environment variables, read as curl reads them, plus SOCKS_SERVER and auto_proxy.
#include <set>

#include "config/configuration.h"
#include "config/url.h"

namespace webproxy::system::detail {

namespace {

using webproxy::pac::ProxyKind;

// Builds one Configuration from a map of environment variables. readEnvironment first looks for a
// script setting, which ends the reading; otherwise it sorts the proxy variables by scheme into a
// lower-case and an upper-case table and parses their values into per-scheme lists and the
// fallback. SOCKS_SERVER is consulted only when those tables end up empty, and the no_proxy rules
// come last. The order matters: names that must not count as proxies have to leave both tables
// before the schemes are collected.
bool isSchemeText(std::string_view text, bool upper) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    bool letter = upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// A set variable's value; one set to the empty string counts as unset, as in curl.
std::optional<std::string> get(const Environment& environment, const std::string& name) {
  auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

std::optional<Proxy> parseEnvironmentProxy(std::string_view value, ProxyKind defaultKind) {
  value = trim(value);
  Proxy proxy;
  proxy.kind = defaultKind;
  if (std::size_t schemeEnd = value.find("://"); schemeEnd != std::string_view::npos) {
    std::string scheme = toLower(value.substr(0, schemeEnd));
    if (scheme == "http") {
      proxy.kind = ProxyKind::Proxy;
    } else if (scheme == "https") {
      proxy.kind = ProxyKind::Https;
    } else if (scheme == "socks4" || scheme == "socks") {
      proxy.kind = ProxyKind::Socks4;
    } else if (scheme == "socks4a") {
      proxy.kind = ProxyKind::Socks4a;  // the variant says who resolves the name: keep it
    } else if (scheme == "socks5") {
      proxy.kind = ProxyKind::Socks5;
    } else if (scheme == "socks5h") {
      proxy.kind = ProxyKind::Socks5h;
    } else {
      // An unknown scheme does not fall back to `defaultKind`, so a mistyped one is not taken for
      // an HTTP proxy.
      return std::nullopt;
    }
    value.remove_prefix(schemeEnd + 3);
  }
  std::optional<ProxyAuthority> parts =
      splitProxyAuthority(value.substr(0, value.find_first_of("/?#")));
  if (!parts) {
    return std::nullopt;
  }
  const std::string_view host = parts->host;
  const std::string_view port = parts->port;
  if (parts->bracketed) {
    std::optional<IpAddress> ip = parseIpLiteral(host);
    if (!ip || !ip->v6) {
      return std::nullopt;
    }
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) {
    return std::nullopt;
  }
  proxy.user = std::move(parts->user);
  proxy.password = std::move(parts->password);
  proxy.host = toLower(host);
  // Depends on the final kind, so it follows the scheme's reading. Plain HTTP proxies get 1080 as
  // well, where the desktop forms use 80.
  proxy.port = proxy.kind == ProxyKind::Https ? 443 : 1080;
  if (!port.empty()) {
    std::optional<int> parsed = parsePort(port);
    if (!parsed || *parsed == 0) {
      return std::nullopt;
    }
    proxy.port = *parsed;
  }
  return proxy;
}

std::optional<Configuration> readEnvironment(const Environment& environment,
                                             const Diagnostics& diagnostics) {
  Configuration config;
  config.source = Source::Environment;

  // auto_proxy wins over everything; set but empty, it asks for auto-detection.
  for (const char* name : {"auto_proxy", "AUTO_PROXY"}) {
    // Looked up directly, because get() would treat an empty value as unset and lose the request
    // for auto-detection.
    auto found = environment.find(name);
    if (found == environment.end()) {
      continue;
    }
    if (trim(found->second).empty()) {
      config.mode = Configuration::Mode::AutoDetect;
    } else {
      config.mode = Configuration::Mode::Script;
      config.scriptUrl = desktopScriptUrl(found->second).value_or(std::string(trim(found->second)));
    }
    // Leaves before no_proxy is read, so a script or auto-detection carries no bypass rules.
    return config;
  }

  // <scheme>_proxy, else <SCHEME>_PROXY (never HTTP_PROXY: in a CGI program that variable
  // comes from the client's "Proxy:" request header); all_proxy for the other schemes.
  using Named = std::pair<std::string, std::string>;  // variable name, value
  std::map<std::string, Named> lower, upper;          // by lower-case scheme
  for (const auto& [name, value] : environment) {
    // The suffix takes 6 characters and the scheme needs at least one; this also keeps size() - 6
    // below from wrapping round.
    if (value.empty() || name.size() <= 6) {
      continue;
    }
    std::string_view prefix(name.data(), name.size() - 6);
    std::string_view suffix(name.data() + name.size() - 6, 6);
    // The name must be in one case throughout: ftp_proxy and FTP_PROXY both file under "ftp",
    // Ftp_proxy under neither table.
    if (suffix == "_proxy" && isSchemeText(prefix, false)) {
      lower[std::string(prefix)] = {name, value};
    } else if (suffix == "_PROXY" && isSchemeText(prefix, true)) {
      upper[toLower(prefix)] = {name, value};
    }
  }
  // no_proxy has the shape of a scheme variable; left in, it would count as a proxy for a scheme
  // called "no".
  for (const char* skipped : {"no", "auto"}) {
    lower.erase(skipped);
    upper.erase(skipped);
  }
  // Erased whether or not it is reported, so HTTP_PROXY alone does not keep SOCKS_SERVER from
  // being used.
  if (upper.count("http") != 0) {
    if (lower.count("http") == 0) {
      tell(diagnostics,
           "HTTP_PROXY is not read (only http_proxy is): http URLs get no proxy from it");
    }
    upper.erase("http");
  }

  auto variable = [&](const std::string& scheme) -> std::optional<Named> {
    if (auto found = lower.find(scheme); found != lower.end()) {
      return found->second;
    }
    if (auto found = upper.find(scheme); found != upper.end()) {
      return found->second;
    }
    return std::nullopt;
  };
  // Each variable read and reported once, however many schemes it serves.
  std::map<std::string, std::vector<Proxy>> parsed;
  auto parse = [&](const Named& named) -> std::vector<Proxy> {
    if (auto found = parsed.find(named.first); found != parsed.end()) {
      return found->second;
    }
    std::optional<Proxy> proxy = parseEnvironmentProxy(named.second, ProxyKind::Proxy);
    // An unusable value is stored as an empty list. Its scheme is then listed without proxies and
    // goes direct instead of taking all_proxy.
    std::vector<Proxy>& result = parsed[named.first];
    if (proxy) {
      result.push_back(*proxy);
    } else {
      tell(diagnostics, named.first + "=\"" + named.second +
                            "\" is not a proxy URL; the URLs it serves go direct");
    }
    return result;
  };

  std::set<std::string> schemes;
  for (const auto& entry : lower) {
    schemes.insert(entry.first);
  }
  for (const auto& entry : upper) {
    schemes.insert(entry.first);
  }
  const bool anyProxyVariable = !schemes.empty();
  for (const std::string& scheme : schemes) {
    // `schemes` holds just the keys of the two tables, so variable() finds a value for each and
    // can be dereferenced.
    if (scheme == "all") {
      config.manual.fallback = parse(*variable(scheme));
    } else {
      config.manual.perScheme[scheme] = parse(*variable(scheme));
    }
  }
  // WebSocket URLs without a variable of their own follow http_proxy and https_proxy.
  if (config.manual.perScheme.count("ws") == 0) {
    // The upper-case http entry is gone by now, so `lower` is the one table to ask. Without
    // http_proxy no ws entry is made, and ws takes the fallback.
    if (auto found = lower.find("http"); found != lower.end()) {
      config.manual.perScheme["ws"] = parse(found->second);
    }
  }
  if (config.manual.perScheme.count("wss") == 0) {
    if (std::optional<Named> https = variable("https")) {
      config.manual.perScheme["wss"] = parse(*https);
    }
  }

  // SOCKS_SERVER (with SOCKS_VERSION 4 or 5, default 5) when no other proxy is set.
  if (!anyProxyVariable) {
    for (const char* name : {"SOCKS_SERVER", "socks_server"}) {
      if (std::optional<std::string> value = get(environment, name)) {
        std::optional<std::string> version = get(environment, "SOCKS_VERSION");
        ProxyKind kind = version && trim(*version) == "4" ? ProxyKind::Socks4 : ProxyKind::Socks5;
        std::optional<Proxy> proxy = parseEnvironmentProxy(*value, kind);
        if (proxy) {
          config.manual.fallback = {*proxy};
        } else {
          tell(diagnostics,
               std::string(name) + "=\"" + *value + "\" is not a SOCKS server; going direct");
        }
        // The first non-empty name settles it, even when unreadable: the mode is then Manual with
        // an empty fallback, which means direct.
        config.mode = Configuration::Mode::Manual;
        break;
      }
    }
  }
  if (anyProxyVariable) {
    config.mode = Configuration::Mode::Manual;
  }

  // An empty no_proxy counts as unset, so NO_PROXY is still consulted.
  std::optional<std::string> noProxy = get(environment, "no_proxy");
  if (!noProxy) {
    noProxy = get(environment, "NO_PROXY");
  }
  if (noProxy) {
    config.bypass = BypassRules::fromNoProxy(*noProxy);
  }
  // no_proxy alone still yields a configuration, in Direct mode with its rules.
  if (config.mode == Configuration::Mode::Direct && !noProxy) {
    return std::nullopt;
  }
  return config;
}

}  // namespace webproxy::system::detail
