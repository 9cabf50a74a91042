// SPDX-License-Identifier: MIT
// UTF-8 to wide text and back, by hand, so that the result never depends on the
// process locale.
#ifndef WEBPROXY_TOOLS_SUPPORT_UTF8_H_
#define WEBPROXY_TOOLS_SUPPORT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Where and why a byte string is not UTF-8.
struct Utf8Error {
  std::size_t offset = 0;  // of the first byte of the bad sequence
  const char* reason = "";
};

// Decodes `in` into `out` (one code unit per code point where wchar_t holds 32
// bits, surrogate pairs where it holds 16). Rejects overlong forms, surrogate
// code points, code points above U+10FFFF, stray continuation bytes and
// truncated sequences. Returns true on success; on failure fills `error` and
// leaves `out` unspecified.
bool utf8ToWide(std::string_view in, std::wstring& out, Utf8Error& error);

// Appends the UTF-8 form of `codePoint`; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// Appends `in` as UTF-8. A code unit that is no code point (a lone surrogate,
// a value above U+10FFFF) becomes U+FFFD; valid text round-trips exactly.
void appendWideAsUtf8(std::string& out, std::wstring_view in);

// `in` as a UTF-8 string, by the same rule as appendWideAsUtf8.
std::string wideToUtf8(std::wstring_view in);

// Reads the code point that starts at `in[i]` and advances `i` past it,
// combining a surrogate pair where wchar_t holds 16 bits. Invalid code units
// come back as they are, for the caller to judge.
char32_t nextCodePoint(std::wstring_view in, std::size_t& i);

}  // namespace cli

#endif  // WEBPROXY_TOOLS_SUPPORT_UTF8_H_
