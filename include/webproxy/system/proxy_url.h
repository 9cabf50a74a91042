// SPDX-License-Identifier: MIT
// A typed answer's items as the proxy URLs that HTTP clients take (libcurl's CURLOPT_PROXY,
// GLib's proxy addresses, the all_proxy variable's form).
#ifndef WEBPROXY_SYSTEM_PROXY_URL_H_
#define WEBPROXY_SYSTEM_PROXY_URL_H_

#include <string>

#include "webproxy/pac/answer.h"
#include "webproxy/system/export.h"
#include "webproxy/system/system_proxies.h"

namespace webproxy::system {

// The URL scheme of an item's kind:
//
// | kind              | scheme      | what the client does                                |
// |-------------------|-------------|-----------------------------------------------------|
// | Direct            | `direct`    | connects to the origin itself                       |
// | Proxy             | `http`      | talks HTTP to the proxy (CONNECT for TLS origins)   |
// | Https             | `https`     | the same, over TLS to the proxy                     |
// | Socks, Socks4     | `socks4`    | SOCKS4, resolving the origin's name itself          |
// | Socks4a           | `socks4a`   | SOCKS4a: the proxy resolves the name                |
// | Socks5            | `socks5`    | SOCKS5                                              |
// | Socks5h           | `socks5h`   | SOCKS5, the proxy resolves the name                 |
//
// Where each kind comes from:
//   - a PAC script's `SOCKS` is SOCKS4 (as browsers read it), `SOCKS4` and `SOCKS5` are themselves;
//     a script has no way to ask for the 4a or 5h variants;
//   - GNOME's and KDE's SOCKS settings are SOCKS5, unless the host is written `socks4://...`;
//   - SOCKS_SERVER is SOCKS5, SOCKS4 with SOCKS_VERSION=4;
//   - a proxy variable's URL keeps its scheme: `socks4://` and `socks://` SOCKS4, `socks4a://`
//     Socks4a, `socks5://` Socks5, `socks5h://` Socks5h.
// Note that libcurl's `socks5://` resolves the name locally, while GLib's SOCKS5 and browsers'
// pass it to the proxy: a host that must not resolve names itself maps Socks5 to `socks5h`.
//
// The text is static; "" for a value outside the enumeration.
WEBPROXY_SYSTEM_API const char* urlScheme(webproxy::pac::ProxyKind kind);

// The item as a URL: `direct://` for Direct, otherwise `SCHEME://HOST:PORT` with the scheme of
// urlScheme, an IPv6 host in brackets (a zone's "%" written "%25") and no trailing "/":
//   http://proxy.example:3128   https://[2001:db8::1]:443   socks5://socks.example:1080
// With `withCredentials` and a user or password set, they come before the host
// percent-encoded (every byte but ASCII letters, digits and "-._~"), as `user:password@`,
// or `user@` when the password is empty; without, the URL holds no credentials at all, so
// it is fit for logs and messages.
WEBPROXY_SYSTEM_API std::string toUrl(const Proxy& proxy, bool withCredentials = false);

}  // namespace webproxy::system

#endif  // WEBPROXY_SYSTEM_PROXY_URL_H_
