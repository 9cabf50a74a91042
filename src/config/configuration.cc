// SPDX-License-Identifier: MIT
// What the configuration readers share: manual proxies by scheme and the desktops' forms.
#include "config/configuration.h"

#include "url/url.h"

namespace webproxy::system::detail {

// Turns proxy settings in the desktops' forms into ManualProxies and script URLs, and passes
// messages to a listener when one is set. Each host text goes through parseDesktopProxy, the
// results together through desktopProxies, which settles the schemes, and forScheme answers from
// that table. The parsers report nothing themselves: unusable text comes back as nullopt, and
// wording a message is left to the caller.
void tell(const Diagnostics& diagnostics, const std::string& message) {
  if (diagnostics) {
    diagnostics(message);
  }
}

// The lookup is exact, so `scheme` must be spelled as the keys are. The reference points into this
// object and ends with it.
const std::vector<Proxy>& ManualProxies::forScheme(const std::string& scheme) const {
  auto found = perScheme.find(scheme);
  return found != perScheme.end() ? found->second : fallback;
}

// Schemes listed with empty lists do not count, so a table that can only answer "direct" is empty.
bool ManualProxies::empty() const {
  for (const auto& entry : perScheme) {
    if (!entry.second.empty()) {
      return false;
    }
  }
  return fallback.empty();
}

std::optional<Proxy> parseDesktopProxy(std::string_view host, int port, bool socks) {
  std::string_view value = url::trim(host);
  if (value.empty()) {
    return std::nullopt;
  }
  Proxy proxy;
  proxy.kind = socks ? webproxy::pac::ProxyKind::Socks5 : webproxy::pac::ProxyKind::Proxy;
  if (std::size_t schemeEnd = value.find("://"); schemeEnd != std::string_view::npos) {
    if (socks && url::equalsIgnoreCase(value.substr(0, schemeEnd), "socks4")) {
      proxy.kind = webproxy::pac::ProxyKind::Socks4;
    }
    value.remove_prefix(schemeEnd + 3);
  }
  std::optional<url::ProxyAuthority> parts =
      url::splitProxyAuthority(value.substr(0, value.find('/')));
  if (!parts) {
    return std::nullopt;
  }
  std::string_view name = parts->host;
  std::string_view portText = parts->port;
  // Splitting at a colon could take the last group of fe80::1 for a port, so the undivided text is
  // tried as an address too.
  if (std::optional<url::IpAddress> bare = url::parseIpLiteral(parts->hostPort);
      !parts->bracketed && bare && bare->v6) {
    name = parts->hostPort;  // an IPv6 literal written without brackets has no port of its own
    portText = {};
  }
  proxy.user = std::move(parts->user);
  proxy.password = std::move(parts->password);
  if (name.empty()) {
    return std::nullopt;
  }
  proxy.host = url::toLower(name);
  if (!portText.empty()) {
    // A port in the host text beats `port`, and a bad one or 0 rejects the proxy; an out-of-range
    // `port` such as 70000 merely gives way to the default.
    std::optional<int> parsed = url::parsePort(portText);
    if (!parsed || *parsed == 0) {
      return std::nullopt;
    }
    proxy.port = *parsed;
  } else if (port > 0 && port <= 65535) {
    proxy.port = port;
  } else {
    proxy.port = socks ? 1080 : 80;
  }
  return proxy;
}

ManualProxies desktopProxies(const std::optional<Proxy>& http, const std::optional<Proxy>& https,
                             const std::optional<Proxy>& ftp, const std::optional<Proxy>& socks) {
  ManualProxies proxies;
  if (socks) {
    proxies.fallback = {*socks};
  }
  if (!http && !https && !ftp) {
    return proxies;
  }
  if (http) {
    proxies.perScheme["http"] = {*http};
  }
  if (https) {
    proxies.perScheme["https"] = {*https};
  }
  if (ftp) {
    proxies.perScheme["ftp"] = {*ftp};
  }
  // With ftp alone this is empty: ws and wss get no entry and, the fallback being empty too, go
  // direct.
  const std::optional<Proxy>& webSocket = socks ? socks : https ? https : http;
  if (webSocket) {
    proxies.perScheme["ws"] = {*webSocket};
    proxies.perScheme["wss"] = {*webSocket};
  }
  return proxies;
}

std::optional<std::string> desktopScriptUrl(std::string_view value) {
  value = url::trim(value);
  if (value.empty()) {
    return std::nullopt;
  }
  if (value.front() == '/') {
    return "file://" + std::string(value);
  }
  std::size_t colon = value.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = value[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    // Just the scheme's shape is checked: "3x:y" fails at its first character, and what follows
    // the colon passes unread.
    if (!alpha && (i == 0 || !(digit || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
  }
  return std::string(value);
}

}  // namespace webproxy::system::detail
