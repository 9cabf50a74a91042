// SPDX-License-Identifier: MIT
// UTF-8 conversion and JSON escaping of the command-line programs.
#include <gtest/gtest.h>

#include <string>

#include "support/escape.h"
#include "support/json.h"
#include "support/utf8.h"

namespace {

// Builds text from code points for either width of wchar_t, so one table of cases serves both. A
// surrogate given alone passes through unchanged, which the replacement tests rely on.
std::wstring wide(std::initializer_list<char32_t> codePoints) {
  std::wstring out;
  for (const char32_t c : codePoints) {
    if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
      // For U+1F600 the offset is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten,
      // 0x200, give 0xDE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// The cases sit on both sides of each change of length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000) and of the surrogate gap (0xD7FF and 0xE000).
TEST(Utf8Test, DecodesEveryLengthAtItsBoundaries) {
  const struct {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"", L""},
      {"http://a/", L"http://a/"},
      {std::string("a\0b", 3), wide({U'a', 0, U'b'})},
      {"\x7f", wide({0x7F})},
      {"\xc2\x80", wide({0x80})},
      {"\xdf\xbf", wide({0x7FF})},
      {"\xe0\xa0\x80", wide({0x800})},
      {"\xed\x9f\xbf", wide({0xD7FF})},
      {"\xee\x80\x80", wide({0xE000})},
      {"\xe2\x82\xac", wide({0x20AC})},
      {"\xef\xbf\xbf", wide({0xFFFF})},
      {"\xf0\x90\x80\x80", wide({0x10000})},
      {"\xf0\x9d\x84\x9e", wide({0x1D11E})},
      {"\xf4\x8f\xbf\xbf", wide({0x10FFFF})},
      {"caf\xc3\xa9=[::1]:80", L"caf\xe9=[::1]:80"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", wide({0xE9, U't', 0xE9, U' ', 0x1F600})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // The old content must vanish, which shows that utf8ToWide replaces `out` rather than
    // appending to it.
    std::wstring out = L"stale";
    cli::Utf8Error error;
    ASSERT_TRUE(cli::utf8ToWide(c.bytes, out, error)) << error.reason;
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(cli::wideToUtf8(out), c.bytes);
  }
}

// The offset is that of the lead byte, not of the byte that gave the error away: in "\xe2\x82z"
// the "z" at 2 breaks the sequence, yet 0 is expected.
TEST(Utf8Test, RejectsMalformedInputAndSaysWhere) {
  const struct {
    std::string bytes;
    std::size_t offset;
    std::string reason;
  } cases[] = {
      {"\x80", 0, "unexpected continuation byte"},
      {"ab\xbf", 2, "unexpected continuation byte"},
      {"\xc0\x80", 0, "overlong encoding"},
      {"\xc1\xbf", 0, "overlong encoding"},
      {"\xe0\x80\x80", 0, "overlong encoding"},
      {"\xe0\x9f\xbf", 0, "overlong encoding"},
      {"x\xf0\x8f\xbf\xbf", 1, "overlong encoding"},
      {"\xed\xa0\x80", 0, "surrogate code point"},
      {"\xed\xbf\xbf", 0, "surrogate code point"},
      {"\xed\xa0\xbd\xed\xb8\x80", 0, "surrogate code point"},  // a pair, encoded one by one
      {"\xf4\x90\x80\x80", 0, "code point above U+10FFFF"},
      {"\xf5\x80\x80\x80", 0, "invalid byte"},
      {"\xfe", 0, "invalid byte"},
      {"\xff", 0, "invalid byte"},
      {"ok\xc3", 2, "truncated sequence"},
      {"\xe2\x82", 0, "truncated sequence"},
      {"\xc3z", 0, "truncated sequence"},
      {"\xe2\x82z", 0, "truncated sequence"},
      {"\xf0\x9f\x98", 0, "truncated sequence"},
      {"\xf0\x9f\x98\xc3\xa9", 0, "truncated sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::wstring out;
    cli::Utf8Error error;
    ASSERT_FALSE(cli::utf8ToWide(c.bytes, out, error));
    EXPECT_EQ(error.offset, c.offset);
    // The expected reason is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(error.reason, c.reason);
  }
}

TEST(Utf8Test, EveryCodePointRoundTrips) {
  std::wstring text;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Jumps over the surrogates, which wideToUtf8 would turn into U+FFFD and so could not give
    // back.
    if (c == 0xD800) c = 0xE000;
    text += wide({c});
  }
  const std::string bytes = cli::wideToUtf8(text);
  std::wstring back;
  cli::Utf8Error error;
  ASSERT_TRUE(cli::utf8ToWide(bytes, back, error)) << error.reason << " at byte " << error.offset;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, each over a
  // million characters long.
  EXPECT_TRUE(back == text);
}

TEST(Utf8Test, CodeUnitsThatAreNoCodePointBecomeReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(cli::wideToUtf8(wide({U'a', 0xD800, U'b'})), "a" + replacement + "b");
  EXPECT_EQ(cli::wideToUtf8(wide({0xDFFF})), replacement);
  // A 16-bit wchar_t cannot hold 0x110000, and -1 would become 0xFFFF there, a valid code point.
  // With 32 bits, -1 reads as 0xFFFFFFFF and is replaced.
  if (sizeof(wchar_t) == 4) {
    EXPECT_EQ(cli::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), replacement);
    EXPECT_EQ(cli::wideToUtf8(std::wstring(1, static_cast<wchar_t>(-1))), replacement);
  }
}

TEST(JsonTest, EscapesWhatJsonRequiresAndKeepsTheRest) {
  const struct {
    std::wstring text;
    std::string json;
  } cases[] = {
      {L"", R"("")"},
      {L"http://example.com/a?b=c", R"("http://example.com/a?b=c")"},
      {L"say \"hi\"", R"("say \"hi\"")"},
      {L"C:\\path\\", R"("C:\\path\\")"},
      {L"/", R"("/")"},
      {wide({0, 1, U'\t', U'\n', U'\r', 0x1F, 0x7F}),
       R"("\u0000\u0001\u0009\u000a\u000d\u001f\u007f")"},
      {wide({0x2028, 0x2029}), R"("\u2028\u2029")"},
      {wide({0xE9, 0x20AC, 0x1F600}), "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {wide({0xD800}), "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The prefix must survive, since the function appends to what the caller has already written.
    std::string out = "prefix:";
    cli::appendJsonString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.json);
  }
}

// Text that already looks like an escape has its backslash doubled, so a literal \x41 cannot be
// mistaken for an escaped character. U+0085 and U+2028 stay raw here, though appendJsonString
// escapes the latter.
TEST(EscapeTest, EscapesWhatBreaksALineOrAColumnAndKeepsTheRest) {
  const struct {
    std::wstring text;
    std::wstring alsoHex;
    std::string escaped;
  } cases[] = {
      {L"http://example.com/a?b=c d", L"", "http://example.com/a?b=c d"},
      {L"C:\\x41", L"", R"(C:\\x41)"},
      {wide({U'a', U'\t', U'b', U'\n', U'c', U'\r'}), L"", R"(a\tb\nc\r)"},
      {wide({0, 1, 0x1B, 0x1F, 0x7F}), L"", R"(\x00\x01\x1b\x1f\x7f)"},
      {wide({0x80, 0x85, 0xE9, 0x2028, 0x1F600}), L"",
       "\xc2\x80\xc2\x85\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      {wide({0xD800}), L"", "\xef\xbf\xbd"},
      {L"a b;c", L" ;", R"(a\x20b\x3bc)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    std::string out = "prefix:";
    cli::appendEscaped(out, c.text, c.alsoHex);
    EXPECT_EQ(out, "prefix:" + c.escaped);
  }
}

}  // namespace
