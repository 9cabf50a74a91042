// SPDX-License-Identifier: MIT
// The one URL reader both companions use: the host a bypass rule matches is the host a script
// is handed, and the names a script resolves go to the resolver in the same ASCII form.
#ifndef WEBPROXY_SRC_URL_URL_H_
#define WEBPROXY_SRC_URL_URL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace webproxy::url {

// An IPv4 or IPv6 address; IPv4 in the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  std::size_t size() const { return v6 ? 16 : 4; }
  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
  }
};

// A dotted-quad IPv4 address or an IPv6 address (no brackets; a "%zone" suffix is dropped).
std::optional<IpAddress> parseIpLiteral(std::string_view text);
// Whether the first `bits` bits of `address` equal those of `prefix` (same family only).
bool inPrefix(const IpAddress& address, const IpAddress& prefix, int bits);
// "a.b.c.d/n" or "v6/n" (also "[v6]/n"); n within the family's width.
std::optional<std::pair<IpAddress, int>> parseCidr(std::string_view text);

// A host name in the form DNS asks for: an ASCII name as it is, any other converted from UTF-8
// by IDNA2008 with the UTS #46 mapping, non-transitional, as browsers do ("Bücher.ch" ->
// "xn--bcher-kva.ch", upper case mapped to lower). Nothing for an empty name, a name with a NUL,
// and a name that has no ASCII form (invalid UTF-8, a disallowed character, a label over 63
// bytes once encoded).
std::optional<std::string> asciiHostName(std::string_view name);

// A name as URL hosts are read (bypass rules read theirs so too): lower case, in its ASCII form
// as a whole where it has one, else label by label (labels split at "." and the dots UTS #46
// maps to it), each label without an ASCII form kept in UTF-8 (symbols such as U+2603 that
// browsers map under UTS #46, mixed-direction labels, labels over 63 bytes, glob characters).
// Nothing for what is no name: empty, a NUL, not UTF-8, a C1 control.
std::optional<std::string> hostName(std::string_view name);

struct Url {
  std::string scheme;           // lower-case
  std::string host;             // canonical: see parseUrl
  int port = -1;                // the explicit port, else the scheme's default, else -1
  std::optional<IpAddress> ip;  // set when the host is an IP literal
};

// scheme "://" [userinfo "@"] host [":" port] [path...], blanks around it ignored; for http(s),
// ws(s), ftp and file a backslash counts as "/" and further slashes before the authority are
// skipped, as browsers do (http:///a.example/ is a.example). The host is read as browsers
// read it: percent-decoded, read by hostName, IPv4 numbers in any of the forms browsers accept
// (127.1, 0x7f.0.0.1, full-width digits) rewritten dotted, IPv6 canonical without brackets. A
// name whose last label is a number but that is no address (1.2.3.4.5, a.0x1f) stays a name,
// and an ASCII name is taken as written (an "xn--" label is not checked); browsers refuse both
// URLs, and a URL read as none would go direct. Nothing for text without an authority,
// with an empty host, a host that is not UTF-8 or holds a character no host name may hold (a C0
// or C1 control, a blank, one of "#%/:<>?@[\]^|" once decoded), a bad IPv6 literal, or a port
// outside 0..65535.
std::optional<Url> parseUrl(std::string_view text);

// What a PAC script sees of a URL: the url argument and the host argument.
struct ScriptUrl {
  std::string url;
  std::string host;  // parseUrl's host; empty when parseUrl reads nothing
};

// The URL is rewritten as browsers hand it over: scheme lower-cased, credentials and fragment
// removed, the host canonical (IPv6 in brackets), the port dropped when it is the scheme's
// default; for http(s), ws(s), ftp and file a backslash in the path becomes "/" and an empty path
// "/". The path and query are otherwise kept as written. Unless `fullUrls`, https: and wss: URLs
// keep nothing after the authority but "/". Text parseUrl cannot read loses only its
// credentials (an empty authority left is written "@", so that it reads as no host again) and
// fragment, and comes with an empty host. scriptUrl of the url it gives gives that url again.
//
// | URL                                     | url                          | host               |
// |-----------------------------------------|------------------------------|--------------------|
// | `http://u:p@Example.COM:8080/a?b#c`     | `http://example.com:8080/a?b`| `example.com`      |
// | `HTTP://a.example:80`                   | `http://a.example/`          | `a.example`        |
// | `http://Bücher.ch/x`                    | `http://xn--bcher-kva.ch/x`  | `xn--bcher-kva.ch` |
// | `http://0x7f.1/`, `http://%31%32%37.1/` | `http://127.0.0.1/`          | `127.0.0.1`        |
// | `https://a.example/secret?q`            | `https://a.example/`         | `a.example`        |
// | `wss://[2001:DB8::1]:8443/x`            | `wss://[2001:db8::1]:8443/`  | `2001:db8::1`      |
// | `https://a.example/x` (fullUrls)        | `https://a.example/x`        | `a.example`        |
// | `http://u:p@a:99999/x#f`                | `http://a:99999/x`           | (empty)            |
// | `no-scheme#f`, `mailto:a@b.example`     | `no-scheme`, unchanged       | (empty)            |
ScriptUrl scriptUrl(std::string_view text, bool fullUrls);

// 80 for http and ws, 443 for https and wss, 21 for ftp; -1 otherwise.
int defaultPort(std::string_view scheme);

std::string toLower(std::string_view text);
std::string_view trim(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Percent-decoding; malformed escapes are kept as they are.
std::string percentDecode(std::string_view text);
// A decimal port 0..65535 made only of digits; nothing otherwise.
std::optional<int> parsePort(std::string_view text);

// A proxy's "[user[:password]@]host[:port]", as settings write it.
struct ProxyAuthority {
  std::string user;           // percent-decoded
  std::string password;       // percent-decoded
  std::string_view hostPort;  // what follows the credentials
  std::string_view host;      // without brackets
  std::string_view port;      // empty when none is given
  bool bracketed = false;     // the host was written in brackets
};
// Splits at the last "@" and the last ":" (after "]" for a bracketed host). Nothing for an
// unclosed bracket or a bracket followed by anything but ":port".
std::optional<ProxyAuthority> splitProxyAuthority(std::string_view text);

}  // namespace webproxy::url

#endif  // WEBPROXY_SRC_URL_URL_H_
