// SPDX-License-Identifier: MIT
// extractProxyFromUrl: which entry applies, how its address is read, and how
// its port is converted.
#include "webproxy/proxy_list.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include "proxy_list_check.h"

namespace {

struct Case {
  const wchar_t* list;
  const wchar_t* url;
  const wchar_t* host;
  int port;
};

void expectCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::Message() << "list \"" << c->list << "\", url \"" << c->url << "\"");
    const webproxy::ProxyInfo info = extractProxyFromUrl(c->list, c->url);
    EXPECT_EQ(info.getHost(), c->host);
    EXPECT_EQ(info.getPort(), c->port);
    EXPECT_EQ(info.getUserName(), L"");
    EXPECT_EQ(info.getPassword(), L"");
  }
}

template <std::size_t N>
void expectCases(const Case (&cases)[N]) {
  expectCases(cases, cases + N);
}

TEST(ProxyListTest, PicksTheFirstEntryThatAppliesToTheScheme) {
  const Case cases[] = {
      {L"http=proxy:3128 other:8080", L"http://a.example/", L"proxy", 3128},
      {L"http=proxy:3128 other:8080", L"ftp://a.example/", L"other", 8080},
      {L"http=proxy:3128;ftp=other:8080", L"ftp://a.example/", L"other", 8080},
      {L"ftp=other:8080 http=proxy:3128", L"http://a.example/", L"proxy", 3128},
      {L"other:8080 http=proxy:3128", L"http://a.example/", L"other", 8080},
      // The test covers the "://", so a shorter scheme does not take a longer one's URLs.
      {L"http=proxy:3128", L"https://a.example/", L"", 0},
      {L"https=proxy:3128", L"http://a.example/", L"", 0},
      // Exact and case-sensitive, from the URL's first code unit.
      {L"http=proxy:3128", L"HTTP://a.example/", L"", 0},
      {L"http=proxy:3128", L" http://a.example/", L"", 0},
      {L"http=proxy:3128 other:8080", L" http://a.example/", L"other", 8080},
      {L"ttp=proxy:3128", L"http://a.example/", L"", 0},
      {L"http=proxy:3128", L"http://", L"proxy", 3128},
      {L"http=proxy:3128", L"http:/a.example/", L"", 0},
      {L"http=proxy:3128", L"http", L"", 0},
      {L"http=proxy:3128", L"", L"", 0},
      // An empty scheme tests "://" alone.
      {L"=proxy:3128", L"://a.example/", L"proxy", 3128},
      {L"=proxy:3128", L"http://a.example/", L"", 0},
      // A "=" anywhere makes the entry scheme-qualified.
      {L"proxy:3128=8080", L"proxy:3128://x", L"8080", 0},
      {L"proxy:3128=8080", L"http://a.example/", L"", 0},
      {L"http://a.example/?q=1", L"http://a.example/", L"", 0},
      {L"http://a.example/?q=1", L"http://a.example/?q://b", L"1", 0},
      // An applying entry with nothing after its "=" ends the search empty.
      {L"http= other:8080", L"http://a.example/", L"", 0},
      // No word means anything of its own.
      {L"DIRECT", L"http://a.example/", L"DIRECT", 0},
      {L"DIRECT proxy:3128", L"http://a.example/", L"DIRECT", 0},
      {L"PROXY proxy:3128", L"http://a.example/", L"PROXY", 0},
  };
  expectCases(cases);
}

TEST(ProxyListTest, EveryBlankOrSemicolonEndsAnEntryAndEmptyEntriesApply) {
  const Case cases[] = {
      {L"", L"http://a.example/", L"", 0},
      {L" ", L"http://a.example/", L"", 0},
      {L";", L"http://a.example/", L"", 0},
      {L" proxy:3128", L"http://a.example/", L"", 0},
      {L";proxy:3128", L"ftp://a.example/", L"", 0},
      {L"proxy:3128;", L"http://a.example/", L"proxy", 3128},
      {L"proxy;other", L"http://a.example/", L"proxy", 0},
      {L"proxy; other", L"http://a.example/", L"proxy", 0},
      {L"http=proxy:3128; ftp=other:8080", L"ftp://a.example/", L"", 0},
      {L"http=proxy:3128;;ftp=other:8080", L"ftp://a.example/", L"", 0},
      {L"http=proxy:3128  ftp=other:8080", L"ftp://a.example/", L"", 0},
      {L"http=proxy:3128 ftp=other:8080 ", L"gopher://a.example/", L"", 0},
      {L"http=proxy:3128 ftp=other:8080", L"gopher://a.example/", L"", 0},
      // Nothing else separates.
      {L"proxy:3128,other:8080", L"http://a.example/", L"proxy", 3128},
      {L"proxy:3128\nother:8080", L"http://a.example/", L"proxy", 3128},
      {L"proxy\t:3128", L"http://a.example/", L"proxy\t", 3128},
  };
  expectCases(cases);
}

TEST(ProxyListTest, ReadsTheAddressAfterTheFirstEqualsAndTheFirstSchemeMark) {
  const Case cases[] = {
      {L"http=http://proxy:3128", L"http://a.example/", L"proxy", 3128},
      {L"ftp://proxy:3128", L"http://a.example/", L"proxy", 3128},
      {L"http=proxy=other:3128", L"http://a.example/", L"proxy=other", 3128},
      {L"ftp://other://proxy:3128", L"http://a.example/", L"other", 0},
      {L"http=http://", L"http://a.example/", L"", 0},
      {L"proxy", L"http://a.example/", L"proxy", 0},
      {L"proxy:", L"http://a.example/", L"proxy", 0},
      {L":3128", L"http://a.example/", L"", 3128},
      // Credentials are not recognised: the user name becomes the host.
      {L"user:secret@proxy:3128", L"http://a.example/", L"user", 0},
      {L"user:42@proxy:3128", L"http://a.example/", L"user", 42},
      // Host text is taken unchanged.
      {L"Proxy.Example.", L"http://a.example/", L"Proxy.Example.", 0},
  };
  expectCases(cases);
}

TEST(ProxyListTest, TakesABracketedAddressAsOneHost) {
  const Case cases[] = {
      {L"[::1]:8080", L"http://a.example/", L"::1", 8080},
      {L"[::1]", L"http://a.example/", L"::1", 0},
      {L"[]:80", L"http://a.example/", L"", 80},
      {L"[::1]:", L"http://a.example/", L"::1", 0},
      {L"http=[fe80::1]:3128", L"http://a.example/", L"fe80::1", 3128},
      {L"http=http://[2001:db8::2]:3128/", L"http://a.example/", L"2001:db8::2", 3128},
      {L"[::1]:80:90", L"http://a.example/", L"::1", 80},
      // Anything else follows the ordinary rule.
      {L"[::1]x:80", L"http://a.example/", L"[", 0},
      {L"[::1", L"http://a.example/", L"[", 0},
      {L"[proxy]]:80", L"http://a.example/", L"[proxy]]", 80},
      {L"x[::1]:80", L"http://a.example/", L"x[", 0},
  };
  expectCases(cases);
}

TEST(ProxyListTest, ConvertsThePortAsASigned32BitDecimal) {
  const Case cases[] = {
      {L"h:3128/path", L"http://a/", L"h", 3128},
      {L"h:3128:8080", L"http://a/", L"h", 3128},
      {L"h:3128abc", L"http://a/", L"h", 3128},
      {L"h:+3128", L"http://a/", L"h", 3128},
      {L"h:-1", L"http://a/", L"h", -1},
      {L"h:0", L"http://a/", L"h", 0},
      {L"h:65536", L"http://a/", L"h", 65536},
      {L"h:0080", L"http://a/", L"h", 80},
      {L"h:0x50", L"http://a/", L"h", 0},
      {L"h:2147483647", L"http://a/", L"h", 2147483647},
      {L"h:-2147483648", L"http://a/", L"h", -2147483647 - 1},
      {L"h:2147483648", L"http://a/", L"h", 0},
      {L"h:-2147483649", L"http://a/", L"h", 0},
      {L"h:00000000002147483647", L"http://a/", L"h", 2147483647},
      {L"h:99999999999999999999999", L"http://a/", L"h", 0},
      {L"h:\t3128", L"http://a/", L"h", 3128},
      {L"h:\n\v\f\r3128", L"http://a/", L"h", 3128},
      {L"h:+", L"http://a/", L"h", 0},
      {L"h:-", L"http://a/", L"h", 0},
      {L"h:+-1", L"http://a/", L"h", 0},
      {L"h:- 1", L"http://a/", L"h", 0},
      {L"h:abc", L"http://a/", L"h", 0},
      {L"h:/3128", L"http://a/", L"h", 0},
  };
  expectCases(cases);
}

// The white space before the digits is the "C" locale's set under every
// locale, also where the locale classifies more characters as white space.
TEST(ProxyListTest, SkipsTheSameWhiteSpaceUnderEveryLocale) {
  const struct {
    const wchar_t* list;
    int port;
  } cases[] = {
      {L"h:\t\n\v\f\r80", 80},  // a blank would end the entry
      {L"h:\u3000"
       L"80",
       0},
      {L"h:\u00A0"
       L"80",
       0},
      {L"h:\u2003"
       L"80",
       0},
      {L"h:\t\u3000"
       L"80",
       0},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    SCOPED_TRACE(locale);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(c.list)));
      EXPECT_EQ(extractProxyFromUrl(c.list, L"http://a/").getPort(), c.port);
    }
  }
  // The UTF-8 locale would have skipped U+3000, so the table shows a difference.
  EXPECT_NE(std::iswspace(0x3000), 0);
  std::setlocale(LC_ALL, "C");
}

TEST(ProxyListTest, HandlesCodeUnitsOutsideAscii) {
  using namespace std::string_literals;
  const std::wstring list = L"\U0001F600=h\0st:80 g:1"s;
  EXPECT_EQ(extractProxyFromUrl(list, L"\U0001F600://a").getHost(), L"h\0st"s);
  EXPECT_EQ(extractProxyFromUrl(list, L"\U0001F600://a").getPort(), 80);
  EXPECT_EQ(extractProxyFromUrl(list, L"http://a").getHost(), L"g");
}

TEST(ProxyListTest, FindsTheLastEntryOfALongList) {
  std::wstring list;
  for (int i = 0; i < 2000; ++i)
    list += L"s" + std::to_wstring(i) + L"=host" + std::to_wstring(i) + L":1;";
  list += L"http=last:3128";
  const webproxy::ProxyInfo info = extractProxyFromUrl(list, L"http://a.example/");
  EXPECT_EQ(info.getHost(), L"last");
  EXPECT_EQ(info.getPort(), 3128);
  EXPECT_EQ(extractProxyFromUrl(list, L"s1999://a").getHost(), L"host1999");
}

// In a long list, an entry that begins like the URL but does not apply makes
// the search read the URL for where a scheme may end, and pass over later
// entries whose "=" stands elsewhere. Every "://" before the URL's first
// separator or "=" counts, not only the first one.
TEST(ProxyListTest, ReadsEverySchemeTheUrlAllowsAfterANearMiss) {
  const struct {
    std::wstring url;
    std::wstring nearMiss;
    std::wstring applying;
    const wchar_t* host;  // "fallback" when no qualified entry applies
  } cases[] = {
      {L"http://a/", L"https=no:1", L"http=yes:2", L"yes"},
      {L"http://a:8080/", L"https=no:1", L"http=yes:2", L"yes"},
      {L"p://a://b", L"p://x=no:1", L"p://a=yes:2", L"yes"},
      {L"p://a://b", L"p://x=no:1", L"p=yes:2", L"yes"},
      {L"h:x://a", L"h=no:1", L"h:x=yes:2", L"yes"},
      {L"h=x://a", L"h=no:1", L"h=yes:2", L"fallback"},
      // URLs of 32 to 64 units, read in two groups.
      {L"http://www.example.com/index.html", L"https=no:1", L"http=yes:2", L"yes"},
      {L"p://a://" + std::wstring(30, L'b'), L"p://x=no:1", L"p://a=yes:2", L"yes"},
      {L"h" + std::wstring(33, L'p') + L"://x", L"h=no:1",
       L"h" + std::wstring(33, L'p') + L"=yes:2", L"yes"},
      {L"h=x://" + std::wstring(30, L'a'), L"h=no:1", L"h=yes:2", L"fallback"},
      {L"h;x://" + std::wstring(30, L'a'), L"h=no:1", L"h=yes:2", L"fallback"},
      {L"h" + std::wstring(59, L'p') + L"://x", L"h=no:1",
       L"h" + std::wstring(59, L'p') + L"=yes:2", L"yes"},
      {L"h" + std::wstring(61, L'p') + L"://x", L"h=no:1",
       L"h" + std::wstring(61, L'p') + L"=yes:2", L"yes"},
  };
  std::wstring filler;
  for (int i = 0; i < 40; ++i) filler += L"q=x;";
  for (const auto& c : cases) {
    std::wstring list = filler;
    list.append(c.nearMiss).append(L";").append(filler).append(c.applying).append(L";fallback:1");
    SCOPED_TRACE(testing::Message()
                 << "near miss \"" << c.nearMiss << "\", url \"" << c.url << "\"");
    EXPECT_EQ(extractProxyFromUrl(list, c.url).getHost(), c.host);
  }
}

// Long lists are searched in blocks of code units; what stands where a block
// or a group inside it ends must not matter. The applying entry is moved one
// unit at a time across the first boundaries, and the list ends at every
// length around them.
TEST(ProxyListTest, FindsTheEntryWhereverItStands) {
  const struct {
    const wchar_t* tail;
    const wchar_t* host;
  } tails[] = {
      {L"http=[::1]:80", L"::1"}, {L"http=host:80 more=x:1", L"host"}, {L"plain:80", L"plain"}};
  for (std::size_t offset = 0; offset < 140; ++offset) {
    if (offset == 1 || offset == 2) continue;  // no entry that does not apply is this short
    // Entries for another scheme, then one that pads to exactly `offset`.
    std::wstring list;
    if (offset != 0) {
      const std::size_t fours = (offset - 3) / 4;
      for (std::size_t i = 0; i < fours; ++i) list += L"q=x;";
      list += L"q=" + std::wstring(offset - 3 - 4 * fours, L'x') + L";";
    }
    for (const auto& t : tails) {
      const std::wstring whole = list + t.tail;
      SCOPED_TRACE(testing::Message() << "list \"" << whole << "\"");
      const webproxy::ProxyInfo info = extractProxyFromUrl(whole, L"http://a/");
      EXPECT_EQ(info.getHost(), t.host);
      EXPECT_EQ(info.getPort(), 80);
    }
  }
}

// Generated lists of every length up to a few blocks, built from pieces that
// make entries apply or not, with units beyond ASCII whose low byte is a
// separator or "=", negative units, and the units that narrowing saturates to.
// They are compared with the fuzzer's reference reading of the format.
TEST(ProxyListTest, AgreesWithADirectReadingOnGeneratedLists) {
  const wchar_t negativeEquals = static_cast<wchar_t>(static_cast<std::int32_t>(0x8000003D));
  const std::vector<std::wstring> pieces = {L"http=",
                                            L"h=",
                                            L"=",
                                            L"ht",
                                            L"p",
                                            L"x:1",
                                            L":80",
                                            L"[::1]:2",
                                            L"]",
                                            L"[",
                                            L"://",
                                            L"/",
                                            L" ",
                                            L";",
                                            L";",
                                            L" ",
                                            L"\u013B",
                                            L"\u0120",
                                            std::wstring(1, negativeEquals),
                                            std::wstring(1, static_cast<wchar_t>(-128)),
                                            std::wstring(1, static_cast<wchar_t>(127)),
                                            L"\U0001F600",
                                            L"\U0001F600=",
                                            L"-5",
                                            L"99999999999",
                                            L"https=",
                                            L"a://b=",
                                            L"h" + std::wstring(60, L'p') + L"="};
  const std::vector<std::wstring> urls = {
      L"http://a/",
      L"h://x",
      L"://x",
      L"ht",
      L"",
      L"\U0001F600://a",
      std::wstring(1, static_cast<wchar_t>(127)) + L"://a",
      std::wstring(1, static_cast<wchar_t>(-128)) + L"://a",
      L"p://a://b",
      // What the scheme of an applying entry may be: the
      // URL's text up to a "://" before any "=" or separator.
      L"https://a/",
      L"a://b://c",
      L"h=x://a",
      L"http://a/?q=http://b",
      L"http://a:8080/",
      L"h:x://a",
      L"h" + std::wstring(59, L'p') + L"://x",
      L"h" + std::wstring(60, L'p') + L"://x",
      L"h" + std::wstring(61, L'p') + L"://x",
      L"http://" + std::wstring(70, L'a') + L"://b",
  };
  std::mt19937 random(12345);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t length = random() % 300;
    std::wstring list;
    while (list.size() < length) list += pieces[random() % pieces.size()];
    list.resize(length);
    for (const std::wstring& url : urls) {
      const webproxy::fuzzing::HostPort expected = webproxy::fuzzing::expectedProxy(list, url);
      const webproxy::ProxyInfo info = extractProxyFromUrl(list, url);
      if (info.getHost() != expected.host || info.getPort() != expected.port) {
        ADD_FAILURE() << "list of " << list.size() << " units, round " << round << ", url \"" << url
                      << "\": got \"" << info.getHost() << "\":" << info.getPort()
                      << ", expected \"" << expected.host << "\":" << expected.port;
        return;
      }
    }
  }
}

}  // namespace
