// SPDX-License-Identifier: MIT
// Bypass rules: curl's no_proxy, Chromium's host patterns (with KDE's suffix reading) and the
// always-direct hosts.
#include "config/bypass_rules.h"

namespace webproxy::system::detail {

namespace {

// Decides whether a parsed URL goes direct instead of through a proxy. Two factories turn
// configuration text into one list of typed rules: one reads a no_proxy string, the other a list
// of host patterns, keeping the entries it cannot read apart in a rejected list. Matching then
// tries the rules in turn against the URL's scheme, port, and host name or IP address, stopping at
// the first hit. The always-direct test for loopback, link-local and localhost is separate from
// the rules: matching does not consult it, so a caller that wants both asks both.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Runs of separators yield no empty parts: "a, b" gives "a" and "b". Callers rely on this when
// they read a part's first character unchecked. The parts are views into `text` and must not
// outlive it.
std::vector<std::string_view> splitAny(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

// A rule's name as URL hosts are read, so that bücher.ch matches xn--bcher-kva.ch; what is no
// name is compared lower-cased as written, and then matches no host.
std::string ruleName(std::string_view name) {
  return url::hostName(name).value_or(url::toLower(name));
}

}  // namespace

bool isAlwaysDirect(const url::Url& url) {
  if (url.ip) {
    static const url::IpAddress kLoopback4 = *url::parseIpLiteral("127.0.0.0");
    static const url::IpAddress kLinkLocal4 = *url::parseIpLiteral("169.254.0.0");
    static const url::IpAddress kLoopback6 = *url::parseIpLiteral("::1");
    static const url::IpAddress kLinkLocal6 = *url::parseIpLiteral("fe80::");
    return url::inPrefix(*url.ip, kLoopback4, 8) || url::inPrefix(*url.ip, kLinkLocal4, 16) ||
           *url.ip == kLoopback6 || url::inPrefix(*url.ip, kLinkLocal6, 10);
  }
  std::string_view host = url.host;
  // One trailing dot marks a fully qualified name, so "localhost." is treated as "localhost".
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  // The suffix includes its dot, so "app.localhost" is direct but "mylocalhost" is not.
  return host == "localhost" || endsWith(host, ".localhost");
}

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" swallows one more character and matching resumes just after it.
      // With "*.ab" against "x.a.ab", the first try fails at the second dot; the star then grows
      // to "x.a" and the rest matches. Earlier stars need no retry, since the latest one can
      // absorb whatever they could.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // The text is used up, so what remains of the pattern may only be stars, each matching nothing.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

BypassRules BypassRules::fromNoProxy(std::string_view value) {
  BypassRules rules;
  // Only a value that is "*" as a whole turns every proxy off.
  if (url::trim(value) == "*") {
    rules.all_ = true;
    return rules;
  }
  for (std::string_view entry : splitAny(value, ", \t")) {
    Rule rule;
    if (std::optional<std::pair<url::IpAddress, int>> block = url::parseCidr(entry)) {
      rule.type = Rule::Type::Block;
      rule.address = block->first;
      rule.bits = block->second;
    } else if (std::optional<url::IpAddress> address = url::parseIpLiteral(entry)) {
      rule.type = Rule::Type::Address;
      rule.address = *address;
    } else {
      std::string_view name = entry;
      // One leading and one trailing dot are dropped, so ".example.com", "example.com." and
      // "example.com" make the same rule. An entry of dots alone, such as ".", ends up empty and
      // is skipped.
      if (name.front() == '.') {
        name.remove_prefix(1);
      }
      if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
      }
      if (name.empty()) {
        continue;
      }
      // A name with a port, "*" in a list and other text that is no host name are kept: they
      // never match a host, which is what curl makes of them.
      rule.type = Rule::Type::DomainSuffix;
      rule.pattern = ruleName(name);
    }
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

BypassRules BypassRules::fromHostPatterns(const std::vector<std::string>& entries,
                                          bool suffixMatching) {
  BypassRules rules;
  for (const std::string& original : entries) {
    std::string_view entry = url::trim(original);
    if (entry.empty()) {
      continue;
    }
    Rule rule;
    if (url::equalsIgnoreCase(entry, "<local>")) {
      rule.type = Rule::Type::Local;
      rules.rules_.push_back(std::move(rule));
      continue;
    }
    std::size_t schemeEnd = entry.find("://");
    if (schemeEnd != std::string_view::npos) {
      rule.scheme = url::toLower(entry.substr(0, schemeEnd));
      entry.remove_prefix(schemeEnd + 3);
      if (rule.scheme.empty() || entry.empty()) {
        rules.rejected_.push_back(original);
        continue;
      }
    }
    // A slash is accepted only in an address block; "example.com/path" is rejected rather than cut
    // down to its host.
    if (entry.find('/') != std::string_view::npos) {
      std::optional<std::pair<url::IpAddress, int>> block = url::parseCidr(entry);
      if (!block) {
        rules.rejected_.push_back(original);
        continue;
      }
      rule.type = Rule::Type::Block;
      rule.address = block->first;
      rule.bits = block->second;
      rules.rules_.push_back(std::move(rule));
      continue;
    }
    // An IP literal, with its port: [v6]:port, v4:port; a bare IPv6 literal has no port.
    std::string_view host = entry;
    std::string_view port;
    bool bracketed = false;
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string_view::npos ||
          (close + 1 < entry.size() && entry[close + 1] != ':')) {
        rules.rejected_.push_back(original);
        continue;
      }
      // For "[::1]:8080" the host is "::1" and the port text "8080"; anything but a colon after
      // the bracket has already been rejected.
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        port = entry.substr(close + 2);
      }
      bracketed = true;
    } else if (std::optional<url::IpAddress> bare = url::parseIpLiteral(entry); bare && bare->v6) {
      // Tested before the search for a colon, which would otherwise split "::1" into host ":" and
      // port "1".
      host = entry;
    } else if (std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (!port.empty() || (entry.back() == ':')) {
      std::optional<int> value = url::parsePort(port);
      if (!value) {
        rules.rejected_.push_back(original);
        continue;
      }
      rule.port = *value;
    }
    if (std::optional<url::IpAddress> address = url::parseIpLiteral(host)) {
      rule.type = Rule::Type::Address;
      rule.address = *address;
      rules.rules_.push_back(std::move(rule));
      continue;
    }
    // Brackets may hold only an IP literal, and a port needs a host, so "[name]" and ":80" are
    // rejected.
    if (bracketed || host.empty()) {
      rules.rejected_.push_back(original);
      continue;
    }
    std::string pattern = ruleName(host);
    // ".corp.example" means "*.corp.example"; KDE's names match as suffixes.
    if (pattern.front() == '.' || (suffixMatching && pattern.front() != '*')) {
      // With suffix matching the star is added without a dot, so "corp.example" also covers
      // "mycorp.example", unlike a no_proxy name, which matches only at a label boundary.
      pattern.insert(0, "*");
    }
    rule.type = Rule::Type::Name;
    rule.pattern = std::move(pattern);
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

bool BypassRules::matchesRule(const Rule& rule, const url::Url& url) {
  // Scheme and port narrow every rule type; an empty scheme or a port of -1 places no limit.
  if (!rule.scheme.empty() && rule.scheme != url.scheme) {
    return false;
  }
  if (rule.port != -1 && rule.port != url.port) {
    return false;
  }
  switch (rule.type) {
    case Rule::Type::Local:
      // An IPv6 literal has no dots either, hence the explicit test that the host is not an
      // address.
      return !url.ip && url.host.find('.') == std::string::npos;
    case Rule::Type::Address:
      return url.ip && *url.ip == rule.address;
    case Rule::Type::Block:
      return url.ip && url::inPrefix(*url.ip, rule.address, rule.bits);
    case Rule::Type::DomainSuffix: {
      if (url.ip) {
        return false;
      }
      std::string_view host = url.host;
      if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
      }
      const std::string& name = rule.pattern;
      return host == name || (host.size() > name.size() && endsWith(host, name) &&
                              host[host.size() - name.size() - 1] == '.');
    }
    // Also tried on IP hosts, so a pattern such as "10.*" is compared with an IPv4 host's text.
    case Rule::Type::Name:
      // Chromium matches the URL's host text; an IPv6 host is written in brackets there.
      return globMatch(rule.pattern, url.ip && url.ip->v6 ? "[" + url.host + "]" : url.host);
  }
  return false;
}

bool BypassRules::matches(const url::Url& url) const {
  if (all_) {
    return true;
  }
  // No rule can exclude a host again, so the order of the rules does not affect the result.
  for (const Rule& rule : rules_) {
    if (matchesRule(rule, url)) {
      return true;
    }
  }
  return false;
}

}  // namespace webproxy::system::detail
