// SPDX-License-Identifier: MIT
// Reducing a URL to what a PAC script may see.
#include "pac/url.h"

namespace webproxy::pac {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

ScriptUrl sanitise(std::string_view url, bool fullUrls) {
  const std::size_t separator = url.find("://");
  // A scheme is letters, digits, '+', '-', '.', starting with a letter; anything else is not a
  // URL with an authority, and passes as it is.
  const std::string_view scheme = url.substr(0, separator);
  // With no "://", substr above took the whole text as scheme, so the npos test is what rejects
  // it. "://x" fails on its empty scheme.
  bool hasScheme = separator != std::string_view::npos && !scheme.empty();
  for (std::size_t i = 0; hasScheme && i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    hasScheme = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  if (!hasScheme) {
    return {std::string(url), {}};
  }
  const std::size_t authorityStart = separator + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) {
    authorityEnd = url.size();
  }
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The last "@" counts: "u:p@q@host" leaves "host", with no piece of the password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Colons inside brackets belong to the address, not a port. For "[2001:DB8::1]:8443" close is
  // 12, and the 11 units from 1 are the host.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }

  ScriptUrl out;
  out.host = lower(host);
  const std::string lowerScheme = lower(scheme);
  out.url.assign(url.substr(0, authorityStart));
  out.url.append(authority);
  if (!fullUrls && (lowerScheme == "https" || lowerScheme == "wss")) {
    out.url.push_back('/');
  } else {
    out.url.append(url.substr(authorityEnd));
  }
  return out;
}

}  // namespace webproxy::pac
