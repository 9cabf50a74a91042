// The proxy list parser: one pass over views of the input that stops at the
// applying entry; the returned record's host is the only allocation.
//
// Long lists are searched 64 code units at a time with SSE2 bit masks (see
// record/list_scan.h); short lists, and builds without SSE2, take a plain
// character loop. Both give the same entry for every input.
#include "webproxy/proxy_list.h"

#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>

#include "record/list_scan.h"
#include "record/proxy_info_access.h"
#include "record/text.h"

namespace {

using std::wstring_view;
using webproxy::detail::Entry;

constexpr bool isDigit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

// The characters a decimal conversion skips before the sign: the ASCII ones
// directly, anything beyond ASCII as the platform classifies it.
bool isSpace(wchar_t c) noexcept {
  if (c == L' ' || (c >= L'\t' && c <= L'\r')) return true;
  return (c < 0 || c > 0x7F) && std::iswspace(static_cast<std::wint_t>(c)) != 0;
}

// Decimal into a 32-bit signed int, as a standard conversion reads it: leading
// white space, one optional sign, digits up to the first non-digit. No digits,
// or a value outside the int range, give 0.
int parsePort(const wchar_t* p, const wchar_t* const end) noexcept {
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

struct HostPort {
  wstring_view host;
  int port = 0;
};

// Host and port of an address, everything up to its first "://" dropped. A
// bracketed address ("[::1]:3128", "[::1]") is taken as one host when its first
// "]" ends the address or is followed by ":"; anything else splits at the first
// ":". Short inline loops: addresses are a few dozen code units.
HostPort splitAddress(wstring_view address) noexcept {
  address = webproxy::detail::textAfterFirst(address, L"://");
  const wchar_t* const p = address.data();
  const wchar_t* const end = p + address.size();
  const auto view = [](const wchar_t* from, const wchar_t* to) {
    return wstring_view(from, static_cast<std::size_t>(to - from));
  };
  if (p != end && *p == L'[') {
    const wchar_t* close = p + 1;
    while (close != end && *close != L']') ++close;
    if (close != end) {
      if (close + 1 == end) return {view(p + 1, close), 0};
      if (close[1] == L':') return {view(p + 1, close), parsePort(close + 2, end)};
    }
  }
  const wchar_t* colon = p;
  while (colon != end && *colon != L':') ++colon;
  if (colon == end) return {view(p, end), 0};
  return {view(p, colon), parsePort(colon + 1, end)};
}

}  // namespace

webproxy::ProxyInfo extractProxyFromUrl(const std::wstring& proxyList, const std::wstring& url) {
  const Entry entry = webproxy::detail::findApplyingEntry(proxyList, url);
  HostPort result;
  if (entry.found) result = splitAddress(entry.address);
  return webproxy::detail::ProxyInfoAccess::adopt(std::wstring(result.host), result.port);
}
