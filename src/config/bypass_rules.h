// SPDX-License-Identifier: MIT
// Bypass rules in the three dialects the configurations are written in, and the hosts that
// are always reached directly.
#ifndef WEBPROXY_SRC_CONFIG_BYPASS_RULES_H_
#define WEBPROXY_SRC_CONFIG_BYPASS_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace webproxy::system::detail {

// localhost, *.localhost, 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10.
bool isAlwaysDirect(const url::Url& url);

// A list of rules; a URL matches when any rule does.
//
// no_proxy (the environment, read as curl reads it): entries split at commas and blanks.
//   "*"            the whole value alone: every host
//   example.org    example.org and its subdomains at a dot (not notexample.org); a leading
//                  dot is dropped and a trailing one ignored
//   192.0.2.1      the address; 192.0.2.0/24 a CIDR block; IPv6 without brackets, ::1,
//                  2001:db8::/32
//   host:80        never matches (an entry with a port); "*" inside a list is no wildcard
//
// host patterns (GNOME's ignore-hosts, KDE's NoProxyFor), read as Chromium reads them:
//   [scheme "://"] pattern [":" port]   the rule holds for that scheme and port only
//   example.com    only itself (KDE: any host ending in it, so printer matches laserprinter)
//   .corp.example, *.corp.example       subdomains only; "*" and "?" glob anywhere
//   192.0.2.1, [2001:db8::1]:8080       an IP literal, matched as an address
//   10.0.0.0/8, fe80::/10               a CIDR block (IP literal hosts only)
//   <local>        a name without a dot that is not an IP literal
// Names are compared lower-cased. Entries that cannot be read are skipped and reported.
class BypassRules {
 public:
  BypassRules() = default;

  // `value` is a no_proxy variable's value.
  static BypassRules fromNoProxy(std::string_view value);
  // `suffixMatching`: KDE's reading, where each name pattern also matches as a suffix.
  static BypassRules fromHostPatterns(const std::vector<std::string>& entries, bool suffixMatching);

  bool matches(const url::Url& url) const;
  bool empty() const { return rules_.empty() && !all_; }
  // The entries that were skipped, verbatim.
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  struct Rule {
    enum class Type { Name, DomainSuffix, Address, Block, Local } type = Type::Name;
    std::string scheme;   // empty: any scheme
    int port = -1;        // -1: any port
    std::string pattern;  // Name: a glob; DomainSuffix: a name matched at a dot boundary
    url::IpAddress address;
    int bits = 0;
  };
  static bool matchesRule(const Rule& rule, const url::Url& url);

  std::vector<Rule> rules_;
  std::vector<std::string> rejected_;
  bool all_ = false;
};

// "*" and "?" glob over the whole of `text`.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_BYPASS_RULES_H_
