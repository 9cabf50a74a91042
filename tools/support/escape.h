// SPDX-License-Identifier: MIT
// Escaping of text for the tools' line-oriented output.
#ifndef WEBPROXY_TOOLS_SUPPORT_ESCAPE_H_
#define WEBPROXY_TOOLS_SUPPORT_ESCAPE_H_

#include <string>
#include <string_view>

namespace cli {

// Appends `text` as UTF-8 with a backslash escape for every character that could
// break a line or a column: `\\` for a backslash, `\t`, `\n` and `\r`, `\xHH` (two
// lowercase hex digits) for the other controls U+0000 to U+001F and U+007F, and
// for each character of `alsoHex`. Every other code point is written raw; a code
// unit that is no code point becomes U+FFFD, as in appendWideAsUtf8.
void appendEscaped(std::string& out, std::wstring_view text, std::wstring_view alsoHex = {});

}  // namespace cli

#endif  // WEBPROXY_TOOLS_SUPPORT_ESCAPE_H_
