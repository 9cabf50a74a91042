// SPDX-License-Identifier: MIT
// Tests of the URL reader both companions share: its tables (URLs, what a script sees of them,
// names in ASCII form), what a script sees through a real engine, and the names the script's DNS
// functions hand to the resolver.
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pac/pac_test.h"

namespace webproxy {
namespace {

using pac::testing::answerOf;
using pac::testing::mustLoad;
using pac::testing::quickOptions;
using pac::testing::RecordingResolver;

// Runs tables of URLs and names through the reader, then checks the same rules through a script
// engine. The first test covers parsing, the next two the URL text and the ASCII names derived
// from it, and the last two what a script receives and which names its DNS calls send to the
// resolver. The layers build on each other, so a change in how hosts are read can show up in
// several tests at once.
TEST(UrlReader, ReadsUrlsAsBrowsersDo) {
  // host is written without brackets for IPv6, and port is -1 where the scheme has no default, as
  // with gopher. The scheme also decides what a backslash means: in the http row it ends the
  // authority, leaving evil.example, while in the gopher row it is ordinary text, so the host
  // starts after the last @ and is c.example.
  struct Case {
    std::string text;
    const char* scheme;
    std::string host;
    int port;
    bool ip;
  } const kCases[] = {
      {"HTTP://User:P@ss@Example.COM:8080/x?y#z", "http", "example.com", 8080, false},
      {"https://a.example", "https", "a.example", 443, false},
      {"wss://a.example/", "wss", "a.example", 443, false},
      {"ftp://a.example/", "ftp", "a.example", 21, false},
      {"gopher://a.example/", "gopher", "a.example", -1, false},
      {"http://a.example:/", "http", "a.example", 80, false},
      {R"(http:///\\a.example/)", "http", "a.example", 80, false},
      {" \thttp://a.example/ \n", "http", "a.example", 80, false},
      {"http://a.example#@b.example/", "http", "a.example", 80, false},
      {"http://a.example?@b.example/", "http", "a.example", 80, false},
      {R"(http://evil.example\@localhost/)", "http", "evil.example", 80, false},
      {R"(gopher://a@b.example\@c.example/)", "gopher", "c.example", -1, false},
      {"http://example.org./", "http", "example.org.", 80, false},
      {"http://my_host/", "http", "my_host", 80, false},
      {"http://%6C%6Fcalhost:81/", "http", "localhost", 81, false},
      // Names in their ASCII form, whichever way they are written.
      {"http://Bücher.ch/", "http", "xn--bcher-kva.ch", 80, false},
      {"http://BÜCHER.CH:81/", "http", "xn--bcher-kva.ch", 81, false},
      {"http://b%C3%BCcher.ch/", "http", "xn--bcher-kva.ch", 80, false},
      {"http://xn--bcher-kva.ch/", "http", "xn--bcher-kva.ch", 80, false},
      {"http://faß.de/", "http", "xn--fa-hia.de", 80, false},  // non-transitional: ß stays
      // Without an ASCII form under IDNA2008, a label stays in UTF-8; the others are converted.
      {"http://\u2603.NET/", "http", "\u2603.net", 80, false},
      {"http://\uff21\uff22\uff0e\u2603\u3002B\u00dcCHER/", "http", "ab.\u2603.xn--bcher-kva", 80,
       false},
      {"http://\u00fc" + std::string(70, 'A') + ".ch/", "http",
       "\u00fc" + std::string(70, 'a') + ".ch", 80, false},
      // IPv4 in the forms browsers read, IPv6 canonical.
      {"http://0x7f.1/", "http", "127.0.0.1", 80, true},
      {"http://0x7f000001/", "http", "127.0.0.1", 80, true},
      {"http://0177.0.0.01/", "http", "127.0.0.1", 80, true},
      {"http://127.0.0.1./", "http", "127.0.0.1", 80, true},
      {"http://%31%32%37.1/", "http", "127.0.0.1", 80, true},
      {"http://１２７.0.0.1/", "http", "127.0.0.1", 80, true},  // full-width digits
      {"http://1.2.3.4.5/", "http", "1.2.3.4.5", 80, false},
      {"http://[2001:DB8:0::1]:81/", "http", "2001:db8::1", 81, true},
      {"ws://[::FFFF:192.0.2.1]/", "ws", "::ffff:192.0.2.1", 80, true},
      {"http://[fe80::1%25eth0]/", "http", "fe80::1", 80, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<url::Url> parsed = url::parseUrl(c.text);
    // Ends the test at the first unreadable row, since the checks below dereference the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    // Separates an address from a name that merely looks like one: 1.2.3.4.5 has five parts and
    // stays a name.
    EXPECT_EQ(parsed->ip.has_value(), c.ip);
  }
  // Text that is no URL with an authority, a bad port or bracket, a host no name may be.
  const std::string kUnreadable[] = {"",
                                     "example.com",
                                     "mailto:a@example.com",
                                     "http://",
                                     "http://u@/",
                                     "http://a:99999/",
                                     "http://a:8o/",
                                     "http://[::1/",
                                     "http://[::1]x/",
                                     "http://[not-v6]/",
                                     "http://[192.0.2.1]/",
                                     "1http://a/",
                                     std::string("http://a") + '\0' + "b.example/",
                                     "http://a%00b/",
                                     "http://a b/",
                                     "http://a%20b/",
                                     "http://a%2Fb/",
                                     "http://a%3A1/",
                                     "http://%5B::1%5D/",
                                     "http://a%zz/",
                                     "http://a<b/",
                                     "http://%FF.example/",
                                     "http://\xff.example/",
                                     "http://ab\u0080c/",
                                     "http://\u00fc\xff.example/"};
  // The row with a NUL is built from std::string pieces because a plain literal would end at that
  // character. Several rows hide a delimiter behind an escape, such as %2F or %3A; decoding must
  // not turn it into a path or port, so the whole URL is refused.
  for (const std::string& bad : kUnreadable) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(url::parseUrl(bad).has_value());
  }
}

// Credentials and the fragment go in each row that has them, and a port equal to the scheme's
// default is dropped: 0080 is read as 80 and disappears, 08080 becomes 8080. For https and wss the
// path and query are cut to a single slash unless fullUrls is set, while http keeps both.
// Backslashes become slashes in an http path, but not in its query and not under gopher.
TEST(UrlReader, GivesScriptsTheUrlWithItsCanonicalHost) {
  struct Case {
    const char* text;
    bool fullUrls;
    const char* url;
    const char* host;
  } const kCases[] = {
      {"http://u:p@Example.COM:8080/a?b#c", false, "http://example.com:8080/a?b", "example.com"},
      {"HTTP://a.example:80", false, "http://a.example/", "a.example"},
      {"http://a.example:0080/x", false, "http://a.example/x", "a.example"},
      {"http://a.example:08080", false, "http://a.example:8080/", "a.example"},
      {"http://a.example?q#f", false, "http://a.example/?q", "a.example"},
      {"http://a.example/p#f?g", false, "http://a.example/p", "a.example"},
      {R"(http://a.example\b\c?d\e)", false, R"(http://a.example/b/c?d\e)", "a.example"},
      {R"(http://evil.example\@localhost/)", false, "http://evil.example/@localhost/",
       "evil.example"},
      {"http://a@b@c.example/", false, "http://c.example/", "c.example"},
      {" http://a.example/x ", false, "http://a.example/x", "a.example"},
      {"http://Bücher.ch/x", false, "http://xn--bcher-kva.ch/x", "xn--bcher-kva.ch"},
      {"http://0x7f.1/", false, "http://127.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.1/", false, "http://127.0.0.1/", "127.0.0.1"},
      {"https://a.example/secret?q#f", false, "https://a.example/", "a.example"},
      {"wss://[2001:DB8::1]:8443/x", false, "wss://[2001:db8::1]:8443/", "2001:db8::1"},
      {"https://a.example/x?y#z", true, "https://a.example/x?y", "a.example"},
      {"gopher://a.example:70", false, "gopher://a.example:70", "a.example"},
      {R"(gopher://a.example/x\y)", false, R"(gopher://a.example/x\y)", "a.example"},
      // What the reader cannot read keeps its text, less credentials and fragment.
      {"http://u:p@a:99999/x#f", false, "http://a:99999/x", ""},
      {"https://u:p@a%20b/secret#f", false, "https://a%20b/", ""},
      {"http://u:p@/x#f", false, "http://@/x", ""},  // still no host once read again
      {"no-scheme#f", false, "no-scheme", ""},
      {"mailto:a@b.example", false, "mailto:a@b.example", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // An unreadable URL shows itself by an empty host, yet its text is still cut down: the https
    // row with a%20b loses its path as well. In the row with credentials but no host the @ has to
    // stay, because the reader skips extra slashes after http: and would otherwise take x for the
    // host.
    const url::ScriptUrl seen = url::scriptUrl(c.text, c.fullUrls);
    EXPECT_EQ(seen.url, c.url);
    EXPECT_EQ(seen.host, c.host);
  }
}

TEST(UrlReader, PutsNamesInAsciiForm) {
  // nullopt means that the name has no ASCII form at all. This is stricter than parseUrl, which
  // keeps a label it cannot convert in UTF-8: ü followed by 70 letters is a readable host there
  // and nullopt here. Pure ASCII names come back unchanged, upper case and empty labels included,
  // but an empty name or a NUL is refused.
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {"bücher.ch", "xn--bcher-kva.ch"},
      {"BÜCHER.CH", "xn--bcher-kva.ch"},
      {"faß.de", "xn--fa-hia.de"},
      {"παράδειγμα.δοκιμή", "xn--hxajbheg2az3al.xn--jxalpdlp"},
      {"Example.COM", "Example.COM"},  // ASCII as it is: DNS ignores its case
      {"a..b", "a..b"},
      {"", std::nullopt},
      {std::string("a") + '\0' + "b.example", std::nullopt},
      {std::string("b\u00fc") + '\0' + "cher.ch", std::nullopt},
      {"\xff.example", std::nullopt},
      {"ab\u0080c.example", std::nullopt},
      {"\u00fc" + std::string(70, 'a') + ".example", std::nullopt},
  };
  for (const auto& [name, ascii] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(url::asciiHostName(name), ascii);
  }
}

// Repeats a few rows of the tables above from inside a script, to show that the engine passes on
// the rewritten URL and host instead of the caller's text.
TEST(ScriptUrl, SeenThroughTheEngine) {
  struct Case {
    const char* url;
    const char* seen;  // url + " " + host
  } const kCases[] = {
      {"http://u:p@Example.COM:8080/a?b#c", "http://example.com:8080/a?b example.com"},
      {"http://a.example/#token=secret", "http://a.example/ a.example"},
      {"http://Bücher.ch/regal", "http://xn--bcher-kva.ch/regal xn--bcher-kva.ch"},
      {"http://127.1:3128/", "http://127.0.0.1:3128/ 127.0.0.1"},
      {"http://%6C%6Fcalhost/x", "http://localhost/x localhost"},
      {"http://evil.example\\@localhost/", "http://evil.example/@localhost/ evil.example"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // Joins both arguments into one answer, so a single comparison covers the URL and the host.
    EXPECT_EQ(answerOf("url + ' ' + host", c.url), c.seen);
  }
}

TEST(ScriptDns, AsksForNamesInAsciiForm) {
  // Kept in a local variable as well as in the options, so the test can ask it afterwards which
  // names it was given.
  auto resolver = std::make_shared<RecordingResolver>("192.0.2.7", "xn--bcher-kva.ch");
  pac::Options options = quickOptions();
  options.resolver = resolver;
  auto engine = mustLoad(
      "function FindProxyForURL(url, host) {"
      "  return [dnsResolve('bücher.ch'), dnsResolve('BÜCHER.CH'),"
      "          isInNet('Bücher.ch', '192.0.2.0', '255.255.255.0'),"
      "          isResolvable('ab\\u0080c.example'), dnsResolve('\\u00fc' + 'a'.repeat(70)),"
      "          dnsResolveEx('bücher.ch')].join(' ');"
      "}",
      options);
  // Both this check and the one on ok() end the test early: a null engine could not be evaluated,
  // and after a failed evaluation its error says more than a wrong answer.
  ASSERT_NE(engine, nullptr);
  pac::Evaluation evaluation = engine->evaluate("http://a.example/");
  ASSERT_TRUE(evaluation.ok()) << evaluation.error;
  // Both spellings are one name, asked once and then cached; names without an ASCII form (a C1
  // control, a label longer than 63 bytes once encoded) are unknown without a question.
  EXPECT_EQ(evaluation.answer, "192.0.2.7 192.0.2.7 true false  192.0.2.7");
  // Four of the calls concern this name, dnsResolveEx and isInNet among them, and together they
  // may cause one question. Comparing the whole list also shows that the two names without an
  // ASCII form were not sent.
  EXPECT_EQ(resolver->asked(), std::vector<std::string>{"xn--bcher-kva.ch"});
}

}  // namespace
}  // namespace webproxy
