// SPDX-License-Identifier: MIT
// Typed answer items written as proxy URLs.
#include "webproxy/system/proxy_url.h"

#include <string_view>

namespace webproxy::system {

namespace {

using webproxy::pac::ProxyKind;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Delimiters inside a user name or password must not split the URL, so each byte outside the
// unreserved set becomes %XX: '@' (0x40) is written %40.
void appendEncoded(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // The shift below needs an unsigned value; a negative char would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4U]);
      out.push_back(kHex[c & 0xfU]);
    }
  }
}

}  // namespace

// Socks and Socks4 share a scheme, so the kind cannot always be told back from the URL.
const char* urlScheme(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Direct:
      return "direct";
    case ProxyKind::Proxy:
      return "http";
    case ProxyKind::Https:
      return "https";
    case ProxyKind::Socks:
    case ProxyKind::Socks4:
      return "socks4";
    case ProxyKind::Socks4a:
      return "socks4a";
    case ProxyKind::Socks5:
      return "socks5";
    case ProxyKind::Socks5h:
      return "socks5h";
  }
  return "";
}

std::string toUrl(const Proxy& proxy, bool withCredentials) {
  const char* scheme = urlScheme(proxy.kind);
  std::string url;
  url.reserve(proxy.host.size() + 24);
  url += scheme;
  url += "://";
  if (proxy.kind == ProxyKind::Direct) {
    return url;
  }
  // A user alone gives "user@", and a password alone keeps its colon, as in ":pw@".
  if (withCredentials && (!proxy.user.empty() || !proxy.password.empty())) {
    appendEncoded(url, proxy.user);
    if (!proxy.password.empty()) {
      url.push_back(':');
      appendEncoded(url, proxy.password);
    }
    url.push_back('@');
  }
  // A colon in the host means an IPv6 literal, bracketed to keep its colons apart from the port's.
  // The '%' before a zone is escaped too: ::1%lo becomes [::1%25lo].
  if (proxy.host.find(':') != std::string::npos) {
    url.push_back('[');
    for (const char c : proxy.host) {
      url += c == '%' ? std::string_view("%25") : std::string_view(&c, 1);
    }
    url.push_back(']');
  } else {
    url += proxy.host;
  }
  url.push_back(':');
  url += std::to_string(proxy.port);
  return url;
}

}  // namespace webproxy::system
