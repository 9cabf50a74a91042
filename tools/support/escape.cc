// SPDX-License-Identifier: MIT
// Backslash escaping over wide text.
#include "support/escape.h"

#include "support/utf8.h"

namespace cli {

void appendEscaped(std::string& out, std::wstring_view text, std::wstring_view alsoHex) {
  static constexpr char kHex[] = "0123456789abcdef";
  // There is no step here because nextCodePoint moves `i`, by two units when it joins a surrogate
  // pair.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = nextCodePoint(text, i);
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        // What is escaped here lies below 0x80, so two digits hold it: 0x1B gives \x1b. The cases
        // above come first, so naming a tab in `alsoHex` still gives \t.
        if (c < 0x20 || c == 0x7F ||
            (c < 0x80 && alsoHex.find(static_cast<wchar_t>(c)) != std::wstring_view::npos)) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          appendUtf8(out, c);
        }
    }
  }
}

}  // namespace cli
