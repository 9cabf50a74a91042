// SPDX-License-Identifier: MIT
// The proxy list parser: one pass over views of the input that stops at the
// applying entry; the returned record's host is the only allocation.
//
// Long lists are searched 64 code units at a time with SSE2 bit masks (see
// record/list_scan.h); short lists, and builds without SSE2, take a plain
// character loop. Both give the same entry for every input.
#include "webproxy/proxy_list.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "record/list_scan.h"
#include "record/proxy_info_access.h"

namespace {

using std::wstring_view;
using webproxy::detail::Entry;

constexpr bool isDigit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

// The white space skipped before the sign: what the "C" locale classifies as
// such, and nothing else under any locale. Reading the process's locale would
// make the port depend on it, and race with a thread that calls setlocale.
constexpr bool isSpace(wchar_t c) noexcept { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Decimal into a 32-bit signed int, as a standard conversion reads it: leading
// white space, one optional sign, digits up to the first non-digit. No digits,
// or a value outside the int range, give 0.
__attribute__((noinline)) int convertPort(const wchar_t* p, const wchar_t* const end) noexcept {
  while (p != end && isSpace(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == L'+' || *p == L'-')) {
    negative = *p == L'-';
    ++p;
  }
  if (p == end || !isDigit(*p)) return 0;
  const std::uint64_t limit = negative ? 2147483648U : 2147483647U;
  std::uint64_t value = 0;
  for (; p != end && isDigit(*p); ++p) {
    value = value * 10 + static_cast<std::uint64_t>(*p - L'0');
    if (value > limit) return 0;
  }
  return negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
}

// As convertPort; inline for what most ports are, one to nine digits and
// nothing else (one unsigned comparison tells a digit).
inline int parsePort(const wchar_t* p, const wchar_t* const end) noexcept {
  const auto n = static_cast<std::size_t>(end - p);
  if (n - 1 < 9) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (; i != n; ++i) {
      const auto digit = static_cast<std::uint32_t>(p[i]) - std::uint32_t{L'0'};
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (i == n) return static_cast<int>(value);
  }
  return convertPort(p, end);
}

struct HostPort {
  wstring_view host;
  int port = 0;
};

// Host and port of an address, everything up to its first "://" dropped. A
// bracketed address ("[::1]:3128", "[::1]") is taken as one host when its first
// "]" ends the address or is followed by ":"; anything else splits at the first
// ":".
HostPort splitAddress(const Entry& entry, wstring_view list) noexcept {
  const wstring_view address = entry.address;
  const auto marks = entry.marked ? entry.marks : webproxy::detail::addressMarks(address, list);
  if (marks.hostStart != address.size() && address[marks.hostStart] == L'[') {
    const wstring_view rest = address.substr(marks.hostStart);
    const auto close = rest.find(L']');
    if (close != wstring_view::npos && (close + 1 == rest.size() || rest[close + 1] == L':')) {
      const wstring_view host = rest.substr(1, close - 1);
      if (close + 1 == rest.size()) return {host, 0};
      const wstring_view port = rest.substr(close + 2);
      return {host, parsePort(port.data(), port.data() + port.size())};
    }
  }
  const wstring_view host = address.substr(marks.hostStart, marks.colon - marks.hostStart);
  if (marks.colon == address.size()) return {host, 0};
  return {host, parsePort(address.data() + marks.colon + 1, address.data() + address.size())};
}

}  // namespace

// Aligned to 64 bytes: where the linker happened to put it moved the time of
// short lists by 5%.
__attribute__((aligned(64))) webproxy::ProxyInfo extractProxyFromUrl(const std::wstring& proxyList,
                                                                     const std::wstring& url) {
  Entry entry;
  webproxy::detail::findApplyingEntry(proxyList, url, entry);
  HostPort result;
  if (entry.found) result = splitAddress(entry, proxyList);
  return webproxy::detail::ProxyInfoAccess::adopt(std::wstring(result.host), result.port);
}
