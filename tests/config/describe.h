// SPDX-License-Identifier: MIT
// Typed answers written as short text, so that tables of cases read as the configurations do.
#ifndef WEBPROXY_TESTS_CONFIG_DESCRIBE_H_
#define WEBPROXY_TESTS_CONFIG_DESCRIBE_H_

#include <string>
#include <vector>

#include "webproxy/system/system_proxies.h"

namespace webproxy::system::testing {

// "DIRECT", "PROXY host:port", "HTTPS host:port", "SOCKS4 ...", "SOCKS5 ...", with
// "user:password@" before the host when set and IPv6 hosts in brackets; items joined by "; ".
inline std::string describe(const std::vector<Proxy>& proxies) {
  std::string text;
  for (const Proxy& proxy : proxies) {
    if (!text.empty()) {
      text += "; ";
    }
    text += webproxy::pac::keyword(proxy.kind);
    if (proxy.kind == webproxy::pac::ProxyKind::Direct) {
      continue;
    }
    text += ' ';
    if (!proxy.user.empty() || !proxy.password.empty()) {
      text += proxy.user + ":" + proxy.password + "@";
    }
    text += proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    text += ":" + std::to_string(proxy.port);
  }
  return text;
}

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_DESCRIBE_H_
