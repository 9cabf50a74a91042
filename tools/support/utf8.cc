// SPDX-License-Identifier: MIT
// A strict UTF-8 decoder and encoder over wchar_t of either width.
#include "support/utf8.h"

#include <cwchar>
#include <type_traits>

namespace cli {
namespace {

constexpr bool kWideIs16Bit = WCHAR_MAX <= 0xFFFF;

constexpr bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Expects a code point already checked by utf8ToWide; it does no checking itself.
void appendCodePoint(std::wstring& out, char32_t c) {
  if (kWideIs16Bit && c > 0xFFFF) {
    // U+1D11E leaves 0xD11E, whose halves 0x34 and 0x11E give the pair 0xD834 0xDD1E.
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(c));
  }
}

}  // namespace

bool utf8ToWide(std::string_view in, std::wstring& out, Utf8Error& error) {
  out.clear();
  // Enough for any input, as no sequence decodes to more units than it has bytes: four bytes give
  // two units at most.
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t length;
    char32_t c;
    char32_t smallest;  // below it the form is overlong
    // The lead ranges leave out 0xC0 and 0xC1, which could only start overlong forms, and 0xF5
    // upwards, which would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07u, smallest = 0x10000;
    } else {
      error = {i, lead >= 0x80 && lead <= 0xBF   ? "unexpected continuation byte"
                  : lead == 0xC0 || lead == 0xC1 ? "overlong encoding"
                                                 : "invalid byte"};
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      // The bound is tested before the byte is read. Running out of input and meeting a byte that
      // is no continuation are reported alike.
      if (i + k >= n || (static_cast<unsigned char>(in[i + k]) & 0xC0u) != 0x80) {
        error = {i, "truncated sequence"};
        return false;
      }
      // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3Fu);
    }
    // Needs the finished value, as the lead byte alone does not settle it: E0 80 80 gives 0, below
    // 0x800, while E0 A0 80 gives exactly 0x800.
    if (c < smallest) {
      error = {i, "overlong encoding"};
      return false;
    }
    if (isSurrogate(c)) {
      error = {i, "surrogate code point"};
      return false;
    }
    // Still needed after the lead check, because F4 90 80 80 gives 0x110000.
    if (c > 0x10FFFF) {
      error = {i, "code point above U+10FFFF"};
      return false;
    }
    appendCodePoint(out, c);
    i += length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  // Must come before the length is chosen, or a surrogate would be written as three bytes that
  // utf8ToWide rejects.
  if (isSurrogate(c) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The caller must make sure that `i` is below in.size(); it is not checked here.
char32_t nextCodePoint(std::wstring_view in, std::size_t& i) {
  // Through an unsigned type of the same width, so a negative wchar_t (where
  // it is signed) lands above U+10FFFF rather than sign-extending oddly.
  using Unit = std::conditional_t<kWideIs16Bit, char16_t, char32_t>;
  const char32_t c = static_cast<Unit>(in[i++]);
  if (kWideIs16Bit && c >= 0xD800 && c <= 0xDBFF && i < in.size()) {
    const char32_t low = static_cast<Unit>(in[i]);
    // The second unit is only looked at until it proves to be a low surrogate. Otherwise `i` stays
    // on it, so the next call reads it as a character of its own.
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

void appendWideAsUtf8(std::string& out, std::wstring_view in) {
  for (std::size_t i = 0; i < in.size();) appendUtf8(out, nextCodePoint(in, i));
}

std::string wideToUtf8(std::wstring_view in) {
  std::string out;
  // Only a starting size: text outside ASCII takes more bytes than units, and the string then
  // grows.
  out.reserve(in.size());
  appendWideAsUtf8(out, in);
  return out;
}

}  // namespace cli
