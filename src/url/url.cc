// SPDX-License-Identifier: MIT
// Reading URLs, host names and IP literals, once for both companions.
#include "url/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace webproxy::url {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One part of a browser-style IPv4 host: decimal, 0-prefixed octal or 0x-prefixed hex.
std::optional<std::uint64_t> parseIpv4Part(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (isDigit(c)) {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffu) {
      return std::nullopt;
    }
  }
  return value;
}

// The host forms browsers read as IPv4 (1 to 4 parts, the last one filling the rest). Parts
// are read in place, so that a name costs one look at its last character.
std::optional<IpAddress> parseBrowserIpv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  // Every IPv4 form ends in a decimal or hexadecimal digit, or in the "x" of a bare "0x".
  const char last = host.empty() ? '\0' : host.back();
  if (!isDigit(last) && !((last >= 'a' && last <= 'f') || (last >= 'A' && last <= 'F')) &&
      last != 'x' && last != 'X') {
    return std::nullopt;
  }
  std::array<std::uint64_t, 4> values{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (count == values.size()) {
      return std::nullopt;
    }
    std::optional<std::uint64_t> value = parseIpv4Part(host.substr(start, dot - start));
    if (!value) {
      return std::nullopt;
    }
    values[count++] = *value;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (values[i] > 255) {
      return std::nullopt;
    }
    address |= values[i] << (8 * (3 - i));
  }
  const std::size_t rest = 4 - (count - 1);
  if (rest < 4 && values[count - 1] >= (std::uint64_t{1} << (8 * rest))) {
    return std::nullopt;
  }
  address |= values[count - 1];
  IpAddress ip;
  for (std::size_t i = 0; i < 4; ++i) {
    ip.bytes[i] = static_cast<std::uint8_t>(address >> (8 * (3 - i)));
  }
  return ip;
}

std::string format(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), text, sizeof text);
  return text;
}

bool isSpecial(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

enum class AsciiForm {
  Converted,  // the name is ASCII, or now is
  None,       // UTF-8 that IDNA2008 gives no ASCII form (a symbol, a bidi mix, a long label)
  Invalid,    // empty, a NUL, not UTF-8, a C1 control, or no memory to convert
};

// C1 controls pass UTF-8 checks but are no more a host's than C0 ones.
bool hasC1Control(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xc2 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// asciiHostName in place, so that a host already in ASCII costs no copy; `name` is left as it
// was unless converted.
AsciiForm toAscii(std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return AsciiForm::Invalid;
  }
  if (isAscii(name)) {
    return AsciiForm::Converted;
  }
  char* output = nullptr;
  const int status = idn2_to_ascii_8z(name.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (status == IDN2_OK) {
    const std::unique_ptr<char, void (*)(void*)> owned(output, idn2_free);
    name.assign(output);
    return AsciiForm::Converted;
  }
  if (status == IDN2_ENCODING_ERROR || status == IDN2_MALLOC || status == IDN2_NFC ||
      status == IDN2_ICONV_FAIL || hasC1Control(name)) {
    return AsciiForm::Invalid;
  }
  return AsciiForm::None;
}

// The length of the label separator at `text[i]`: "." or one of the dots UTS #46 maps to it
// (U+3002, U+FF0E, U+FF61); 0 when there is none.
std::size_t dotAt(std::string_view text, std::size_t i) {
  if (text[i] == '.') {
    return 1;
  }
  const std::string_view rest = text.substr(i);
  for (std::string_view dot : {"\u3002", "\uff0e", "\uff61"}) {
    if (rest.substr(0, dot.size()) == dot) {
      return dot.size();
    }
  }
  return 0;
}

// `name` with its ASCII letters lower-cased, read as a host name: in ASCII form as a whole where
// it has one, else label by label, each label with no ASCII form kept in UTF-8. False when it
// is no name at all.
bool readName(std::string& name) {
  AsciiForm form = toAscii(name);
  if (form == AsciiForm::None) {
    std::string labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      const std::size_t dot = i < name.size() ? dotAt(name, i) : 1;
      if (dot == 0) {
        continue;
      }
      std::string label = name.substr(start, i - start);
      if (!label.empty() && toAscii(label) == AsciiForm::Invalid) {
        return false;
      }
      labels.append(label);
      if (i < name.size()) {
        labels.push_back('.');
      }
      i += dot - 1;
      start = i + 1;
    }
    name = std::move(labels);
  } else if (form == AsciiForm::Invalid) {
    return false;
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return true;
}

// What no host name holds once decoded: controls, blanks and the characters that delimit a URL.
bool isForbiddenInHost(char c) {
  static constexpr std::array<bool, 128> kForbidden = [] {
    std::array<bool, 128> table{};
    for (std::size_t i = 0; i <= 0x20; ++i) {
      table[i] = true;
    }
    table[0x7f] = true;
    for (char delimiter : std::string_view("#%/:<>?@[\\]^|")) {
      table[static_cast<unsigned char>(delimiter)] = true;
    }
    return table;
  }();
  const auto u = static_cast<unsigned char>(c);
  return u < kForbidden.size() && kForbidden[u];
}

// The pieces of "scheme://authority/path?query#fragment" as written; nothing without "//".
struct Pieces {
  std::string scheme;         // lower-case
  bool special = false;       // http(s), ws(s), ftp, file
  std::string_view hostPort;  // the authority without credentials
  std::string_view host;      // without brackets
  std::string_view port;      // after the ":"; empty when none or empty
  bool bracketed = false;
  bool badBracket = false;   // unclosed, or followed by more than ":port"
  std::string_view rest;     // what follows the authority, fragment included
  bool credentials = false;  // the authority had an "@"
};

std::optional<Pieces> split(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !(isDigit(c) || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
  }
  Pieces pieces;
  pieces.scheme = toLower(text.substr(0, colon));
  pieces.special = isSpecial(pieces.scheme);
  std::string_view rest = text.substr(colon + 1);
  const bool special = pieces.special;
  auto isSlash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() < 2 || !isSlash(rest[0]) || !isSlash(rest[1])) {
    return std::nullopt;
  }
  rest.remove_prefix(2);
  // Browsers skip any further slashes before the authority of these schemes.
  while (special && !rest.empty() && isSlash(rest.front())) {
    rest.remove_prefix(1);
  }
  std::size_t end = 0;
  while (end < rest.size() && !isSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    pieces.credentials = true;
  }
  pieces.hostPort = authority;
  pieces.host = authority;
  if (!authority.empty() && authority.front() == '[') {
    // The bracket must close, and nothing but ":port" may follow it.
    const std::size_t close = authority.find(']');
    pieces.bracketed = true;
    pieces.host = authority.substr(1, close == std::string_view::npos ? close : close - 1);
    const std::string_view after =
        close == std::string_view::npos ? std::string_view() : authority.substr(close + 1);
    pieces.badBracket = close == std::string_view::npos || (!after.empty() && after[0] != ':');
    if (!after.empty()) {
      pieces.port = after.substr(1);
    }
  } else if (const std::size_t portColon = authority.rfind(':');
             portColon != std::string_view::npos) {
    pieces.host = authority.substr(0, portColon);
    pieces.port = authority.substr(portColon + 1);
  }
  pieces.rest = rest;
  return pieces;
}

// The whole URL read, or nothing; `pieces` is what was split.
std::optional<Url> read(const Pieces& pieces) {
  Url url;
  url.scheme = pieces.scheme;
  if (pieces.bracketed) {
    if (pieces.badBracket) {
      return std::nullopt;
    }
    std::optional<IpAddress> ip = parseIpLiteral(pieces.host);
    if (!ip || !ip->v6) {
      return std::nullopt;
    }
    url.ip = ip;
    url.host = format(*ip);
  } else {
    if (pieces.host.empty()) {
      return std::nullopt;
    }
    url.host = percentDecode(pieces.host);
    if (!readName(url.host)) {
      return std::nullopt;
    }
    for (char c : url.host) {
      if (isForbiddenInHost(c)) {
        return std::nullopt;
      }
    }
    if (std::optional<IpAddress> ip = parseBrowserIpv4(url.host)) {
      url.ip = ip;
      url.host = format(*ip);
    }
  }
  url.port = defaultPort(url.scheme);
  if (!pieces.port.empty()) {
    std::optional<int> value = parsePort(pieces.port);
    if (!value) {
      return std::nullopt;
    }
    url.port = *value;
  }
  return url;
}

}  // namespace

std::optional<IpAddress> parseIpLiteral(std::string_view text) {
  std::string copy(text.substr(0, text.find('%')));
  if (copy.empty() || copy.size() > 64) {
    return std::nullopt;
  }
  IpAddress ip;
  if (copy.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) {
      return std::nullopt;
    }
    ip.v6 = true;
    return ip;
  }
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

bool inPrefix(const IpAddress& address, const IpAddress& prefix, int bits) {
  if (address.v6 != prefix.v6 || bits < 0 || static_cast<std::size_t>(bits) > 8 * address.size()) {
    return false;
  }
  std::size_t whole = static_cast<std::size_t>(bits) / 8;
  if (std::memcmp(address.bytes.data(), prefix.bytes.data(), whole) != 0) {
    return false;
  }
  int remaining = bits % 8;
  if (remaining == 0) {
    return true;
  }
  auto mask = static_cast<std::uint8_t>(0xff << (8 - remaining));
  return (address.bytes[whole] & mask) == (prefix.bytes[whole] & mask);
}

std::optional<std::pair<IpAddress, int>> parseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view address = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  std::optional<IpAddress> ip = parseIpLiteral(address);
  if (!ip || bits.empty() || bits.size() > 3) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : bits) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (static_cast<std::size_t>(value) > 8 * ip->size()) {
    return std::nullopt;
  }
  return std::make_pair(*ip, value);
}

int defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return -1;
}

std::optional<std::string> asciiHostName(std::string_view name) {
  std::string ascii(name);
  if (toAscii(ascii) != AsciiForm::Converted) {
    return std::nullopt;
  }
  return ascii;
}

std::optional<std::string> hostName(std::string_view name) {
  std::string host(name);
  if (!readName(host)) {
    return std::nullopt;
  }
  return host;
}

std::optional<Url> parseUrl(std::string_view text) {
  std::optional<Pieces> pieces = split(trim(text));
  return pieces ? read(*pieces) : std::nullopt;
}

ScriptUrl scriptUrl(std::string_view text, bool fullUrls) {
  text = trim(text);
  ScriptUrl seen;
  std::optional<Pieces> pieces = split(text);
  if (!pieces) {
    seen.url.assign(text.substr(0, text.find('#')));
    return seen;
  }
  std::optional<Url> url = read(*pieces);
  seen.url = pieces->scheme;
  seen.url.append("://");
  if (url) {
    seen.host = url->host;
    if (url->ip && url->ip->v6) {
      seen.url.append("[").append(url->host).append("]");
    } else {
      seen.url.append(url->host);
    }
    if (url->port != -1 && url->port != defaultPort(url->scheme)) {
      seen.url.append(":").append(std::to_string(url->port));
    }
  } else {
    // Without its credentials, an empty authority must still read as empty, not as the path.
    seen.url.append(pieces->hostPort.empty() && pieces->credentials ? "@" : pieces->hostPort);
  }
  if (!fullUrls && (pieces->scheme == "https" || pieces->scheme == "wss")) {
    seen.url.push_back('/');
    return seen;
  }
  const std::string_view rest = pieces->rest.substr(0, pieces->rest.find('#'));
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query = rest.substr(std::min(question, rest.size()));
  if (pieces->special) {
    const std::size_t pathStart = seen.url.size();
    seen.url.append(path.empty() ? std::string_view("/") : path);
    for (std::size_t i = pathStart; i < seen.url.size(); ++i) {
      if (seen.url[i] == '\\') {
        seen.url[i] = '/';
      }
    }
  } else {
    seen.url.append(path);
  }
  seen.url.append(query);
  return seen;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = text.find('%');
  std::string out(text.substr(0, i));
  if (i == std::string_view::npos) {
    return out;
  }
  out.reserve(text.size());
  for (; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return value;
}

std::optional<ProxyAuthority> splitProxyAuthority(std::string_view text) {
  ProxyAuthority parts;
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    std::size_t colon = userinfo.find(':');
    parts.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      parts.password = percentDecode(userinfo.substr(colon + 1));
    }
    text.remove_prefix(at + 1);
  }
  parts.hostPort = text;
  parts.host = text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    parts.bracketed = true;
    parts.host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      parts.port = after.substr(1);
    }
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    parts.host = text.substr(0, colon);
    parts.port = text.substr(colon + 1);
  }
  return parts;
}

}  // namespace webproxy::url
