// The proxy list parser: one pass over views of the input that stops at the
// applying entry; the returned record's host is the only allocation.
#include "webproxy/proxy_list.h"

#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>

#include "record/proxy_info_access.h"
#include "record/text.h"

namespace {

using std::wstring_view;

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
int parsePort(wstring_view text) noexcept {
  const wchar_t* p = text.data();
  const wchar_t* const end = p + text.size();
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

// Whether `url` begins with `scheme` followed by "://".
bool schemeApplies(wstring_view scheme, wstring_view url) noexcept {
  const auto n = scheme.size();
  return url.size() >= n + 3 && url.compare(0, n, scheme) == 0 && url[n] == L':' &&
         url[n + 1] == L'/' && url[n + 2] == L'/';
}

struct HostPort {
  wstring_view host;
  int port = 0;
};

// Host and port of an address. A bracketed address ("[::1]:3128", "[::1]") is
// taken as one host when its first "]" ends the address or is followed by ":";
// anything else splits at the first ":".
HostPort splitAddress(wstring_view address) noexcept {
  if (!address.empty() && address.front() == L'[') {
    const auto close = address.find(L']');
    if (close != wstring_view::npos &&
        (close + 1 == address.size() || address[close + 1] == L':')) {
      const wstring_view host = address.substr(1, close - 1);
      if (close + 1 == address.size()) return {host, 0};
      return {host, parsePort(address.substr(close + 2))};
    }
  }
  const auto colon = address.find(L':');
  if (colon == wstring_view::npos) return {address, 0};
  return {address.substr(0, colon), parsePort(address.substr(colon + 1))};
}

// The applying entry of `list` for `url` and where its address starts; empty
// `found` when no entry applies.
struct Applying {
  bool found = false;
  wstring_view address;
};

Applying findApplying(wstring_view list, wstring_view url) noexcept {
  const wchar_t* p = list.data();
  const wchar_t* const end = p + list.size();
  for (;;) {
    const wchar_t* const start = p;
    const wchar_t* equals = nullptr;
    for (; p != end; ++p) {
      const wchar_t c = *p;
      if (c == L' ' || c == L';') break;
      if (c == L'=' && equals == nullptr) equals = p;
    }
    if (equals == nullptr) {
      return {true, wstring_view(start, static_cast<std::size_t>(p - start))};
    }
    if (schemeApplies(wstring_view(start, static_cast<std::size_t>(equals - start)), url)) {
      return {true, wstring_view(equals + 1, static_cast<std::size_t>(p - equals - 1))};
    }
    if (p == end) return {};
    ++p;  // past the separator; an entry follows it, perhaps an empty one
  }
}

}  // namespace

webproxy::ProxyInfo extractProxyFromUrl(const std::wstring& proxyList, const std::wstring& url) {
  const Applying applying = findApplying(proxyList, url);
  HostPort result;
  if (applying.found) {
    result = splitAddress(webproxy::detail::textAfterFirst(applying.address, L"://"));
  }
  return webproxy::detail::ProxyInfoAccess::adopt(std::wstring(result.host), result.port);
}
