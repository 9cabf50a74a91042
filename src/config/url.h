// SPDX-License-Identifier: MIT
// The parts of a URL that proxy selection looks at, and IP address literals.
#ifndef WEBPROXY_SRC_CONFIG_URL_H_
#define WEBPROXY_SRC_CONFIG_URL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webproxy::system::detail {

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

struct Url {
  std::string scheme;  // lower-case
  std::string host;    // lower-case; an IPv6 literal without brackets, an IPv4 literal dotted
  int port = -1;       // the explicit port, else the scheme's default, else -1
  std::optional<IpAddress> ip;  // set when the host is an IP literal
};

// scheme "://" [userinfo "@"] host [":" port] [path...]; host percent-decoded and lower-cased, IPv4
// numbers in any of the forms browsers accept (127.1, 0x7f.0.0.1) rewritten dotted, IPv6 canonical.
// Nothing for text without an authority, with an empty host or with a port outside 0..65535.
std::optional<Url> parseUrl(std::string_view text);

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

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_URL_H_
