// SPDX-License-Identifier: MIT
// The reference reading of the proxy list format is written for obviousness,
// not speed: it copies every entry and converts the port with std::stoi.
#include "proxy_list_check.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <vector>

#include "webproxy/proxy_list.h"

namespace webproxy::fuzzing {

namespace {

constexpr wchar_t kNul = L'\0';

// Code units that a 32-bit wchar_t can hold but no valid text contains.
constexpr wchar_t rawUnit(std::uint32_t value) {
  return static_cast<wchar_t>(static_cast<std::int32_t>(value));
}

// Bytes 0x00-0x1F: the characters that drive the parser, made frequent.
const std::wstring* lowToken(std::size_t byte) {
  static const std::wstring kTokens[] = {
      std::wstring(1, kNul),
      L" ",
      L";",
      L"=",
      L":",
      L"://",
      L"[",
      L"]",
      L"\t",
      L"\n",
      L"\v",
      L"\f",
      L"\r",
      L"+",
      L"-",
      L"0",
      L"9",
      L"http",
      L"https",
      L"ftp",
      std::wstring(1, rawUnit(0xA0)),      // no-break space: not white space
      std::wstring(1, rawUnit(0x1680)),    // white space in UTF-8 locales, never skipped
      std::wstring(1, rawUnit(0x2003)),    // white space in UTF-8 locales
      std::wstring(1, rawUnit(0x3000)),    // white space in UTF-8 locales
      std::wstring(1, rawUnit(0x1C)),      // a separator in some classifications
      std::wstring(1, rawUnit(0x85)),      // next line
      std::wstring(1, rawUnit(0x10000)),   // first code unit above U+FFFF
      std::wstring(1, rawUnit(0x1F600)),   // an emoji
      std::wstring(1, rawUnit(0x10FFFF)),  // last code point
      std::wstring(1, rawUnit(0x110000)),  // beyond Unicode
      std::wstring(1, rawUnit(0xFFFFFFFF)),
      L"2147483648",
  };
  return byte < std::size(kTokens) ? &kTokens[byte] : nullptr;
}

// Bytes from 0x80: longer fragments and odd code units; the rest of the
// range up to 0xFD stands for itself.
const std::wstring* highToken(std::size_t byte) {
  static const std::wstring kTokens[] = {
      L"2147483647",
      L"-2147483648",
      L"-2147483649",
      L"4294967296",
      L"99999999999999999999",
      L"::1",
      L"[::1]:80",
      L"0x50",
      L"=://",
      L"socks",
      L"proxy.example",
      L"user:pass@",
      std::wstring(1, rawUnit(0xFEFF)),
      std::wstring(1, rawUnit(0x200B)),
      std::wstring(1, rawUnit(0x2028)),
      std::wstring(1, rawUnit(0xD800)),
      std::wstring(1, rawUnit(0xFFFF)),
      std::wstring(1, rawUnit(0x7FFFFFFF)),
      std::wstring(1, rawUnit(0x80000000)),
      std::wstring(1, rawUnit(0x30)) + std::wstring(1, rawUnit(0x660)),  // "0" and an Arabic digit
  };
  return byte >= 0x80 && byte - 0x80 < std::size(kTokens) ? &kTokens[byte - 0x80] : nullptr;
}

constexpr std::uint8_t kRaw = 0xFE;
constexpr std::uint8_t kUrlStarts = 0xFF;

std::vector<std::wstring> splitEntries(const std::wstring& list) {
  std::vector<std::wstring> entries;
  std::wstring::size_type start = 0;
  for (;;) {
    const auto separator = list.find_first_of(L" ;", start);
    if (separator == std::wstring::npos) {
      entries.push_back(list.substr(start));
      return entries;
    }
    entries.push_back(list.substr(start, separator - start));
    start = separator + 1;
  }
}

std::wstring textAfterFirst(const std::wstring& text, const std::wstring& marker) {
  const auto pos = text.find(marker);
  return pos == std::wstring::npos ? text : text.substr(pos + marker.size());
}

int portOf(const std::wstring& text) {
  // std::stoi as in the "C" locale: only its white space before the sign.
  const auto start = text.find_first_not_of(L" \t\n\v\f\r");
  if (start == std::wstring::npos) return 0;
  const wchar_t first = text[start];
  if (first != L'+' && first != L'-' && (first < L'0' || first > L'9')) return 0;
  try {
    return std::stoi(text.substr(start));
  } catch (const std::exception&) {
    return 0;
  }
}

HostPort readAddress(const std::wstring& address) {
  // A bracketed address is one host when its first "]" ends the address or is
  // followed by ":"; otherwise the ordinary rule applies.
  if (address.substr(0, 1) == L"[") {
    const auto close = address.find(L']');
    if (close != std::wstring::npos && close + 1 == address.size()) {
      return {address.substr(1, close - 1), 0};
    }
    if (close != std::wstring::npos && address[close + 1] == L':') {
      return {address.substr(1, close - 1), portOf(address.substr(close + 2))};
    }
  }
  const auto colon = address.find(L':');
  if (colon == std::wstring::npos) return {address, 0};
  return {address.substr(0, colon), portOf(address.substr(colon + 1))};
}

void printText(const char* name, const std::wstring& text) {
  std::fprintf(stderr, "  %s (%zu code units): \"", name, text.size());
  for (const wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != L'\\' && c != L'"') {
      std::fputc(static_cast<char>(c), stderr);
    } else {
      std::fprintf(stderr, "\\x{%X}", static_cast<unsigned>(c));
    }
  }
  std::fputs("\"\n", stderr);
}

}  // namespace

ListAndUrl decodeInput(const std::uint8_t* data, std::size_t size) {
  ListAndUrl result;
  std::wstring* out = &result.list;
  bool inUrl = false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    if (byte == kUrlStarts && !inUrl) {
      inUrl = true;
      out = &result.url;
    } else if (byte == kRaw && i + 4 < size) {
      std::uint32_t value = 0;
      for (int k = 0; k < 4; ++k) value = (value << 8) | data[++i];
      out->push_back(rawUnit(value));
    } else if (const std::wstring* token = byte < 0x80 ? lowToken(byte) : highToken(byte)) {
      out->append(*token);
    } else {
      out->push_back(static_cast<wchar_t>(byte));
    }
  }
  if (!inUrl) result.url = L"http://example.com/";
  return result;
}

HostPort expectedProxy(const std::wstring& list, const std::wstring& url) {
  for (const std::wstring& entry : splitEntries(list)) {
    const auto equals = entry.find(L'=');
    if (equals != std::wstring::npos) {
      const std::wstring prefix = entry.substr(0, equals) + L"://";
      if (url.substr(0, prefix.size()) != prefix) continue;
    }
    return readAddress(textAfterFirst(textAfterFirst(entry, L"="), L"://"));
  }
  return {};
}

void checkProxyList(const std::wstring& list, const std::wstring& url) {
  const ProxyInfo actual = extractProxyFromUrl(list, url);
  const HostPort expected = expectedProxy(list, url);
  if (actual.getHost() == expected.host && actual.getPort() == expected.port &&
      actual.getUserName().empty() && actual.getPassword().empty()) {
    return;
  }
  std::fputs("extractProxyFromUrl disagrees with the reference reading\n", stderr);
  printText("list", list);
  printText("url", url);
  printText("host", actual.getHost());
  printText("expected host", expected.host);
  std::fprintf(stderr, "  port %d, expected port %d\n", actual.getPort(), expected.port);
  printText("user name", actual.getUserName());
  printText("password", actual.getPassword());
  std::abort();
}

}  // namespace webproxy::fuzzing
