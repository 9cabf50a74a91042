// SPDX-License-Identifier: MIT
// JSON string escaping over wide text.
#include "support/json.h"

#include "support/utf8.h"

namespace cli {

void appendJsonString(std::string& out, std::wstring_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = nextCodePoint(text, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        // Every control as \u00XX, one form for all; also the two
        // separators that some JavaScript parsers take for line ends.
        if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        } else {
          appendUtf8(out, c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace cli
