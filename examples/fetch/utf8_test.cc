// The fetch example's UTF-8 codec: exactly the well-formed sequences decode.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Valid {
  const char* utf8;
  const wchar_t* wide;
};

// The edges of every sequence length and of every narrowed first trail byte.
constexpr Valid kValid[] = {
    {"", L""},
    {"http://a/", L"http://a/"},
    {"\x7F", L"\x7F"},
    {"\xC2\x80", L"\x80"},
    {"\xC3\xA9", L"\xE9"},
    {"\xDF\xBF", L"\x7FF"},
    {"\xE0\xA0\x80", L"\x800"},
    {"\xE2\x82\xAC", L"\x20AC"},
    {"\xED\x9F\xBF", L"\xD7FF"},
    {"\xEE\x80\x80", L"\xE000"},
    {"\xEF\xBF\xBF", L"\xFFFF"},
    {"\xF0\x90\x80\x80", L"\x10000"},
    {"\xF0\x9D\x84\x9E", L"\x1D11E"},
    {"\xF4\x8F\xBF\xBF", L"\x10FFFF"},
    {"caf\xC3\xA9=[::1]:80", L"caf\xE9=[::1]:80"},
};

TEST(FetchUtf8, DecodesAndReencodesWellFormedText) {
  for (const Valid& c : kValid) {
    SCOPED_TRACE(c.utf8);
    std::wstring wide = L"stale";
    ASSERT_TRUE(fetch::decodeUtf8(c.utf8, wide));
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(fetch::encodeUtf8(wide), c.utf8);
  }
}

TEST(FetchUtf8, RejectsIllFormedText) {
  constexpr const char* kInvalid[] = {
      "\x80",              // continuation without a lead
      "a\xBF",             // the same after ASCII
      "\xC0\x80",          // overlong U+0000
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // lead past F4
      "\xFF",              // never a lead
      "\xC3",              // truncated at the end
      "\xE2\x82",          // truncated at the end
      "\xF0\x9D\x84",      // truncated at the end
      "\xC3"
      "A",  // trail byte not a continuation
      "\xE2\x82"
      "A",  // the same in the last place
  };
  for (const char* text : kInvalid) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::wstring wide;
    EXPECT_FALSE(fetch::decodeUtf8(text, wide));
  }
}

TEST(FetchUtf8, EncodesNonScalarValuesAsReplacementCharacter) {
  const std::wstring wide = {L'a',
                             static_cast<wchar_t>(0xD800),
                             static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000),
                             static_cast<wchar_t>(-1),
                             L'b'};
  EXPECT_EQ(fetch::encodeUtf8(wide),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

}  // namespace
