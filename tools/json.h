// JSON output for the lookup tool: string escaping and one record per line.
#ifndef WEBPROXY_TOOLS_JSON_H_
#define WEBPROXY_TOOLS_JSON_H_

#include <string>
#include <string_view>

namespace lookup {

// Appends `text` as a quoted JSON string in UTF-8. Quotes and backslashes get
// a backslash; the controls U+0000 to U+001F and U+007F, and U+2028 and
// U+2029, are written as \uXXXX; every other code point is written raw, so
// none is lost. A code unit that is no code point becomes U+FFFD, as in
// appendWideAsUtf8.
void appendJsonString(std::string& out, std::wstring_view text);

}  // namespace lookup

#endif  // WEBPROXY_TOOLS_JSON_H_
