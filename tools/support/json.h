// SPDX-License-Identifier: MIT
// JSON string escaping for the command-line programs.
#ifndef WEBPROXY_TOOLS_SUPPORT_JSON_H_
#define WEBPROXY_TOOLS_SUPPORT_JSON_H_

#include <string>
#include <string_view>

namespace cli {

// Appends `text` as a quoted JSON string in UTF-8. Quotes and backslashes get
// a backslash; the controls U+0000 to U+001F and U+007F, and U+2028 and
// U+2029, are written as \uXXXX; every other code point is written raw, so
// none is lost. A code unit that is no code point becomes U+FFFD, as in
// appendWideAsUtf8.
void appendJsonString(std::string& out, std::wstring_view text);

}  // namespace cli

#endif  // WEBPROXY_TOOLS_SUPPORT_JSON_H_
