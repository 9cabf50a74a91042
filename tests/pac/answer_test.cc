// SPDX-License-Identifier: MIT
// Tests of reading a script's answer and of its proxy list string.
#include "webproxy/pac/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webproxy::pac {
namespace {

std::string show(const ParsedAnswer& parsed) {
  std::string out;
  for (const ProxyItem& item : parsed.items) {
    out +=
        std::string(keyword(item.kind)) + " " + item.host + " " + std::to_string(item.port) + ";";
  }
  for (const std::string& skipped : parsed.skipped) {
    out += "?" + skipped + ";";
  }
  return out;
}

TEST(ParseAnswer, ReadsItemsAndSkipsWhatItDoesNotUnderstand) {
  struct Case {
    const char* answer;
    const char* items;
  } const kCases[] = {
      {"DIRECT", "DIRECT  0;"},
      {"", ""},
      {" ; ;; ", ""},
      {"direct;", "DIRECT  0;"},
      {"PROXY a.example:8080", "PROXY a.example 8080;"},
      {"  proxy \t a.example:8080  ;  DIRECT ;", "PROXY a.example 8080;DIRECT  0;"},
      {"HtTpS b:443; socks s:1080; SOCKS4 t:1; socks5 u:65535",
       "HTTPS b 443;SOCKS s 1080;SOCKS4 t 1;SOCKS5 u 65535;"},
      {"PROXY [2001:db8::1]:3128", "PROXY 2001:db8::1 3128;"},
      {"PROXY 192.0.2.1:80", "PROXY 192.0.2.1 80;"},
      // Malformed items go to skipped, verbatim without outer blanks; the rest stays in order.
      {"PROXY a; PROXY b:8080", "PROXY b 8080;?PROXY a;"},
      {"PROXY a:0;PROXY a:65536;PROXY a:1e3;PROXY a:-1;PROXY a:",
       "?PROXY a:0;?PROXY a:65536;?PROXY a:1e3;?PROXY a:-1;?PROXY a:;"},
      {"PROXY 2001:db8::1:80", "?PROXY 2001:db8::1:80;"},
      {"PROXY [::1:80", "?PROXY [::1:80;"},
      {"PROXY http://a:80", "?PROXY http://a:80;"},
      {"PROXY a:1 b:2", "?PROXY a:1 b:2;"},
      {"QUIC a:443; DIRECT x; PROXY", "?QUIC a:443;?DIRECT x;?PROXY;"},
      {"PROXYa:1", "?PROXYa:1;"},
      // The names of the environment's own SOCKS variants are no keywords of an answer.
      {"SOCKS4A a:1; socks5h b:2", "?SOCKS4A a:1;?socks5h b:2;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(show(parseAnswer(c.answer)), c.items);
  }
}

TEST(ToProxyList, KeepsHttpProxiesUpToTheFirstDirect) {
  struct Case {
    const char* answer;
    const wchar_t* list;
  } const kCases[] = {
      {"PROXY a:1; HTTPS b:2", L"a:1 b:2"},
      {"SOCKS s:1080; PROXY a:1; SOCKS5 t:1", L"a:1"},
      {"PROXY a:1; DIRECT; PROXY b:2", L"a:1"},
      {"DIRECT; PROXY b:2", L""},
      {"SOCKS5 s:1", L""},
      {"", L""},
      {"PROXY [2001:db8::1]:3128", L"[2001:db8::1]:3128"},
      {"PROXY b\xc3\xbc.example:80", L"b\u00fc.example:80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(toProxyList(parseAnswer(c.answer)), c.list);
  }
}

TEST(ToProxyList, ReplacesInvalidUtf8) {
  ParsedAnswer parsed;
  parsed.items.push_back({ProxyKind::Proxy, "a\xff\xc3", 1});
  EXPECT_EQ(toProxyList(parsed), L"a\uFFFD\uFFFD:1");
}

}  // namespace
}  // namespace webproxy::pac
