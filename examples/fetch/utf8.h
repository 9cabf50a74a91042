// UTF-8 to and from the wide strings the library works in (wchar_t holds one code point).
#ifndef WEBPROXY_EXAMPLES_FETCH_UTF8_H_
#define WEBPROXY_EXAMPLES_FETCH_UTF8_H_

#include <string>
#include <string_view>

namespace fetch {

static_assert(sizeof(wchar_t) == 4, "one wchar_t must hold one Unicode code point");

// Decodes well-formed UTF-8 into `out`, one wchar_t per code point. Returns false
// and leaves `out` unspecified for anything else: a stray continuation byte, a
// truncated sequence, an overlong form, an encoded surrogate or a value past
// U+10FFFF (the well-formed sequences of Unicode's table 3-7, and no others).
inline bool decodeUtf8(std::string_view text, std::wstring& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t trail = 0;
    char32_t code = 0;
    // The range of the first continuation byte; the lead bytes E0, ED, F0 and F4
    // narrow it to rule out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      code = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      code = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i - 1 < trail) return false;
    for (std::size_t k = 1; k <= trail; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < low || byte > high) return false;
      low = 0x80;
      high = 0xBF;
      code = (code << 6) | (byte & 0x3Fu);
    }
    out.push_back(static_cast<wchar_t>(code));
    i += trail + 1;
  }
  return true;
}

// Encodes `text` as UTF-8. A wchar_t that is no Unicode scalar value (a
// surrogate, a negative value or one past U+10FFFF) becomes U+FFFD.
inline std::string encodeUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t unit : text) {
    auto code = static_cast<char32_t>(unit);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace fetch

#endif  // WEBPROXY_EXAMPLES_FETCH_UTF8_H_
