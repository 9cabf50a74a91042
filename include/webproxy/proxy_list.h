// SPDX-License-Identifier: MIT
// extractProxyFromUrl: picks the entry of a proxy list string that applies to a URL.
#ifndef WEBPROXY_PROXY_LIST_H_
#define WEBPROXY_PROXY_LIST_H_

#include <string>

#include "webproxy/export.h"
#include "webproxy/proxy_info.h"

// A proxy list string names proxy servers, each for every URL or for the URLs
// of one scheme. Every comparison is exact and case-sensitive.
//
//     list    = entry *( sep entry )        ; n separators make n + 1 entries
//     sep     = " " / ";"                   ; each one character; no other separates
//     entry   = plain / qualified           ; may be empty
//     plain   = address                     ; contains no "=": applies to every URL
//     qualified = scheme "=" address        ; scheme is the text before the first "="
//     address = [ anything "://" ] host [ ":" port ]
//     host    = text before the first ":"   ; or "[" text "]" for a bracketed address
//
// A qualified entry applies when the URL begins with its scheme followed by
// "://", compared from the URL's first code unit. The first applying entry is
// the only one read; empty entries count and apply. The port is decimal: white
// space, an optional sign and digits up to the first non-digit; no digits or a
// value outside the int range give 0. The white space is exactly blank, tab,
// line feed, vertical tab, form feed and carriage return (what the "C" locale
// classifies as white space), whatever locale the process has set; no other
// character, such as U+00A0 or U+3000, is skipped. Malformed text never fails: it
// degrades to an empty host, a port of 0, or both.
//
//     list                               URL                 host          port
//     "http=proxy:3128 direct:80"        "http://a/"         "proxy"       3128
//     "http=proxy:3128 direct:80"        "ftp://a/"          "direct"      80
//     "http=p:1;;https=q:2"              "https://a/"        ""            0
//     "https=q:2"                        "http://a/"         ""            0
//     "http=http://p:8080/"              "http://a/"         "p"           8080
//     "http=[::1]:3128"                  "http://a/"         "::1"         3128
//     "p:0x50"                           "http://a/"         "p"           0
//     "p:\t80"                           "http://a/"         "p"           80
//     "p:\u3000" "80"                     "http://a/"         "p"           0
//
// Returns the host and port of the first entry of `proxyList` that applies to
// `url` (user name and password empty), or an empty host and port 0 when no
// entry applies. Throws nothing but std::bad_alloc. Keeps no state, reads no
// locale and holds on to neither argument: any number of threads may call it at
// once, also while another calls setlocale, as long as no one changes the two
// strings meanwhile.
WEBPROXY_API webproxy::ProxyInfo extractProxyFromUrl(const std::wstring& proxyList,
                                                     const std::wstring& url);

#endif  // WEBPROXY_PROXY_LIST_H_
