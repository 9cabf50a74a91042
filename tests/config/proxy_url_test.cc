// SPDX-License-Identifier: MIT
// Typed items as proxy URLs: the exact text, and libcurl's own URL parser reading each one back
// into the same host, port and credentials.
#include "webproxy/system/proxy_url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace webproxy::system {
namespace {

using webproxy::pac::ProxyKind;

// One row serves two tests: the exact text of both forms is compared, and libcurl then parses
// withCredentials back into the fields of proxy.
struct Case {
  Proxy proxy;
  const char* url;              // toUrl(proxy)
  const char* withCredentials;  // toUrl(proxy, true)
};

// Each proxy is listed as kind, host, port, user, password. An IPv6 host gains brackets, and the %
// before its zone becomes %25, since a bare % would start an escape: fe80::1%eth0 is written
// [fe80::1%25eth0].
const Case kCases[] = {
    {{ProxyKind::Direct, "", 0, "", ""}, "direct://", "direct://"},
    {{ProxyKind::Direct, "ignored", 1, "u", "p"}, "direct://", "direct://"},
    {{ProxyKind::Proxy, "proxy.example", 3128, "", ""},
     "http://proxy.example:3128",
     "http://proxy.example:3128"},
    {{ProxyKind::Https, "tls.example", 443, "", ""},
     "https://tls.example:443",
     "https://tls.example:443"},
    {{ProxyKind::Socks, "s", 1080, "", ""}, "socks4://s:1080", "socks4://s:1080"},
    {{ProxyKind::Socks4, "192.0.2.1", 1081, "", ""},
     "socks4://192.0.2.1:1081",
     "socks4://192.0.2.1:1081"},
    {{ProxyKind::Socks4a, "s", 1, "", ""}, "socks4a://s:1", "socks4a://s:1"},
    {{ProxyKind::Socks5, "socks.example", 1080, "", ""},
     "socks5://socks.example:1080",
     "socks5://socks.example:1080"},
    {{ProxyKind::Socks5h, "s", 65535, "", ""}, "socks5h://s:65535", "socks5h://s:65535"},
    {{ProxyKind::Proxy, "2001:db8::1", 3128, "", ""},
     "http://[2001:db8::1]:3128",
     "http://[2001:db8::1]:3128"},
    {{ProxyKind::Socks5, "fe80::1%eth0", 1080, "", ""},
     "socks5://[fe80::1%25eth0]:1080",
     "socks5://[fe80::1%25eth0]:1080"},
    // Credentials only when asked for, and then encoded so that none of their bytes ends a part.
    {{ProxyKind::Proxy, "p", 8080, "user", "secret"}, "http://p:8080", "http://user:secret@p:8080"},
    {{ProxyKind::Proxy, "p", 8080, "do@main\\me", "p:a/s?s#%w rd"},
     "http://p:8080",
     "http://do%40main%5Cme:p%3Aa%2Fs%3Fs%23%25w%20rd@p:8080"},
    {{ProxyKind::Socks5h, "s", 1080, "only-user_1.~", ""},
     "socks5h://s:1080",
     "socks5h://only-user_1.~@s:1080"},
    {{ProxyKind::Https, "h", 443, "", "pw"}, "https://h:443", "https://:pw@h:443"},
    {{ProxyKind::Proxy, "p", 1, "J\xc3\xbcrgen", "\xff!"},
     "http://p:1",
     "http://J%C3%BCrgen:%FF%21@p:1"},
};

TEST(ProxyUrl, WritesEachKindAsItsUrl) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(toUrl(c.proxy), c.url);
    EXPECT_EQ(toUrl(c.proxy, true), c.withCredentials);
  }
}

TEST(ProxyUrl, NamesEveryKindsScheme) {
  // Socks and Socks4 share the scheme socks4. The list is kept by hand, so a new kind is covered
  // only once it is added here.
  const std::pair<ProxyKind, const char*> kSchemes[] = {
      {ProxyKind::Direct, "direct"},   {ProxyKind::Proxy, "http"},
      {ProxyKind::Https, "https"},     {ProxyKind::Socks, "socks4"},
      {ProxyKind::Socks4, "socks4"},   {ProxyKind::Socks5, "socks5"},
      {ProxyKind::Socks4a, "socks4a"}, {ProxyKind::Socks5h, "socks5h"}};
  for (const auto& [kind, scheme] : kSchemes) {
    EXPECT_STREQ(urlScheme(kind), scheme);
  }
  // A value outside the listed kinds must give an empty string, not null; EXPECT_STREQ tells the
  // two apart.
  EXPECT_STREQ(urlScheme(static_cast<ProxyKind>(99)), "");
}

// What libcurl reads from the URL, part by part, decoded.
std::string curlPart(CURLU* url, CURLUPart what) {
  char* part = nullptr;
  // A part the URL lacks comes back as an error code, so "(none)" stays distinct from a part that
  // is present but empty.
  if (curl_url_get(url, what, &part, CURLU_URLDECODE) != CURLUE_OK) {
    return "(none)";
  }
  // libcurl allocated the text, so it is copied before curl_free releases it.
  std::string text = part;
  curl_free(part);
  return text;
}

TEST(ProxyUrl, LibcurlReadsBackTheSameProxy) {
  for (const Case& c : kCases) {
    if (c.proxy.kind == ProxyKind::Direct) {
      continue;
    }
    SCOPED_TRACE(c.withCredentials);
    // The deleter also runs when the ASSERT below leaves the test early.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // The flag lets the parser accept schemes this libcurl build cannot transfer with.
    ASSERT_EQ(curl_url_set(url.get(), CURLUPART_URL, c.withCredentials, CURLU_NON_SUPPORT_SCHEME),
              CURLUE_OK);
    EXPECT_EQ(curlPart(url.get(), CURLUPART_SCHEME), urlScheme(c.proxy.kind));
    std::string host = curlPart(url.get(), CURLUPART_HOST);
    // libcurl keeps the brackets and reports the zone apart: [fe80::1] and eth0 are joined again
    // into fe80::1%eth0 to match the row.
    if (host.front() == '[') {
      host = host.substr(1, host.size() - 2);
      const std::string zone = curlPart(url.get(), CURLUPART_ZONEID);
      if (zone != "(none)") {
        host += "%" + zone;
      }
    }
    EXPECT_EQ(host, c.proxy.host);
    EXPECT_EQ(curlPart(url.get(), CURLUPART_PORT), std::to_string(c.proxy.port));
    EXPECT_EQ(curlPart(url.get(), CURLUPART_PATH), "/");  // nothing after the port
    EXPECT_EQ(curlPart(url.get(), CURLUPART_USER),
              c.proxy.user.empty() && c.proxy.password.empty() ? "(none)" : c.proxy.user);
    EXPECT_EQ(curlPart(url.get(), CURLUPART_PASSWORD),
              c.proxy.password.empty() ? "(none)" : c.proxy.password);
  }
}

}  // namespace
}  // namespace webproxy::system
