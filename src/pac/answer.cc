// SPDX-License-Identifier: MIT
// Reading a script's answer into typed items, and its proxy list string.
#include "webproxy/pac/answer.h"

#include <array>
#include <charconv>
#include <utility>

namespace webproxy::pac {
namespace {

// Cuts a script's answer at its semicolons, types each piece, and turns typed items back into a
// wide-character list. parseAnswer trims each piece and gives it to readItem, which matches the
// keyword in kKeywords and leaves the rest to readEndpoint and readPort. A piece that fails at any
// of these steps is kept as text in `skipped`, and parsing goes on. toProxyList works on the
// parsed items alone, widening hosts through appendUtf8.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Only `a` is folded, so `b` must already be upper case, as the names in kKeywords are.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c != b[i]) {
      return false;
    }
  }
  return true;
}

// The keywords a script's answer may use, and the names of the kinds no answer holds.
constexpr std::size_t kAnswerKeywords = 6;
// Order matters: readItem searches only the first kAnswerKeywords entries, so "SOCKS5H h:1080" is
// skipped although keyword() can name that kind.
constexpr std::array<std::pair<ProxyKind, std::string_view>, 8> kKeywords{{
    {ProxyKind::Direct, "DIRECT"},
    {ProxyKind::Proxy, "PROXY"},
    {ProxyKind::Https, "HTTPS"},
    {ProxyKind::Socks, "SOCKS"},
    {ProxyKind::Socks4, "SOCKS4"},
    {ProxyKind::Socks5, "SOCKS5"},
    {ProxyKind::Socks4a, "SOCKS4A"},
    {ProxyKind::Socks5h, "SOCKS5H"},
}};

// A decimal port in 1..65535, or 0.
int readPort(std::string_view text) {
  // Five digits cannot overflow an int; "00080" still reads as 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) {
    return 0;
  }
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses "80x"; from_chars accepts a minus sign, so the range check has to catch
  // "-5".
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return 0;
  }
  return port;
}

// "host:port" or "[v6]:port" into the item; false when malformed.
bool readEndpoint(std::string_view text, ProxyItem& item) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // In "[::1]:8080" the bracket closes at 4, giving host "::1" and the port from 6 on; "[::1]"
    // alone fails here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return false;  // an IPv6 literal needs its brackets here
    }
  }
  if (host.empty() || host.find_first_of(kBlanks) != std::string_view::npos ||
      host.find_first_of("[]/@") != std::string_view::npos) {
    return false;
  }
  // The item is already changed when a bad port makes this return false, so callers must use it
  // only on true.
  item.host = std::string(host);
  item.port = readPort(port);
  return item.port != 0;
}

bool readItem(std::string_view text, ProxyItem& item) {
  const std::size_t end = text.find_first_of(kBlanks);
  const std::string_view word = text.substr(0, end);
  const std::string_view rest =
      end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
  for (std::size_t k = 0; k < kAnswerKeywords; ++k) {
    const auto& [kind, name] = kKeywords[k];
    if (equalsIgnoringCase(word, name)) {
      item.kind = kind;
      // DIRECT takes no endpoint: "DIRECT h:80" is refused as a whole.
      if (kind == ProxyKind::Direct) {
        return rest.empty();
      }
      return readEndpoint(rest, item);
    }
  }
  return false;
}

// Each undecodable byte becomes one U+FFFD and decoding resumes at the very next byte, so a
// cut-off e2 82 gives two.
void appendUtf8(std::wstring& out, std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xc2 && lead < 0xe0) {
      length = 2;
      c = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      length = 3;
      c = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead < 0xf5) {
      length = 4;
      c = lead & 0x07u;
    }
    bool ok = length != 0 && i + length <= in.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      ok = (next & 0xc0u) == 0x80u;
      c = (c << 6) | (next & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Bytes e0 80 80 pass the continuation test but decode to 0, below the 0x800 minimum for three
    // bytes.
    if (!ok || c < kMin[length] || (c >= 0xd800 && c < 0xe000) || c > 0x10ffff) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += length;
  }
}

}  // namespace

// The pointer is to a string literal, so it is NUL-terminated and never freed; a kind outside the
// table gives "".
const char* keyword(ProxyKind kind) {
  for (const auto& [k, name] : kKeywords) {
    if (k == kind) {
      return name.data();
    }
  }
  return "";
}

ParsedAnswer parseAnswer(std::string_view answer) {
  ParsedAnswer parsed;
  while (true) {
    const std::size_t semicolon = answer.find(';');
    const std::string_view text = trim(answer.substr(0, semicolon));
    // Empty pieces, as in "DIRECT;;" or a blank answer, count neither as items nor as skipped.
    if (!text.empty()) {
      ProxyItem item;
      if (readItem(text, item)) {
        parsed.items.push_back(std::move(item));
      } else {
        parsed.skipped.emplace_back(text);
      }
    }
    if (semicolon == std::string_view::npos) {
      break;
    }
    answer.remove_prefix(semicolon + 1);
  }
  return parsed;
}

// DIRECT ends the list, while SOCKS kinds are passed over: "PROXY a:80; SOCKS b:1080; HTTPS c:443;
// DIRECT; PROXY d:81" gives "a:80 c:443".
std::wstring toProxyList(const ParsedAnswer& answer) {
  std::wstring list;
  for (const ProxyItem& item : answer.items) {
    if (item.kind == ProxyKind::Direct) {
      break;
    }
    if (item.kind != ProxyKind::Proxy && item.kind != ProxyKind::Https) {
      continue;
    }
    if (!list.empty()) {
      list.push_back(L' ');
    }
    // readEndpoint strips the brackets and lets a colon into a host only from the bracketed form,
    // so a colon here means they must go back.
    const bool v6 = item.host.find(':') != std::string::npos;
    if (v6) {
      list.push_back(L'[');
    }
    appendUtf8(list, item.host);
    if (v6) {
      list.push_back(L']');
    }
    list.push_back(L':');
    list += std::to_wstring(item.port);
  }
  return list;
}

}  // namespace webproxy::pac
