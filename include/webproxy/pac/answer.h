// SPDX-License-Identifier: MIT
// A proxy auto-config script's answer as a typed list, and its conversion into a proxy list string.
#ifndef WEBPROXY_PAC_ANSWER_H_
#define WEBPROXY_PAC_ANSWER_H_

#include <string>
#include <string_view>
#include <vector>

#include "webproxy/pac/export.h"

namespace webproxy::pac {

// The kinds of item an answer may hold. Socks4a and Socks5h (the proxy resolves the host name)
// come from proxy URLs in the environment only: no script answer has them, because browsers
// read no such keyword either.
enum class ProxyKind { Direct, Proxy, Https, Socks, Socks4, Socks5, Socks4a, Socks5h };

// The kind's keyword in upper case: "DIRECT", "PROXY", "HTTPS", "SOCKS", "SOCKS4", "SOCKS5",
// "SOCKS4A", "SOCKS5H"; "" for a value outside the enumeration. The returned text is static.
// parseAnswer reads the first six only.
WEBPROXY_PAC_API const char* keyword(ProxyKind kind);

// One item of an answer. `host` is a name or an address, IPv6 literals without brackets; `port`
// is 1..65535, and 0 for DIRECT.
struct ProxyItem {
  ProxyKind kind = ProxyKind::Direct;
  std::string host;
  int port = 0;
};

// An answer read item by item, in the script's order. `skipped` holds every non-empty item that
// was not understood (an unknown keyword, a missing or bad port, text after DIRECT), verbatim
// without surrounding blanks.
struct ParsedAnswer {
  std::vector<ProxyItem> items;
  std::vector<std::string> skipped;
};

// Reads an answer such as "PROXY a.example:8080; SOCKS5 [2001:db8::1]:1080; DIRECT".
//
//   answer  = item *( ";" item )
//   item    = *blank [ "DIRECT" | kw 1*blank endpoint ] *blank
//   kw      = "PROXY" | "HTTPS" | "SOCKS" | "SOCKS4" | "SOCKS5"     ; any case
//   endpoint = host ":" port | "[" ipv6 "]" ":" port
//   blank   = " " | "\t" | "\r" | "\n"
//
// | Item                 | Result                                  |
// |----------------------|-----------------------------------------|
// | `direct`             | Direct                                  |
// | `PROXY a:8080`       | Proxy a 8080                            |
// | `proxy   a:8080  `   | Proxy a 8080                            |
// | `HTTPS [::1]:443`    | Https ::1 443                           |
// | `SOCKS a:1080`       | Socks a 1080                            |
// | `` (empty)           | nothing                                 |
// | `PROXY a`            | skipped (no port)                       |
// | `PROXY a:0`, `a:1e3` | skipped (port not 1..65535 in decimal)  |
// | `QUIC a:443`         | skipped (unknown keyword)               |
//
// Never fails: anything it does not understand goes to `skipped`.
WEBPROXY_PAC_API ParsedAnswer parseAnswer(std::string_view answer);

// The answer as the core library's proxy list string, for a settings source's findProxyForURL:
// PROXY and HTTPS items become `host:port` (IPv6 hosts in brackets), separated by single blanks;
// SOCKS items of every kind are left out, because the core's records carry no kind and its
// clients take every record for an HTTP proxy; the first DIRECT ends the list. When nothing is
// left the result is the empty string, which the core reads as a record with an empty host:
// nothing usable, go direct. The text is converted from UTF-8 (a host is ASCII in practice).
//
// | Answer                                | Proxy list string   |
// |---------------------------------------|---------------------|
// | `PROXY a:1; HTTPS b:2`                | `a:1 b:2`           |
// | `SOCKS s:1080; PROXY a:1`             | `a:1`               |
// | `PROXY a:1; DIRECT; PROXY b:2`        | `a:1`               |
// | `DIRECT`, `SOCKS5 s:1`                | (empty)             |
// | `PROXY [2001:db8::1]:3128`            | `[2001:db8::1]:3128`|
WEBPROXY_PAC_API std::wstring toProxyList(const ParsedAnswer& answer);

}  // namespace webproxy::pac

#endif  // WEBPROXY_PAC_ANSWER_H_
